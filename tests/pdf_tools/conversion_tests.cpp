// The three conversions with fake programs on PATH that record their arguments: the argument lists, the order
// of the checks, the work folder's end, and the commands through the dispatcher.
#include <gtest/gtest.h>

#include <future>

#include "agent/commands/dispatcher.hpp"
#include "common/base64.hpp"
#include "pdf_tools/conversions.hpp"
#include "pdf_tools/fake_tools.hpp"
#include "support/test_support.hpp"
#include "support/command_deps.hpp"

namespace kiv::pdf_tools {
namespace {

using testing::work_folders_in;
using testing::write_script;

// Each argument on a line of "<tool>.args"; then writes a small PDF where the arguments name the output.
constexpr const char* kRecorder = R"(: > "$0.args"
out=""
for a in "$@"; do
  printf '%s\n' "$a" >> "$0.args"
  case "$a" in
    --print-to-pdf=*) out="${a#--print-to-pdf=}" ;;
    -sOutputFile=*) out="${a#-sOutputFile=}" ;;
  esac
  [ "$prev" = "--outdir" ] && outdir="$a"
  prev="$a"
done
# LibreOffice names its PDF after the document, the last argument.
if [ -n "$outdir" ]; then doc="${prev##*/}"; out="$outdir/${doc%.*}.pdf"; fi
[ -n "$out" ] && [ -z "$NO_OUTPUT" ] && printf '%%PDF-1.4 fake\n' > "$out"
exit 0
)";

// A closed world for one test: PATH holds only the bin folder, so programs installed on the
// machine are not found, and TMPDIR points at a folder where leftover work folders can be counted.
// Since nothing else is on PATH, the recorder script has to get by with shell builtins. Keep t
// declared first, because tools and tmp are initialised from it.
struct Fixture {
  test::TempDir t;
  test::ScopedEnv env;
  fs::path tools = t / "bin";
  fs::path tmp = t / "tmp";
  Fixture() {
    fs::create_directories(tmp);
    env.set("PATH", tools.string()).set("TMPDIR", tmp.string()).unset("NO_OUTPUT");
  }
  fs::path tool(const std::string& name) { return write_script(tools, name, kRecorder); }
  // Gives the arguments of the tool's latest run only, as the recorder empties its file at each
  // start. An empty argument comes back as an empty string; one that holds a newline would be
  // split in two.
  std::vector<std::string> args_of(const fs::path& tool) {
    std::vector<std::string> out;
    std::string all = test::read_file(tool.string() + ".args"), line;
    for (char c : all) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
};

// Folds both outcomes into one string so that a single comparison covers them; the "pdf:" prefix
// keeps a result from being mistaken for an error text.
std::string text_of(const Result<std::string>& r) { return r ? "pdf:" + *r : r.error().text(); }

// Must stay the encoding of exactly what kRecorder prints, newline included; change the two
// together.
const std::string kFakePdf = base64::encode("%PDF-1.4 fake\n");

TEST(PdfUrlRule, TrimmedParsedAndSerialised) {
  struct Case {
    std::string in, want;
  };
  const std::string hint = "enter a full web address, like https://example.com";
  // Trimming covers Unicode spaces such as U+00A0 and U+2003. A space inside the path becomes %20,
  // but inside the host it makes the address invalid. Text that does not parse gets the hint,
  // while a well-formed address with another scheme gets the message about http and https.
  const std::vector<Case> cases = {
      {"  https://example.com/a b\n", "https://example.com/a%20b"},
      {"HTTP://EXAMPLE.com", "http://example.com/"},
      {"\u00a0http://127.0.0.1:8080/x?y#z\u2003", "http://127.0.0.1:8080/x?y#z"},
      {"https://example.com:443/", "https://example.com/"},
      {"example.com", hint},
      {"", hint},
      {"http://", hint},
      {"http://exa mple.com/", hint},
      {"ftp://example.com/", "only http and https pages can be converted"},
      {"file:///etc/passwd", "only http and https pages can be converted"},
      {"javascript:alert(1)", "only http and https pages can be converted"},
  };
  for (const auto& c : cases) {
    auto r = accept_page_url(c.in);
    EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.in;
  }
}

TEST(PdfBrowser, ArgumentsInOrderAndNeverWithoutTheSandbox) {
  Fixture f;
  auto chromium = f.tool("chromium");
  for (bool landscape : {false, true}) {
    auto r = run_html_to_pdf_worker({"https://example.com/", landscape});
    EXPECT_EQ(text_of(r), "pdf:" + kFakePdf);
    auto args = f.args_of(chromium);
    // Nine fixed arguments and the URL make 10, and landscape adds the window size. The count is
    // asserted first because args[5] is read next.
    ASSERT_EQ(args.size(), landscape ? 11u : 10u);
    // The work folder's name is not known beforehand, so it is taken from
    // --user-data-dir=<work>/profile. Building the expected list from it also proves that the
    // profile and page.pdf share one folder.
    const std::string work = fs::path(args[5].substr(std::string("--user-data-dir=").size())).parent_path().string();
    EXPECT_EQ(fs::path(work).parent_path(), f.tmp);
    std::vector<std::string> want = {"--headless=new",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + work + "/profile",
                                     "--no-pdf-header-footer",
                                     "--virtual-time-budget=8000",
                                     "--print-to-pdf=" + work + "/page.pdf"};
    if (landscape) want.emplace_back("--window-size=1600,1000");
    want.emplace_back("https://example.com/");
    EXPECT_EQ(args, want);
    // Repeats part of the comparison above on purpose: it still fails if someone adds a sandbox
    // switch to both the code and the expected list.
    for (const auto& a : args) EXPECT_EQ(a.find("sandbox"), std::string::npos) << a;
    EXPECT_EQ(work_folders_in(f.tmp), 0);
  }
  // The fake browser now exits with 0 but writes nothing, so a good exit code alone must not count
  // as success. The work folder has to go in this case too.
  f.env.set("NO_OUTPUT", "1");
  EXPECT_EQ(text_of(run_html_to_pdf_worker({"https://example.com/", false})), "no PDF was produced");
  EXPECT_EQ(work_folders_in(f.tmp), 0);
  fs::remove(chromium);
  EXPECT_EQ(text_of(run_html_to_pdf_worker({"https://example.com/", false})),
            "No Chrome or Edge browser was found on this PC");
}

TEST(PdfGhostscript, ModesAndTheOrderOfChecks) {
  Fixture f;
  const std::string input = base64::encode("%PDF-1.4 input");
  EXPECT_EQ(text_of(run_ghostscript_worker({"not base64", "repair"})), "Ghostscript is not installed on this PC");
  auto gs = f.tool("gs");
  struct Case {
    std::string mode;
    std::vector<std::string> added;
  };
  const std::vector<Case> cases = {
      {"pdfa",
       {"-dPDFA=2", "-dPDFACompatibilityPolicy=1", "-sColorConversionStrategy=RGB", "-sProcessColorModel=DeviceRGB"}},
      {"repair", {"-dPDFSETTINGS=/prepress"}},
      {"compress-low", {"-dCompatibilityLevel=1.5", "-dPDFSETTINGS=/printer", "-dDetectDuplicateImages=true"}},
      {"compress-recommended", {"-dCompatibilityLevel=1.5", "-dPDFSETTINGS=/ebook", "-dDetectDuplicateImages=true"}},
      {"compress-extreme", {"-dCompatibilityLevel=1.5", "-dPDFSETTINGS=/screen", "-dDetectDuplicateImages=true"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(run_ghostscript_worker({input, c.mode})), "pdf:" + kFakePdf) << c.mode;
    auto args = f.args_of(gs);
    ASSERT_GE(args.size(), 7u);
    const std::string in = args.back();
    EXPECT_EQ(fs::path(in).filename(), "input.pdf");
    const std::string work = fs::path(in).parent_path().string();
    std::vector<std::string> want = {"-dNOPAUSE", "-dBATCH",          "-dQUIET",
                                     "-dSAFER",   "-sstdout=%stderr", "-sDEVICE=pdfwrite"};
    want.insert(want.end(), c.added.begin(), c.added.end());
    want.push_back("-sOutputFile=" + work + "/output.pdf");
    want.push_back(in);
    EXPECT_EQ(args, want) << c.mode;
  }
  fs::remove(gs.string() + ".args");
  for (std::string mode : {"PDFA", "Repair", "", "compress"}) {
    EXPECT_EQ(text_of(run_ghostscript_worker({input, mode})), "unknown mode") << mode;
  }
  EXPECT_FALSE(fs::exists(gs.string() + ".args"));  // no program was started
  EXPECT_EQ(text_of(run_ghostscript_worker({"aGk", "repair"})), "invalid file");
  f.env.set("NO_OUTPUT", "1");
  EXPECT_EQ(text_of(run_ghostscript_worker({input, "repair"})), "no PDF was produced");
  EXPECT_EQ(work_folders_in(f.tmp), 0);
}

TEST(PdfOffice, ExtensionsAndArguments) {
  struct Case {
    std::string name, ext;
  };
  const std::vector<Case> cases = {
      {"Report.DOCX", "docx"},
      {"archive.tar.gz", "gz"},
      {"README", ""},
      {".doc", ""},
      {"notes.", ""},
      {"folder/sub/sheet.ODS", "ods"},
      {"a/b.csv/", "csv"},
      {"..", ""},
      {"", ""},
      {"/", ""},
      {"x.Ü", "Ü"},
  };
  for (const auto& c : cases) EXPECT_EQ(office_extension(c.name), c.ext) << c.name;
  for (std::string e :
       {"doc", "docx", "odt", "rtf", "txt", "ppt", "pptx", "pps", "ppsx", "odp", "xls", "xlsx", "ods", "csv"})
    EXPECT_TRUE(is_office_extension(e)) << e;
  for (std::string e : {"", "gz", "pdf", "DOCX", "odg"}) EXPECT_FALSE(is_office_extension(e)) << e;

  EXPECT_EQ(folder_file_url("/tmp/kiv-pdf-0123456789abcdef/profile"), "file:///tmp/kiv-pdf-0123456789abcdef/profile/");
  EXPECT_EQ(folder_file_url("/t m#p/é?/profile"), "file:///t%20m%23p/%C3%A9%3F/profile/");
  EXPECT_EQ(folder_file_url("tmp/profile"), std::nullopt);

  Fixture f;
  const std::string doc = base64::encode("some document");
  EXPECT_EQ(text_of(run_libreoffice_worker({"archive.tar.gz", "!"})), "LibreOffice is not installed on this PC");
  auto soffice = f.tool("soffice");
  EXPECT_EQ(text_of(run_libreoffice_worker({"archive.tar.gz", doc})), "unsupported file type .gz");
  EXPECT_EQ(text_of(run_libreoffice_worker({"README", doc})), "unsupported file type .");
  EXPECT_EQ(text_of(run_libreoffice_worker({"Report.DOCX", "!"})), "invalid file");
  EXPECT_EQ(text_of(run_libreoffice_worker({"Report.DOCX", doc})), "pdf:" + kFakePdf);
  auto args = f.args_of(soffice);
  ASSERT_EQ(args.size(), 9u);
  const std::string work = args[7];
  EXPECT_EQ(fs::path(work).parent_path(), f.tmp);
  EXPECT_EQ(args, (std::vector<std::string>{"-env:UserInstallation=file://" + work + "/profile/", "--headless",
                                            "--norestore", "--nolockcheck", "--convert-to", "pdf", "--outdir", work,
                                            work + "/Report.docx"}));
  EXPECT_EQ(work_folders_in(f.tmp), 0);

  // The copy keeps the document's name (a sheet is named after it), made safe as one file name.
  const std::vector<Case> stems = {
      {"Report.DOCX", "Report"},
      {"folder/sub/Bericht März.ods", "Bericht März"},
      {"..csv", "document"},
      {".hidden.txt", "hidden"},
      {"a\nb\\c.txt", "a_b_c"},
      {"\xff.csv", "\xef\xbf\xbd"},
      {std::string(150, 'x') + ".csv", std::string(100, 'x')},
      {std::string(99, 'x') + "\xc3\xa9.csv", std::string(99, 'x')},
  };
  for (const auto& c : stems) EXPECT_EQ(office_work_stem(c.name), c.ext) << c.name;
}

TEST(PdfTempDir, RelativeTmpdirWorksExceptForTheOfficeProfile) {
  Fixture f;
  f.tool("gs");
  f.tool("soffice");
  // The working folder becomes the parent of tmp, so the relative TMPDIR set next names the same
  // folder as f.tmp and the count at the end still looks in the right place.
  test::ScopedCwd cwd(f.t.path());
  f.env.set("TMPDIR", "tmp");
  const std::string input = base64::encode("%PDF-1.4 input");
  EXPECT_EQ(text_of(run_ghostscript_worker({input, "repair"})), "pdf:" + kFakePdf);
  // The office profile is passed as a file URL, which needs an absolute path, so a relative temp
  // folder is an error here although Ghostscript can work with it.
  EXPECT_EQ(text_of(run_libreoffice_worker({"a.txt", input})), "bad temp path");
  EXPECT_EQ(work_folders_in(f.tmp), 0);
}

// The commands as the UI calls them.
struct Call {
  // The promise must be declared before the future, which is taken from it during initialisation.
  std::promise<shell::Response> promise;
  std::future<shell::Response> future = promise.get_future();
};

std::string invoke(const std::string& name, json::Json args) {
  auto c = std::make_shared<Call>();
  shell::Invocation inv(name, std::move(args),
                        shell::Reply(name, [c](shell::Response r) { c->promise.set_value(std::move(r)); }));
  static const auto* table = new agent::CommandTable(kiv::test::command_deps());
  if (!table->dispatch(inv)) return "not handled";
  if (c->future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no reply";
  auto r = c->future.get();
  if (!r.ok) return "error: " + r.error;
  return r.body->text();
}

TEST(PdfCommands, ThroughTheDispatcher) {
  Fixture f;
  f.tool("gs");
  const std::string input = base64::encode("%PDF-1.4 input");
  EXPECT_EQ(invoke("pdf_capabilities", json::Json::object()),
            R"({"libreOffice":false,"ghostscript":true,"browser":false})");
  // The body is JSON text, so a returned string carries its quotes.
  EXPECT_EQ(invoke("ghostscript_pdf", {{"data", input}, {"mode", "compress-low"}}), "\"" + kFakePdf + "\"");
  EXPECT_EQ(invoke("ghostscript_pdf", {{"data", input}, {"mode", "x"}}), "error: unknown mode");
  EXPECT_EQ(invoke("office_to_pdf", {{"name", "a.txt"}, {"data", input}}),
            "error: LibreOffice is not installed on this PC");
  // No browser is on PATH yet, but these two calls complain about the address: the URL is checked
  // before a browser is looked for. The good URL after them gets as far as the browser error.
  EXPECT_EQ(invoke("html_to_pdf", {{"url", "example.com"}, {"landscape", false}}),
            "error: enter a full web address, like https://example.com");
  EXPECT_EQ(invoke("html_to_pdf", {{"url", "ftp://example.com"}, {"landscape", false}}),
            "error: only http and https pages can be converted");
  EXPECT_EQ(invoke("html_to_pdf", {{"url", "https://example.com"}, {"landscape", false}}),
            "error: No Chrome or Edge browser was found on this PC");
  // The browser gets the URL as the parser writes it, not as typed.
  auto chromium = f.tool("chromium");
  EXPECT_EQ(invoke("html_to_pdf", {{"url", " \tHTTPS://Example.COM \n"}, {"landscape", true}}), "\"" + kFakePdf + "\"");
  EXPECT_EQ(f.args_of(chromium).back(), "https://example.com/");
  // Without `landscape` the command must answer with an error and not assume portrait. The rfind
  // call with position 0 tests for a prefix.
  auto missing = invoke("html_to_pdf", {{"url", "https://example.com"}});
  EXPECT_EQ(missing.rfind("error: ", 0), 0u) << missing;
  EXPECT_NE(missing, "error: No Chrome or Edge browser was found on this PC");
  // A number where text is expected is refused with the argument's name in the message.
  auto mistyped = invoke("ghostscript_pdf", {{"data", 5}, {"mode", "repair"}});
  EXPECT_EQ(mistyped.rfind("error: invalid args `data`", 0), 0u) << mistyped;
  EXPECT_EQ(work_folders_in(f.tmp), 0);
}

}  // namespace
}  // namespace kiv::pdf_tools
