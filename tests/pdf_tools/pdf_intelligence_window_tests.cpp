// Intelligence in the real program window: the text of a real PDF (one from /usr/share/doc when there is one)
// against pdftotext, saved as text and as Word, a scanned page read by OCR, two PDFs compared, a search counted
// against pdftotext, and a translation through the program's own client to a loopback stand-in of the service
// (reached through the stand-ins' CONNECT proxy on loopback, with a certificate of the test's own CA for the
// service's name).
#include <set>

#include "common/url.hpp"
#include "kiv/build_config.hpp"
#include "peers/fake_backend.hpp"
#include "peers/tool_services.hpp"
#include "pdf_tools/pdf_window.hpp"

namespace kiv::test {
namespace {

// The words of five letters or more of a text, in lower case.
std::set<std::string> long_words(const std::string& text) {
  std::set<std::string> out;
  std::string w;
  for (char c : text + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      w += static_cast<char>(c | 0x20);
      continue;
    }
    if (w.size() >= 5) out.insert(w);
    w.clear();
  }
  return out;
}

TEST(PdfIntelligenceWindow, ExtractOcrCompareSearchAndTranslate) {
  const auto service = url::parse(build::kTranslateUrl);
  ASSERT_TRUE(service && service->host);
  TempDir pki_dir;
  const TestPki pki = make_test_pki(pki_dir.path(), "translate", *service->host);
  ToolServices services(pki.server);
  services.config(
      {{"translate",
        {{"status", 200}, {"body", R"({"responseData":{"translatedText":"Übersetzt"},"responseStatus":200})"}}}});
  // The program's own HTTP client goes through the stand-ins' proxy to the stand-in; the driver's link stays direct.
  const std::string proxy = services.proxy_url();
  PdfWindow w({{"https_proxy", proxy},
               {"HTTPS_PROXY", proxy},
               {"no_proxy", "127.0.0.1"},
               {"NO_PROXY", "127.0.0.1"},
               {"SSL_CERT_FILE", pki.ca_cert.string()}});

  // A real document where one is installed, else one of three pages made here.
  fs::path doc = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
  if (!fs::exists(doc)) {
    doc = w.dir() / "spec.pdf";
    text_pdf({{"Shared MIME database", "The MIME type of a file"},
              {"Recommended checking order", "MIME types and globs"},
              {"Subclassing of MIME types"}},
             doc);
  }
  const int pages = pdf_pages(doc);
  ASSERT_GT(pages, 0);
  const std::string reference = pdftotext(doc);
  const fs::path report = w.dir() / "report.pdf";
  text_pdf({{"Minutes of the harbour board", "The ferry timetable was approved", "Next meeting in May"}}, report);
  const fs::path changed = w.dir() / "report-changed.pdf";
  text_pdf({{"Minutes of the harbour board", "The ferry timetable was postponed", "Next meeting in May"}}, changed);
  const fs::path scan = w.dir() / "scan.pdf";
  ps_to_pdf("%!PS\n/Helvetica-Bold findfont 72 scalefont setfont 40 50 moveto (Harbour) show showpage\n", scan,
            {"-sDEVICE=pdfimage24", "-r200", "-dDEVICEWIDTHPOINTS=450", "-dDEVICEHEIGHTPOINTS=150", "-dFIXEDMEDIA"});

  w.open("intelligence");
  // Extract text: every page, and the words pdftotext finds.
  w.op("text");
  w.pick(doc);
  w.expect("return !!document.querySelector('#text-summary, #text-error')", 240s);
  EXPECT_EQ(w.text_of("#text-summary"), std::to_string(pages) + (pages == 1 ? " page" : " pages"));
  const std::string extracted = w.text_of("#text-output");
  const auto want = long_words(reference);
  const auto got = long_words(extracted);
  std::size_t found = 0;
  for (const auto& word : want) found += got.count(word);
  EXPECT_GE(found * 100, want.size() * 95) << found << " of " << want.size() << " words";
  w.shot("intelligence-text");
  EXPECT_EQ(w.run("#text-save"), "");
  fs::path saved = w.save();
  EXPECT_EQ(read_file(saved), extracted);
  EXPECT_EQ(w.run("#text-docx"), "");
  saved = w.save();
  EXPECT_EQ(saved.extension(), ".docx");
  const auto in_word = long_words(unzip_all(saved));
  found = 0;
  for (const auto& word : want) found += in_word.count(word);
  EXPECT_GE(found * 100, want.size() * 95) << found << " of " << want.size() << " words in the Word file";

  // Search in the same document: as many matches as pdftotext's text holds.
  w.op("search");
  w.expect("const q = document.querySelector('#search-query'); return !!q && !q.disabled", 240s);
  w.d->type("#search-query", "mime");
  const int hits = count_of(reference, "mime");
  ASSERT_GT(hits, 0);
  w.expect_text("#search-summary", std::to_string(hits) + (hits == 1 ? " match" : " matches"));
  w.shot("intelligence-search");

  // A scanned page has no text: it is read by OCR.
  w.op("text");
  w.pick(scan);
  w.expect_text("#text-summary", "1 page, 1 read by text recognition", 240s);
  EXPECT_NE(w.text_of("#text-output").find("Harbour"), std::string::npos) << w.text_of("#text-output");

  // Compare: one line differs.
  w.op("compare");
  w.pick(report);
  w.expect("return !!document.querySelector('#compare-file-input')");
  w.pick(changed, "#compare-file-input");
  w.expect_text("#compare-summary", "1 line differ.", 240s);
  EXPECT_EQ(w.text_of("tr[data-kind=\"changed\"] [data-side=\"left\"]"), "The ferry timetable was approved");
  EXPECT_EQ(w.text_of("tr[data-kind=\"changed\"] [data-side=\"right\"]"), "The ferry timetable was postponed");
  w.shot("intelligence-compare");

  // Translate the same document (report.pdf, still chosen): each piece through the stand-in, put back
  // together; then kept as a file.
  w.op("translate");
  w.expect("const b = document.querySelector('#translate-run'); return !!b && !b.disabled", 240s);
  services.reset();
  w.d->click("#translate-run");
  w.expect("return !!document.querySelector('#translate-save, #translate-error')", 120s);
  EXPECT_EQ(w.text_of("#translate-error"), "(none: #translate-error)");
  EXPECT_NE(w.text_of("#translate-output").find("Übersetzt"), std::string::npos) << w.text_of("#translate-output");
  const auto seen = services.state();
  ASSERT_TRUE(seen.contains("requestLines") && !seen["requestLines"].empty()) << seen.dump();
  const std::string line = seen["requestLines"][0].get<std::string>();
  EXPECT_NE(line.find("q=Minutes+of+the+harbour+board"), std::string::npos) << line;
  EXPECT_NE(line.find("langpair=en%7Cde"), std::string::npos) << line;
  EXPECT_EQ(w.run("#translate-save"), "");
  saved = w.save();
  EXPECT_EQ(saved, w.downloads() / "report-de.txt");
  EXPECT_NE(read_file(saved).find("Übersetzt"), std::string::npos);
  w.shot("intelligence-translate");
}

}  // namespace
}  // namespace kiv::test
