// Organize in the real program window: merge (and a protected file named as such), split by ranges, and the page
// editor (rotate, delete, insert a blank page, extract), each result read back with pdfinfo and pdftotext.
#include "pdf_tools/pdf_window.hpp"

namespace kiv::test {
namespace {

TEST(PdfOrganizeWindow, MergeSplitAndThePageEditor) {
  PdfWindow w;
  const fs::path report = w.dir() / "report.pdf";
  text_pdf({{"Report page one"}, {"Report page two"}, {"Report page three"}}, report);
  const fs::path annex = w.dir() / "annex.pdf";
  text_pdf({{"Annex page one"}, {"Annex page two"}}, annex);
  const fs::path locked = w.dir() / "locked.pdf";
  text_pdf({{"Locked page"}}, locked, {"-sOwnerPassword=owner-pw", "-sUserPassword=user-pw"});

  w.open("organize");
  // Merge, in the chosen order.
  w.op("merge");
  w.pick(std::vector<fs::path>{report, annex});
  w.expect("return document.querySelectorAll('#merge-order li').length === 2");
  EXPECT_EQ(w.run("#organize-run"), "");
  fs::path saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "report-merged.pdf");
  EXPECT_EQ(pdf_pages(saved), 5);
  const std::string merged = pdftotext(saved);
  EXPECT_LT(merged.find("Report page three"), merged.find("Annex page one")) << merged;
  w.shot("organize-merge");
  w.pick(std::vector<fs::path>{report, locked});
  EXPECT_EQ(w.run("#organize-run"), "locked.pdf is protected with a password; remove it with Security first");

  // Split into one file per range.
  w.op("split");
  w.pick(report);
  ASSERT_TRUE(w.thumbnails(3));
  w.d->type("#split-range-text", "1, 2-3");
  EXPECT_EQ(w.run("#organize-run"), "");
  EXPECT_EQ(w.text_of("#pdf-result-summary"), "2 files");
  w.save();
  EXPECT_EQ(pdf_pages(w.downloads() / "report-pages-1.pdf"), 1);
  EXPECT_EQ(pdf_pages(w.downloads() / "report-pages-2-3.pdf"), 2);
  EXPECT_NE(pdftotext(w.downloads() / "report-pages-2-3.pdf").find("Report page three"), std::string::npos);

  // The page editor: page 1 turned right, page 2 deleted, a blank page at the end.
  w.op("pages");
  w.pick(report);
  w.expect("return document.querySelectorAll('#page-grid li img').length === 3");
  w.d->click("[aria-label=\"Rotate page 1 right\"]");
  w.d->click("[aria-label=\"Delete page 2\"]");
  w.expect("return document.querySelectorAll('#page-grid li').length === 2");
  w.d->click("#pages-blank");
  w.expect("return document.querySelectorAll('#page-grid li').length === 3");
  w.shot("organize-pages");
  EXPECT_EQ(w.run("#organize-run"), "");
  saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "report-organized.pdf");
  EXPECT_EQ(pdf_pages(saved), 3);
  const std::string info = pdfinfo(saved, {"-f", "1", "-l", "3"});
  EXPECT_NE(info.find("Page    1 rot:   90"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    2 rot:   0"), std::string::npos) << info;
  EXPECT_EQ(pdftotext(saved, {"-f", "1", "-l", "1"}).find("Report page one"), 0u);
  EXPECT_EQ(pdftotext(saved, {"-f", "2", "-l", "2"}).find("Report page three"), 0u);
  EXPECT_EQ(pdftotext(saved, {"-f", "3", "-l", "3"}).find_first_not_of(" \n\f"), std::string::npos);
  // Extract the selected page (now the second).
  w.d->click("#page-select-1");
  EXPECT_EQ(w.run("#pages-extract"), "");
  saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "report-extract.pdf");
  EXPECT_EQ(pdf_pages(saved), 1);
  EXPECT_EQ(pdftotext(saved).find("Report page three"), 0u);
}

}  // namespace
}  // namespace kiv::test
