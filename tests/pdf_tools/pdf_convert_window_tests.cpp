// Convert in the real program window, each conversion once: a Word document and a sheet that LibreOffice made
// here, through the real LibreOffice; two images; a PDF to page images and to Word, PowerPoint and Excel files
// whose text is read back out of the saved files.
#include "pdf_tools/pdf_window.hpp"

namespace kiv::test {
namespace {

// The size of a PNG from its header (0 x 0 when it is none).
std::pair<int, int> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {be(16), be(20)};
}

TEST(PdfConvertWindow, EveryConversionOnRealFiles) {
  PdfWindow w;
  const fs::path in = w.dir() / "in";
  fs::create_directories(in);
  // Office documents of LibreOffice's own making.
  write_file(in / "Harbour minutes.txt", "Minutes of the harbour board\nThe ferry timetable was approved.\n");
  write_file(in / "Quarterly sales.csv", "Region,Amount\nNorth,1200\nSouth,950\n");
  auto made = run_process({"soffice", "-env:UserInstallation=file://" + (w.dir() / "office-profile").string() + "/",
                           "--headless", "--norestore", "--nolockcheck", "--convert-to", "docx", "--outdir",
                           in.string(), (in / "Harbour minutes.txt").string()},
                          {}, {}, 180s);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_TRUE(fs::exists(in / "Harbour minutes.docx"));
  // Two images: 400 x 200 and 300 x 300 pixels.
  ps_to_pdf("%!PS\n0.1 0.4 0.8 setrgbcolor 0 0 400 200 rectfill showpage\n", in / "band.png",
            {"-sDEVICE=png16m", "-r72", "-g400x200"});
  ps_to_pdf("%!PS\n0.8 0.2 0.1 setrgbcolor 0 0 300 300 rectfill showpage\n", in / "square.png",
            {"-sDEVICE=png16m", "-r72", "-g300x300"});
  const fs::path report = in / "report.pdf";
  text_pdf({{"Quarterly report page 1", "Revenue grew in the north"},
            {"Quarterly report page 2", "Costs fell in the south"},
            {"Quarterly report page 3", "Outlook for the next year"}},
           report);

  w.open("convert");
  // What the bundled libraries call exists in this WebKit, in the page (with the PDF layer loaded) and in a
  // module worker; ReadableStream iteration is the one the PDF layer supplies itself, in the page and its worker.
  const json::Json missing = w.d->script_async(R"(
    const done = arguments[arguments.length - 1];
    const probe = `(() => {
      const has = {
        'Promise.withResolvers': typeof Promise.withResolvers === 'function',
        'URL.parse': typeof URL.parse === 'function',
        'structuredClone': typeof structuredClone === 'function',
        'Array.prototype.at': typeof Array.prototype.at === 'function',
        'Array.prototype.findLast': typeof Array.prototype.findLast === 'function',
        'Map.prototype.getOrInsertComputed': typeof Map.prototype.getOrInsertComputed === 'function',
        'Uint8Array.prototype.toBase64': typeof Uint8Array.prototype.toBase64 === 'function',
        'Uint8Array.fromBase64': typeof Uint8Array.fromBase64 === 'function',
        'ArrayBuffer.prototype.transferToFixedLength': typeof ArrayBuffer.prototype.transferToFixedLength === 'function',
        'OffscreenCanvas': typeof OffscreenCanvas === 'function',
        'DecompressionStream': typeof DecompressionStream === 'function',
        'TextDecoder': typeof TextDecoder === 'function',
      };
      return Object.keys(has).filter((k) => !has[k]);
    })()`;
    const page = eval(probe);
    if (typeof ReadableStream.prototype[Symbol.asyncIterator] !== 'function') page.push('ReadableStream iteration');
    const url = URL.createObjectURL(new Blob([`postMessage(${probe})`], { type: 'text/javascript' }));
    const worker = new Worker(url, { type: 'module' });
    worker.onmessage = (e) => done({ page, worker: e.data });
    worker.onerror = (e) => done({ page, worker: ['worker failed: ' + e.message] });
  )");
  EXPECT_EQ(missing, (json::Json{{"page", json::Json::array()}, {"worker", json::Json::array()}}))
      << json::dump(missing);
  // A Word document through the real LibreOffice.
  w.op("office");
  w.pick(in / "Harbour minutes.docx");
  EXPECT_EQ(w.run("#convert-run"), "") << w.log();
  w.expect("return document.querySelectorAll('[data-thumbs=\"Result\"] canvas').length === 1");
  fs::path saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "Harbour minutes.pdf");
  EXPECT_NE(pdftotext(saved).find("The ferry timetable was approved."), std::string::npos) << pdftotext(saved);

  // A sheet: its header is the sheet's name, which is the file's own name.
  w.pick(in / "Quarterly sales.csv");
  EXPECT_EQ(w.run("#convert-run"), "") << w.log();
  saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "Quarterly sales.pdf");
  const std::string sheet = pdftotext(saved);
  EXPECT_NE(sheet.find("Quarterly sales"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("North"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("input"), std::string::npos) << sheet;
  w.shot("convert-sheet");

  // Images, one page each, 3/4 of a point per pixel.
  w.op("images");
  w.pick(std::vector<fs::path>{in / "band.png", in / "square.png"});
  EXPECT_EQ(w.run("#convert-run"), "");
  saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "band.pdf");
  EXPECT_EQ(pdf_pages(saved), 2);
  EXPECT_NE(pdfinfo(saved, {"-f", "1", "-l", "2"}).find("Page    1 size:  300 x 150 pts"), std::string::npos)
      << pdfinfo(saved, {"-f", "1", "-l", "2"});
  EXPECT_NE(pdfinfo(saved, {"-f", "1", "-l", "2"}).find("Page    2 size:  225 x 225 pts"), std::string::npos);

  // The PDF's pages as images at twice their size.
  w.op("pdf-images");
  w.pick(report);
  ASSERT_TRUE(w.thumbnails(3));
  EXPECT_EQ(w.run("#convert-run"), "");
  w.save();
  for (int n = 1; n <= 3; ++n) {
    const fs::path png = w.downloads() / ("report-page-" + std::to_string(n) + ".png");
    EXPECT_EQ(png_size(read_file(png)), (std::pair<int, int>{1190, 1684})) << png;
  }

  // Word, PowerPoint and Excel files holding the PDF's text, page by page.
  for (std::string ext : {"docx", "pptx", "xlsx"}) {
    w.op("pdf-" + ext);
    w.pick(report);
    ASSERT_TRUE(w.thumbnails(3));
    EXPECT_EQ(w.run("#convert-run"), "") << ext;
    saved = w.save();
    EXPECT_EQ(saved, w.downloads() / ("report." + ext));
    const std::string all = unzip_all(saved);
    for (std::string line : {"Quarterly report page 1", "Costs fell in the south", "Outlook for the next year"})
      EXPECT_NE(all.find(line), std::string::npos) << ext << ": " << line;
    w.shot("convert-" + ext);
  }
}

}  // namespace
}  // namespace kiv::test
