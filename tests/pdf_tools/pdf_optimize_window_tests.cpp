// Optimize in the real program window with the real Ghostscript: the three compressions, PDF/A and repair on a
// document with a large uncompressed image, a scan that the light compression would make larger, and a damaged file that
// Ghostscript cannot read (its failure shown, no blank page offered). OCR is in pdf_tools_window_tests.
#include "pdf_tools/pdf_fixtures.hpp"
#include "pdf_tools/pdf_window.hpp"

namespace kiv::test {
namespace {

TEST(PdfOptimizeWindow, CompressionPdfaAndRepairWithTheRealGhostscript) {
  PdfWindow w;
  // A line of text and a large smooth image kept uncompressed: every compression makes it smaller.
  const fs::path photo = w.dir() / "photo.pdf";
  ps_to_pdf(R"(%!PS
/Helvetica findfont 24 scalefont setfont
72 720 moveto (Harbour photograph) show
/buf 1800 string def
gsave 72 72 translate 432 432 scale
600 600 8 [600 0 0 -600 0 600]
{ 0 1 1799 { buf exch dup 7 idiv 255 and put } for buf } false 3 colorimage
grestore
showpage
)",
            photo, {"-sDEVICE=pdfwrite", "-dEncodeColorImages=false", "-dDownsampleColorImages=false"});
  const auto photo_size = fs::file_size(photo);
  // A scan kept as a coarse JPEG: the print setting re-encodes it finer, which makes it larger.
  const fs::path scan = w.dir() / "scan.pdf";
  ps_to_pdf(R"(%!PS
/Helvetica-Bold findfont 40 scalefont setfont
0 1 15 { /i exch def 40 760 i 45 mul sub moveto (Harbour scan line ) show i 3 string cvs show } for
showpage
)",
            scan, {"-sDEVICE=pdfimage24", "-r150", "-sCompression=JPEG", "-dJPEGQ=20"});
  const fs::path damaged = w.dir() / "damaged.pdf";
  write_file(damaged, object_stream_pdf("Damaged fixture text", PdfDamage::xref_stream_cut));

  w.open("optimize");
  w.expect("return !!document.querySelector('#op-repair')", 60s);
  w.pick(photo);
  ASSERT_TRUE(w.thumbnails(1));
  for (std::string mode : {"compress-low", "compress-recommended", "compress-extreme"}) {
    w.op(mode);
    EXPECT_EQ(w.run("#optimize-run"), "") << mode;
    const std::string note = w.text_of("#pdf-result-note");
    EXPECT_EQ(note.rfind("Before: ", 0), 0u) << note;
    const fs::path saved = w.save();
    EXPECT_EQ(saved, w.downloads() / "photo-compressed.pdf");
    EXPECT_LT(fs::file_size(saved), photo_size) << mode;
    EXPECT_NE(pdftotext(saved).find("Harbour photograph"), std::string::npos) << mode;
    fs::rename(saved, w.dir() / (mode + ".pdf"));
  }
  EXPECT_LT(fs::file_size(w.dir() / "compress-extreme.pdf"), photo_size / 2);

  w.op("pdfa");
  EXPECT_EQ(w.run("#optimize-run"), "");
  fs::path saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "photo-pdfa.pdf");
  EXPECT_NE(read_file(saved).find("pdfaid:part"), std::string::npos);
  EXPECT_NE(pdftotext(saved).find("Harbour photograph"), std::string::npos);

  w.op("repair");
  EXPECT_EQ(w.run("#optimize-run"), "");
  saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "photo-repaired.pdf");
  EXPECT_NE(pdftotext(saved).find("Harbour photograph"), std::string::npos);

  // A file Ghostscript cannot read: its own words, and nothing to save.
  w.pick(damaged);
  const std::string failure = w.run("#optimize-run");
  EXPECT_EQ(failure.rfind("Ghostscript could not process this file: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("No pages will be processed"), std::string::npos) << failure;
  EXPECT_EQ(w.d->script("return !!document.querySelector('#pdf-result')"), json::Json(false));
  w.shot("optimize-damaged");

  // The scan grows under the light compression: said so, and the original is what is offered.
  w.op("compress-low");
  w.pick(scan);
  ASSERT_TRUE(w.thumbnails(1));
  EXPECT_EQ(w.run("#optimize-run"), "");
  const std::string grew = w.text_of("#pdf-result-note");
  EXPECT_EQ(grew.rfind("Light compression would make this file larger (Before: ", 0), 0u) << grew;
  EXPECT_NE(grew.find("so the original is kept."), std::string::npos) << grew;
  saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "scan.pdf");
  EXPECT_EQ(read_file(saved), read_file(scan));
  w.shot("optimize-grew");
}

}  // namespace
}  // namespace kiv::test
