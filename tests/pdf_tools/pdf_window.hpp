#pragma once
// One PDF tool screen after another in the real program window (Xvfb, WebKitWebDriver), on files made at test
// time with Ghostscript and LibreOffice or found in /usr/share/doc, and the tools that check what was saved
// (pdftotext, pdfinfo, pdfimages, unzip).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/strict_json.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"

namespace kiv::test {

using namespace std::chrono_literals;

// Runs Ghostscript on a PostScript program (`extra` names the device and its settings).
inline void ps_to_pdf(const std::string& ps, const fs::path& out, const std::vector<std::string>& extra) {
  const fs::path src = out.string() + ".ps";
  write_file(src, ps);
  std::vector<std::string> argv = {"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("-sOutputFile=" + out.string());
  argv.push_back(src.string());
  auto r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A4 pages of Helvetica text, each page a list of lines from the top (one `show` per line, so that the reader
// sees each line as one run).
inline std::string text_pages_ps(const std::vector<std::vector<std::string>>& pages, const std::string& before = "") {
  std::string ps = "%!PS\n" + before + "/Helvetica findfont 20 scalefont setfont\n";
  for (const auto& lines : pages) {
    int y = 760;
    for (const auto& l : lines) {
      ps += "50 " + std::to_string(y) + " moveto (" + l + ") show\n";
      y -= 40;
    }
    ps += "showpage\n";
  }
  return ps;
}

inline void text_pdf(const std::vector<std::vector<std::string>>& pages, const fs::path& out,
                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-sDEVICE=pdfwrite", "-sPAPERSIZE=a4"};
  args.insert(args.end(), extra.begin(), extra.end());
  ps_to_pdf(text_pages_ps(pages), out, args);
}

inline std::string pdftotext(const fs::path& pdf, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"pdftotext"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(pdf.string());
  argv.push_back("-");
  auto r = run_process(argv);
  return r.exit_code == 0 ? r.out : "pdftotext failed: " + r.err;
}

inline std::string pdfinfo(const fs::path& pdf, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"pdfinfo"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(pdf.string());
  auto r = run_process(argv);
  return r.exit_code == 0 ? r.out : "pdfinfo failed: " + r.err;
}

// The page count pdfinfo reads (-1 when it cannot read the file).
inline int pdf_pages(const fs::path& pdf) {
  const std::string info = pdfinfo(pdf);
  auto at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
}

// Every member of a zip file (an office document) one after the other.
inline std::string unzip_all(const fs::path& zip) {
  auto r = run_process({"unzip", "-p", zip.string()});
  return r.exit_code == 0 ? r.out : "unzip failed: " + r.err;
}

// Non-overlapping occurrences of `word` (lower case) in the lower-cased text.
inline int count_of(std::string text, const std::string& word) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  int n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

class PdfWindow {
 public:
  using J = json::Json;
  explicit PdfWindow(const std::map<std::string, std::optional<std::string>>& extra_env = {}) {
    shots_ = binary_dir() / "tests/pdf_tools/screenshots";
    fs::create_directories(shots_);
    auto env = home_.env(x_.display(), "http://127.0.0.1:9");
    for (const auto& [k, v] : extra_env) env[k] = v;
    log_ = home_.dir / "agent.out";
    d = std::make_unique<Driver>(binary_dir() / "src" / "kiv-desk-agent", env, log_);
    if (!d->wait_for("return !!document.querySelector('#tab-tools')", 60s))
      throw std::runtime_error("the window did not show its tabs: " + log());
    d->click("#tab-tools");
  }

  const fs::path& dir() const { return home_.dir.path(); }
  fs::path downloads() const { return home_.downloads(); }
  std::string log() const { return read_file(log_); }

  // The tool's screen, from the catalogue.
  void open(const std::string& tool) {
    if (d->script("return !!document.querySelector('#tool-back')") == J(true)) d->click("#tool-back");
    ASSERT_TRUE(d->wait_for("return !!document.querySelector('#tool-' + arguments[0])", 30s, J::array({tool})));
    d->click("#tool-" + tool);
    ASSERT_TRUE(d->wait_for("return !!document.querySelector('#pdf-drop')", 60s)) << tool << ": " << log();
  }
  void op(const std::string& id) { d->click("#op-" + id); }
  // Picks the tool's document and waits until the screen names it (another input: only picks).
  void pick(const fs::path& file, const std::string& input = "#pdf-file-input") {
    d->pick_file(input, file);
    if (input == "#pdf-file-input") named(file.filename().string() + " · ");
  }
  void pick(const std::vector<fs::path>& files) {
    std::string all;
    for (const auto& f : files) all += (all.empty() ? "" : "\n") + f.string();
    d->pick_file("#pdf-file-input", all);
    named(std::to_string(files.size()) + " files");
  }
  // Waits until the chosen document shows `pages` thumbnails.
  bool thumbnails(int pages, const std::string& label = "Document") {
    return d->wait_for(
        "return document.querySelectorAll('[data-thumbs=\"' + arguments[0] + '\"] canvas').length === "
        "arguments[1]",
        120s, J::array({label, pages}));
  }
  // Clicks `button` and waits for the operation to end: "" with a result, else the failure's text.
  std::string run(const std::string& button, std::chrono::seconds limit = 240s) {
    EXPECT_TRUE(d->wait_for("const b = document.querySelector(arguments[0]); return !!b && !b.disabled", 60s,
                            J::array({button})))
        << button << " stays disabled: " << d->text();
    d->click(button);
    const bool ended = d->wait_for(
        "return !document.querySelector('#pdf-busy') && !!document.querySelector('#pdf-result, #pdf-error')", limit);
    if (!ended) return "no end: " + d->text();
    const J e = d->script("const e = document.querySelector('#pdf-error'); return e ? e.innerText : ''");
    return e.is_string() ? e.get<std::string>() : "?";
  }
  std::string text_of(const std::string& css) {
    // A text area's value as it is; an element's shown text without the line break that ends a block.
    const J t = d->script(
        "const e = document.querySelector(arguments[0]);"
        "return e ? (e.value ?? e.innerText.replace(/\\n+$/, '')) : null",
        J::array({css}));
    return t.is_string() ? t.get<std::string>() : "(none: " + css + ")";
  }
  // Saves the result into Downloads; the path of the (first) file the notice names.
  fs::path save() {
    d->click("#pdf-save");
    EXPECT_TRUE(d->wait_for("return !!document.querySelector('#pdf-saved, #pdf-save-error')", 60s)) << d->text();
    const std::string saved = text_of("#pdf-saved");
    const std::string prefix = "Saved to ";
    if (saved.rfind(prefix, 0) == 0) return saved.substr(prefix.size());
    return downloads();
  }
  // Waits for a condition of the page, with the page's text for the failure.
  void expect(const std::string& script, std::chrono::seconds limit = 120s, const J& args = J::array()) {
    EXPECT_TRUE(d->wait_for(script, limit, args)) << script << "\n" << d->text();
  }
  // Waits until the element's text is `want`.
  void expect_text(const std::string& css, const std::string& want, std::chrono::seconds limit = 120s) {
    const bool seen = d->wait_for(
        "const e = document.querySelector(arguments[0]); return !!e && e.innerText.replace(/\\n+$/, '') === "
        "arguments[1]",
        limit, J::array({css, want}));
    EXPECT_TRUE(seen) << css << " shows " << text_of(css) << ", not " << want;
  }
  void shot(const std::string& name) { write_file(shots_ / ("window-" + name + ".png"), d->screenshot()); }

 private:
  DriverHome home_;
  fs::path shots_, log_;
  Xvfb x_{"1280x900x24"};

 public:
  std::unique_ptr<Driver> d;

 private:
  void named(const std::string& prefix) {
    EXPECT_TRUE(
        d->wait_for("const e = document.querySelector('#pdf-input-name');"
                    "return !!e && e.innerText.startsWith(arguments[0])",
                    60s, J::array({prefix})))
        << prefix << ": " << text_of("#pdf-input-name");
  }
};

}  // namespace kiv::test
