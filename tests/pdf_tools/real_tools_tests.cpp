// The conversions with the real programs: Ghostscript in each mode, LibreOffice on documents it made itself at
// test time, and the browser printing a page served on loopback inside a network namespace of its own.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/base64.hpp"
#include "common/os.hpp"
#include "pdf_tools/conversions.hpp"
#include "pdf_tools/fake_tools.hpp"
#include "pdf_tools/pdf_fixtures.hpp"
#include "support/test_support.hpp"

namespace kiv::pdf_tools {
namespace {

using namespace std::chrono_literals;
using testing::work_folders_in;

// The real programs are found on the system's own PATH.
constexpr const char* kSystemPath = "/usr/local/bin:/usr/bin:/bin";

std::string b64_file(const fs::path& p) { return base64::encode(test::read_file(p)); }

// Writes the PDF of a successful conversion to `out` and returns the text pdftotext finds in it.
std::string pdf_text(const Result<std::string>& r, const fs::path& out) {
  if (!r) return "error: " + r.error().text();
  auto bytes = base64::decode_strict(*r);
  if (!bytes) return "error: reply is no Base64";
  test::write_file(out, *bytes);
  auto p = test::run_process({"pdftotext", out.string(), "-"});
  return p.exit_code == 0 ? p.out : "error: pdftotext failed: " + p.err;
}

TEST(PdfRealGhostscript, EveryModeGivesAPdfAndExtremeIsSmaller) {
  test::TempDir t;
  test::ScopedEnv env;
  env.set("PATH", kSystemPath).set("TMPDIR", (t / "tmp").string());
  fs::create_directories(t / "tmp");
  // A page with a line of text and a large image of noise, kept lossless at full resolution; the screen setting
  // downsamples it.
  test::write_file(t / "fixture.ps", R"(%!PS
/Helvetica findfont 24 scalefont setfont
72 720 moveto (Hello Kiv fixture) show
/buf 3600 string def
gsave 72 72 translate 432 432 scale
1200 1200 8 [1200 0 0 -1200 0 1200]
{ 0 1 3599 { buf exch rand -16 bitshift 255 and put } for buf } false 3 colorimage
grestore
showpage
)");
  auto made = test::run_process({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                                 "-dAutoFilterColorImages=false", "-dColorImageFilter=/FlateEncode",
                                 "-dDownsampleColorImages=false", "-sOutputFile=" + (t / "fixture.pdf").string(),
                                 (t / "fixture.ps").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto input_size = fs::file_size(t / "fixture.pdf");
  const std::string input = b64_file(t / "fixture.pdf");
  for (std::string mode : {"pdfa", "repair", "compress-low", "compress-recommended", "compress-extreme"}) {
    auto r = run_ghostscript_worker({input, mode});
    const fs::path out = t / (mode + ".pdf");
    EXPECT_NE(pdf_text(r, out).find("Hello Kiv fixture"), std::string::npos) << mode;
    auto info = test::run_process({"pdfinfo", out.string()});
    EXPECT_EQ(info.exit_code, 0) << mode << ": " << info.err;
    EXPECT_NE(info.out.find("Pages:"), std::string::npos) << mode;
    if (mode == "compress-extreme") {
      EXPECT_LT(fs::file_size(out), input_size / 2);
    }
  }
  // Not a PDF: Ghostscript's own complaint comes back.
  auto bad = run_ghostscript_worker({base64::encode("this is no PDF at all"), "repair"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().rfind("Ghostscript could not process this file", 0) == 0 ||
              bad.error().text() == "no PDF was produced")
      << bad.error().text();
  EXPECT_EQ(work_folders_in(t / "tmp"), 0);
}

// A file Ghostscript cannot open at all still ends with status 0 and a blank page: that is a failure, with
// Ghostscript's last lines, in every mode; the same file whole is rewritten with its text.
TEST(PdfRealGhostscript, AnUnreadableFileIsAFailureNotABlankPage) {
  test::TempDir t;
  test::ScopedEnv env;
  env.set("PATH", kSystemPath).set("TMPDIR", (t / "tmp").string());
  fs::create_directories(t / "tmp");
  const std::string whole = test::object_stream_pdf("Damaged fixture text");
  EXPECT_NE(
      pdf_text(run_ghostscript_worker({base64::encode(whole), "repair"}), t / "whole.pdf").find("Damaged fixture text"),
      std::string::npos);
  for (auto damage : {test::PdfDamage::xref_stream_cut, test::PdfDamage::bytes_before}) {
    const std::string input = base64::encode(test::object_stream_pdf("Damaged fixture text", damage));
    for (std::string mode : {"repair", "compress-recommended", "pdfa"}) {
      auto r = run_ghostscript_worker({input, mode});
      ASSERT_FALSE(r) << mode << " " << static_cast<int>(damage);
      EXPECT_TRUE(r.error().text().rfind("Ghostscript could not process this file: ", 0) == 0) << r.error().text();
      EXPECT_NE(r.error().text().find("No pages will be processed"), std::string::npos) << r.error().text();
    }
  }
  EXPECT_EQ(work_folders_in(t / "tmp"), 0);
}

// A flat OpenDocument text and presentation, which LibreOffice turns into the binary formats of the test.
std::string flat_text(const std::string& words) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text><text:p>)" +
         words + R"(</text:p></office:text></office:body></office:document>
)";
}

std::string flat_presentation(const std::string& words) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation><draw:page draw:name="p1"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm"
 svg:height="3cm"><draw:text-box><text:p>)" +
         words + R"(</text:p></draw:text-box></draw:frame></draw:page></office:presentation></office:body>
</office:document>
)";
}

// One LibreOffice run of the test's own, with a profile of its own, converting `file` into `format` in `dir`.
void office_convert(const fs::path& dir, const std::string& format, const fs::path& file) {
  auto p = test::run_process(
      {"soffice", "-env:UserInstallation=file://" + (dir / ("profile-" + format)).string() + "/", "--headless",
       "--norestore", "--nolockcheck", "--convert-to", format, "--outdir", dir.string(), file.string()},
      {}, {}, 180s);
  ASSERT_EQ(p.exit_code, 0) << format << ": " << p.err;
}

TEST(PdfRealLibreOffice, DocumentsOfEveryFamilyConvertSideBySide) {
  test::TempDir t;
  test::ScopedEnv env;
  env.set("PATH", kSystemPath).set("TMPDIR", (t / "tmp").string());
  const fs::path src = t / "src";
  fs::create_directories(src);
  test::write_file(src / "note.txt", "Kiv txt fixture\n");
  test::write_file(src / "table.csv", "Kiv,csv,fixture\n1,2,3\n");
  test::write_file(src / "wordfile.fodt", flat_text("Kiv docx fixture"));
  test::write_file(src / "writer.fodt", flat_text("Kiv odt fixture"));
  test::write_file(src / "sheet.csv", "Kiv,xlsx,fixture\n4,5,6\n");
  test::write_file(src / "slides.fodp", flat_presentation("Kiv pptx fixture"));
  ASSERT_NO_FATAL_FAILURE(office_convert(src, "docx", src / "wordfile.fodt"));
  ASSERT_NO_FATAL_FAILURE(office_convert(src, "odt", src / "writer.fodt"));
  ASSERT_NO_FATAL_FAILURE(office_convert(src, "xlsx", src / "sheet.csv"));
  ASSERT_NO_FATAL_FAILURE(office_convert(src, "pptx", src / "slides.fodp"));

  struct Case {
    std::string name;  // as the UI names it
    fs::path file;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"Letter.DOCX", src / "wordfile.docx", "Kiv docx fixture"},
      {"budget.xlsx", src / "sheet.xlsx", "Kiv"},
      {"talk.pptx", src / "slides.pptx", "Kiv pptx fixture"},
      {"writer.odt", src / "writer.odt", "Kiv odt fixture"},
      {"table.csv", src / "table.csv", "Kiv"},
      {"dir/note.txt", src / "note.txt", "Kiv txt fixture"},
  };
  // Any number of conversions may run at once, each with its own work folder and profile.
  std::vector<std::future<Result<std::string>>> runs;
  for (const auto& c : cases)
    runs.push_back(std::async(std::launch::async, run_libreoffice_worker, OfficeToPdfJob{c.name, b64_file(c.file)}));
  auto broken = std::async(std::launch::async, run_libreoffice_worker,
                           OfficeToPdfJob{"broken.docx", base64::encode("PK\x03\x04 this is not really a zip")});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto text = pdf_text(runs[i].get(), t / (std::to_string(i) + ".pdf"));
    EXPECT_NE(text.find(cases[i].words), std::string::npos) << cases[i].name << ": " << text;
  }
  auto b = broken.get();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text() == "no PDF was produced" ||
              b.error().text().rfind("LibreOffice could not process this file", 0) == 0)
      << b.error().text();
  EXPECT_EQ(work_folders_in(t / "tmp"), 0);
}

constexpr const char* kPage = "<!doctype html><html><body><h1>Hello from the loopback page</h1></body></html>";

// Serves kPage to every request on `listener` until the process ends.
void serve(int listener) {
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string body = kPage;
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)os::write_all(c, resp);
    ::close(c);
  }
}

// In a child: a network namespace with only loopback, the page server in it, then the conversion as the user
// nobody (the browser refuses to run as root with its sandbox, and the product never turns the sandbox off).
[[noreturn]] void browser_child(int out, const fs::path& home) {
  auto finish = [out](const std::string& text, int code) {
    (void)os::write_all(out, text);
    ::_exit(code);
  };
  if (::unshare(CLONE_NEWNET) != 0) finish("SKIP\nno network namespace: " + os::errno_text(errno), 0);
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) finish("ERR\nlo flags", 1);
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) finish("ERR\nlo up", 1);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    finish("ERR\nlisten", 1);
  std::thread(serve, ls).detach();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
  ::setenv("PATH", kSystemPath, 1);
  ::unsetenv("DISPLAY");
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) finish("ERR\nsetuid", 1);
  auto r = run_html_to_pdf_worker({"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", false});
  if (!r) finish("ERR\n" + r.error().text(), 1);
  finish("OK\n" + *r, 0);
  ::_exit(0);  // not reached: finish ends the child
}

TEST(PdfRealBrowser, PrintsALoopbackPageAsAnUnprivilegedUser) {
  test::TempDir t;
  const fs::path home = t / "home";
  fs::create_directories(home / "tmp");
  ASSERT_EQ(::chown(t.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((home / "tmp").c_str(), 65534, 65534), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    browser_child(fds[1], home);
  }
  ::close(fds[1]);
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (got.rfind("SKIP\n", 0) == 0) GTEST_SKIP() << got.substr(5);
  ASSERT_EQ(got.rfind("OK\n", 0), 0u) << got;
  auto text = pdf_text(got.substr(3), t / "page.pdf");
  EXPECT_NE(text.find("Hello from the loopback page"), std::string::npos) << text;
  EXPECT_EQ(work_folders_in(home / "tmp"), 0);
}

}  // namespace
}  // namespace kiv::pdf_tools
