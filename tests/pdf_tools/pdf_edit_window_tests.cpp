// Edit in the real program window, each edit once on a PDF made here: text, an image and a typed signature placed
// by a click on the page, page numbers, header and footer, a watermark, and a form filled in and flattened. The
// saved files are read with pdftotext and pdfimages.
#include "pdf_tools/pdf_window.hpp"

namespace kiv::test {
namespace {

int image_count(const fs::path& pdf) {
  auto r = run_process({"pdfimages", "-list", pdf.string()});
  if (r.exit_code != 0) return -1;
  int lines = 0;
  for (char c : r.out) lines += c == '\n';
  return lines - 2;  // two lines of heading
}

TEST(PdfEditWindow, EveryEditOnce) {
  PdfWindow w;
  const fs::path report = w.dir() / "report.pdf";
  text_pdf({{"Report page one"}, {"Report page two"}, {"Report page three"}}, report);
  const fs::path logo = w.dir() / "logo.png";
  ps_to_pdf("%!PS\n0.1 0.4 0.8 setrgbcolor 0 0 120 60 rectfill showpage\n", logo,
            {"-sDEVICE=png16m", "-r72", "-g120x60"});
  // A form with one text field, written with Ghostscript's pdfmark.
  const fs::path form = w.dir() / "form.pdf";
  ps_to_pdf(R"(%!PS
/Helvetica findfont 14 scalefont setfont
72 720 moveto (Application form) show
72 680 moveto (Name:) show
[ /_objdef {namefield} /type /dict /OBJ pdfmark
[ {namefield} << /Type /Annot /Subtype /Widget /FT /Tx /T (Applicant) /Rect [130 670 400 695] /F 4
  /DA (/Helv 12 Tf 0 g) /V () /P {ThisPage} /MK << /BC [0 0 0] >> >> /PUT pdfmark
[ {ThisPage} << /Annots [ {namefield} ] >> /PUT pdfmark
[ {Catalog} << /AcroForm << /Fields [ {namefield} ] /DA (/Helv 12 Tf 0 g)
  /DR << /Font << /Helv << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >> >> /PUT pdfmark
showpage
)",
            form, {"-sDEVICE=pdfwrite"});
  ASSERT_EQ(image_count(report), 0);

  w.open("edit");
  struct Step {
    std::string op;
    std::function<void()> fill;
    std::function<void(const fs::path&)> check;
  };
  const std::vector<Step> steps = {
      {"text",
       [&] {
         w.d->type("#edit-text", "Approved by the board");
         w.d->click("#page-preview");
       },
       [&](const fs::path& p) {
         EXPECT_NE(pdftotext(p, {"-f", "1", "-l", "1"}).find("Approved by the board"), std::string::npos);
       }},
      {"image",
       [&] {
         w.pick(logo, "#edit-image");
         w.d->click("#page-preview");
       },
       [&](const fs::path& p) { EXPECT_EQ(image_count(p), 1); }},
      {"signature",
       [&] {
         w.d->click("#sig-type");
         w.d->type("#sig-name", "Ada Lovelace");
         w.d->click("#page-preview");
       },
       [&](const fs::path& p) { EXPECT_GE(image_count(p), 1); }},
      {"numbers", [] {},
       [&](const fs::path& p) {
         EXPECT_NE(pdftotext(p, {"-f", "2", "-l", "2"}).find("Page 2 of 3"), std::string::npos) << pdftotext(p);
       }},
      {"header",
       [&] {
         w.d->type("#edit-header", "Harbour board");
         w.d->type("#edit-footer", "Sheet {n} of {total}");
       },
       [&](const fs::path& p) {
         const std::string t = pdftotext(p, {"-f", "3", "-l", "3"});
         EXPECT_NE(t.find("Harbour board"), std::string::npos) << t;
         EXPECT_NE(t.find("Sheet 3 of 3"), std::string::npos) << t;
       }},
      {"watermark",
       [&] {
         w.d->type("#edit-wm-text", "DRAFT");
         // Level, so that pdftotext reads the word whole.
         w.d->click("#edit-wm-diagonal");
         w.d->click("#page-preview");
       },
       [&](const fs::path& p) { EXPECT_EQ(count_of(pdftotext(p), "draft"), 3) << pdftotext(p); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.op);
    w.op(s.op);
    w.pick(report);
    ASSERT_TRUE(w.thumbnails(3));
    w.expect(s.op == "numbers" || s.op == "header" ? "return !!document.querySelector('#edit-form')"
                                                   : "return !!document.querySelector('#page-preview canvas')");
    s.fill();
    EXPECT_EQ(w.run("#edit-run"), "");
    const fs::path saved = w.save();
    EXPECT_EQ(saved, w.downloads() / "report-edited.pdf");
    EXPECT_EQ(pdf_pages(saved), 3);
    s.check(saved);
    w.shot("edit-" + s.op);
    fs::rename(saved, w.dir() / ("edited-" + s.op + ".pdf"));
  }

  // The form: its field filled in and flattened into the page.
  w.op("forms");
  w.pick(form);
  w.expect("return !!document.querySelector('#field-0')");
  w.d->type("#field-0", "Grace Hopper");
  w.d->click("#form-flatten");
  EXPECT_EQ(w.run("#edit-run"), "");
  const fs::path saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "form-flattened.pdf");
  EXPECT_NE(pdftotext(saved).find("Grace Hopper"), std::string::npos) << pdftotext(saved);
  w.shot("edit-forms");
}

}  // namespace
}  // namespace kiv::test
