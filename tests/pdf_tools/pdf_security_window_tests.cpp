// Security in the real program window: protect (pdfinfo sees the encryption, pdftotext needs the password), the
// protected file in a single-file tool (named as protected, never the reader's raw words), remove the password,
// remove the metadata, and redact a line dragged over on the page (pdftotext no longer finds it, the page's other
// text stays searchable).
#include "pdf_tools/pdf_window.hpp"

namespace kiv::test {
namespace {

TEST(PdfSecurityWindow, ProtectUnlockMetadataAndRedact) {
  PdfWindow w;
  const fs::path report = w.dir() / "report.pdf";
  ps_to_pdf(text_pages_ps({{"Account number 4711 0815", "Harbour board minutes", "The ferry timetable was approved"},
                           {"Second page stays as it is"}},
                          "[ /Title (Harbour minutes) /Author (Ada Lovelace) /DOCINFO pdfmark\n"),
            report, {"-sDEVICE=pdfwrite", "-sPAPERSIZE=a4"});
  ASSERT_NE(pdfinfo(report).find("Harbour minutes"), std::string::npos);

  w.open("security");
  w.op("protect");
  w.pick(report);
  ASSERT_TRUE(w.thumbnails(2));
  w.d->type("#protect-password", "harbour-7");
  w.d->type("#protect-again", "harbour-7");
  EXPECT_EQ(w.run("#security-run"), "");
  const fs::path locked = w.save();
  EXPECT_EQ(locked, w.downloads() / "report-protected.pdf");
  EXPECT_NE(pdfinfo(locked, {"-upw", "harbour-7"}).find("Encrypted:       yes"), std::string::npos)
      << pdfinfo(locked, {"-upw", "harbour-7"});
  EXPECT_EQ(pdftotext(locked).rfind("pdftotext failed", 0), 0u);
  EXPECT_NE(pdftotext(locked, {"-upw", "harbour-7"}).find("Harbour board minutes"), std::string::npos);

  // The protected file where a tool needs its pages: what to do about it, not the reader's own words.
  w.op("metadata");
  w.pick(locked);
  w.expect_text("#pdf-locked", "report-protected.pdf is protected with a password; remove it with Security first");
  EXPECT_EQ(w.d->text().find("No password given"), std::string::npos);

  // Remove the password: the screen says why there is no preview, before and after.
  w.op("unprotect");
  w.pick(locked);
  const std::string why = "This PDF is protected with a password: its pages are shown once the password is removed.";
  w.expect_text("#pdf-locked", why);
  w.d->type("#unprotect-password", "harbour-7");
  EXPECT_EQ(w.run("#security-run"), "");
  w.expect("return document.querySelectorAll('[data-thumbs=\"Result\"] canvas').length === 2");
  EXPECT_EQ(w.text_of("#pdf-locked"), why);
  EXPECT_EQ(w.d->text().find("No password given"), std::string::npos);
  const fs::path unlocked = w.save();
  EXPECT_EQ(unlocked, w.downloads() / "report-protected-unlocked.pdf");
  EXPECT_NE(pdfinfo(unlocked).find("Encrypted:       no"), std::string::npos) << pdfinfo(unlocked);
  EXPECT_NE(pdftotext(unlocked).find("Harbour board minutes"), std::string::npos);
  w.shot("security-unlocked");

  // Metadata: shown, then removed from the file.
  w.op("metadata");
  w.pick(report);
  w.expect("return !!document.querySelector('[data-meta=\"Title\"]')");
  EXPECT_EQ(w.text_of("[data-meta=\"Title\"]"), "Harbour minutes");
  EXPECT_EQ(w.text_of("[data-meta=\"Author\"]"), "Ada Lovelace");
  EXPECT_EQ(w.run("#security-run"), "");
  const fs::path clean = w.save();
  EXPECT_EQ(clean, w.downloads() / "report-clean.pdf");
  EXPECT_EQ(pdfinfo(clean).find("Harbour minutes"), std::string::npos) << pdfinfo(clean);
  EXPECT_EQ(pdfinfo(clean).find("Ada Lovelace"), std::string::npos) << pdfinfo(clean);
  EXPECT_EQ(pdf_pages(clean), 2);

  // Redact: a box dragged over the first line of page 1 (A4, baseline 760 pt from the bottom, 20 pt type).
  w.op("redact");
  w.pick(report);
  w.expect("return !!document.querySelector('#page-preview canvas')");
  const auto r = w.d->script(
      "const p = document.querySelector('#page-preview'); p.scrollIntoView({ block: 'center' });"
      "const b = p.getBoundingClientRect();"
      "return [b.left, b.top, b.width, b.height];");
  ASSERT_TRUE(r.is_array() && r.size() == 4) << json::dump(r);
  auto at = [&](double fx, double fy) {
    return json::Json{{"type", "pointerMove"},
                      {"duration", 50},
                      {"origin", "viewport"},
                      {"x", static_cast<int>(r[0].get<double>() + fx * r[2].get<double>())},
                      {"y", static_cast<int>(r[1].get<double>() + fy * r[3].get<double>())}};
  };
  const double top = (842.0 - 760 - 20) / 842, bottom = (842.0 - 760 + 8) / 842;
  w.d->actions(json::Json::array({{{"type", "pointer"},
                                   {"id", "mouse"},
                                   {"parameters", {{"pointerType", "mouse"}}},
                                   {"actions", json::Json::array({at(0.05, top),
                                                                  {{"type", "pointerDown"}, {"button", 0}},
                                                                  at(0.4, (top + bottom) / 2),
                                                                  at(0.8, bottom),
                                                                  {{"type", "pointerUp"}, {"button", 0}}})}}}));
  w.expect("return document.querySelectorAll('#redact-boxes li').length === 1");
  w.shot("security-redact-box");
  EXPECT_EQ(w.run("#security-run"), "");
  const fs::path redacted = w.save();
  EXPECT_EQ(redacted, w.downloads() / "report-redacted.pdf");
  const std::string page1 = pdftotext(redacted, {"-f", "1", "-l", "1"});
  EXPECT_EQ(page1.find("4711"), std::string::npos) << page1;
  EXPECT_EQ(page1.find("Account"), std::string::npos) << page1;
  EXPECT_NE(page1.find("Harbour board minutes"), std::string::npos) << page1;
  EXPECT_NE(page1.find("The ferry timetable was approved"), std::string::npos) << page1;
  EXPECT_NE(pdftotext(redacted, {"-f", "2", "-l", "2"}).find("Second page stays as it is"), std::string::npos);
  EXPECT_EQ(read_file(redacted).find("4711"), std::string::npos);
}

}  // namespace
}  // namespace kiv::test
