#pragma once
// PDFs the tests write byte by byte: one page of text laid out as pdfTeX writes its files (the catalog, the page
// tree and the page inside an object stream, found only through a cross-reference stream), whole or damaged.
#include <string>

namespace kiv::test {

enum class PdfDamage { none, xref_stream_cut, bytes_before };

inline std::string object_stream_pdf(const std::string& text, PdfDamage damage = PdfDamage::none) {
  const std::string content = "BT /F1 24 Tf 72 720 Td (" + text + ") Tj ET";
  const std::string kept[] = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 << /Type "
      "/Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>"};
  std::string index, body;
  for (int i = 0; i < 3; ++i) {
    index += (i ? " " : "") + std::to_string(i + 1) + " " + std::to_string(body.size());
    body += kept[i] + "\n";
  }
  index += "\n";
  const std::string stm = index + body;
  std::string out = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
  const std::size_t at4 = out.size();
  out += "4 0 obj\n<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n";
  const std::size_t at5 = out.size();
  out += "5 0 obj\n<< /Type /ObjStm /N 3 /First " + std::to_string(index.size()) + " /Length " +
         std::to_string(stm.size()) + " >>\nstream\n" + stm + "endstream\nendobj\n";
  const std::size_t at6 = out.size();
  // Rows of 1 + 2 + 1 bytes: type, offset or object stream, generation or index.
  std::string rows = std::string("\x00\x00\x00\xff", 4);
  for (char i = 0; i < 3; ++i) rows += std::string{'\x02', '\x00', '\x05', i};
  for (std::size_t at : {at4, at5, at6})
    rows += std::string{'\x01', static_cast<char>(at >> 8), static_cast<char>(at & 0xff), '\x00'};
  const std::string xref = "6 0 obj\n<< /Type /XRef /Size 7 /W [1 2 1] /Root 1 0 R /Length " +
                           std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  const std::string tail = "startxref\n" + std::to_string(at6) + "\n%%EOF\n";
  switch (damage) {
    case PdfDamage::none:
      return out + xref + tail;
    case PdfDamage::xref_stream_cut:
      return out + xref.substr(0, 30) + tail;
    case PdfDamage::bytes_before:
      return std::string(800, 'x') + out + xref + tail;
  }
  return out;
}

}  // namespace kiv::test
