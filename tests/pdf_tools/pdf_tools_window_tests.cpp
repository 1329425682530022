// The PDF tools in the real program's web view under Xvfb, driven through WebKitWebDriver: a PDF made here shows
// its page thumbnails, a text document converted by the real LibreOffice is saved into the Downloads folder,
// OCR of a scanned page finds its word with the data shipped in the bundle, and no request leaves the page's
// origin: every web request of the program goes through a recording proxy on loopback, which sees none.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/strict_json.hpp"
#include "common/url.hpp"
#include "kiv/build_config.hpp"
#include "support/test_support.hpp"
#include "pdf_tools/pdf_window.hpp"
#include "support/webdriver.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using J = json::Json;

// An HTTP proxy on 127.0.0.1 that only writes down the first line of every request it gets (a CONNECT for
// https, the absolute URL for http) and refuses it.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("proxy socket");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[1024];
      while (head.find("\r\n") == std::string::npos && head.size() < 8192) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard l(m_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      static constexpr char kRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, kRefused, sizeof kRefused - 1);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST(PdfToolsWindow, ThumbnailsConversionAndOcrInTheRealWebView) {
  const fs::path agent = binary_dir() / "src" / "kiv-desk-agent";
  ASSERT_TRUE(fs::exists(agent));
  DriverHome h;
  const TempDir& dir = h.dir;
  const fs::path& home = h.home;
  const fs::path shots = binary_dir() / "tests/pdf_tools/screenshots";
  fs::create_directories(shots);

  // The document: three A4 pages, each with a blue band at the top and its own heading.
  const fs::path report = dir / "report.pdf";
  ps_to_pdf(
      "%!PS\n/Helvetica findfont 24 scalefont setfont\n1 1 3 { /n exch def 0.15 0.35 0.85 setrgbcolor "
      "40 700 515 100 rectfill 0 setgray 50 650 moveto (Quarterly report page ) show n 3 string cvs show showpage } "
      "for\n",
      report, {"-sDEVICE=pdfwrite", "-sPAPERSIZE=a4"});
  // The scan: one word as pixels only, no text in the file.
  const fs::path scan = dir / "scan.pdf";
  ps_to_pdf("%!PS\n/Helvetica-Bold findfont 72 scalefont setfont 40 50 moveto (Harbour) show showpage\n", scan,
            {"-sDEVICE=pdfimage24", "-r200", "-dDEVICEWIDTHPOINTS=450", "-dDEVICEHEIGHTPOINTS=150", "-dFIXEDMEDIA"});
  ASSERT_EQ(pdftotext(scan).find_first_not_of(" \n\f"), std::string::npos) << pdftotext(scan);
  const fs::path minutes = dir / "Minutes.txt";
  write_file(minutes, "Minutes of the harbour board\nThe ferry timetable was approved.\n");

  Xvfb x("1280x800x24");
  RecordingProxy proxy;
  // The program's own traffic is not the page's: the driver's link to it and the backend on loopback, and the
  // update check of the build's feed, bypass the proxy.
  const auto feed = url::parse(build::kUpdaterFeed);
  ASSERT_TRUE(feed && feed->host);
  const std::string own_hosts = "127.0.0.1," + *feed->host;
  // Nothing listens at the backend's address: the agent stays offline, which the tools do not need.
  auto env = h.env(x.display(), "http://127.0.0.1:9");
  // Every http(s) request of the web view goes through the recording proxy.
  for (const char* k : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"}) env[k] = proxy.url();
  for (const char* k : {"no_proxy", "NO_PROXY"}) env[k] = own_hosts;
  const fs::path log = dir / "agent.out";
  auto agent_log = [&] { return read_file(log); };
  Driver d(agent, env, log);

  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#tab-tools')", 60s)) << agent_log();
  d.click("#tab-tools");
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#tool-convert')", 30s)) << agent_log();
  write_file(shots / "window-catalogue.png", d.screenshot());

  // Convert: the PDF's pages as thumbnails, drawn by the reader in its module worker.
  d.click("#tool-convert");
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#op-pdf-images')", 30s)) << agent_log();
  d.click("#op-pdf-images");
  d.pick_file("#pdf-file-input", report);
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('[data-thumbs=\"Document\"] canvas').length === 3", 60s))
      << agent_log();
  // The blue band is drawn: the thumbnail is not blank.
  EXPECT_TRUE(
      d.wait_for("const c = document.querySelector('[data-thumbs=\"Document\"] canvas');"
                 "const p = c.getContext('2d').getImageData(c.width >> 1, Math.floor(c.height * 0.12), 1, 1)"
                 ".data; return p[2] > 150 && p[0] < 100;",
                 30s));
  write_file(shots / "window-convert-thumbnails.png", d.screenshot());

  // A text document through the real LibreOffice, previewed and saved into the Downloads folder.
  d.click("#op-office");
  d.pick_file("#pdf-file-input", minutes);
  ASSERT_TRUE(d.wait_for("const b = document.querySelector('#convert-run'); return !!b && !b.disabled", 30s));
  d.click("#convert-run");
  ASSERT_TRUE(
      d.wait_for("return document.querySelectorAll('[data-thumbs=\"Result\"] canvas').length === 1 || "
                 "!!document.querySelector('#pdf-error')",
                 240s))
      << agent_log();
  ASSERT_EQ(d.script("const e = document.querySelector('#pdf-error'); return e ? e.innerText : null"), J())
      << agent_log();
  d.click("#pdf-save");
  const fs::path saved_pdf = home / "Downloads/Minutes.pdf";
  ASSERT_TRUE(
      d.wait_for("const s = document.querySelector('#pdf-saved'); return !!s && s.innerText.includes("
                 "arguments[0])",
                 30s, J::array({saved_pdf.string()})))
      << json::dump(d.script("return document.body.innerText"));
  EXPECT_NE(pdftotext(saved_pdf).find("The ferry timetable was approved."), std::string::npos) << pdftotext(saved_pdf);
  d.script("document.querySelector('#pdf-result').scrollIntoView(); return null");
  write_file(shots / "window-convert-saved.png", d.screenshot());

  // Optimize: OCR of the scan with the shipped English data, saved as a searchable PDF.
  d.click("#tool-back");
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#tool-optimize')", 30s));
  d.click("#tool-optimize");
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#op-ocr')", 30s)) << agent_log();
  d.click("#op-ocr");
  d.pick_file("#pdf-file-input", scan);
  ASSERT_TRUE(d.wait_for("return document.querySelectorAll('[data-thumbs=\"Document\"] canvas').length === 1", 60s));
  d.click("#optimize-run");
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#pdf-result-note, #pdf-error')", 240s)) << agent_log();
  EXPECT_EQ(d.script("const e = document.querySelector('#pdf-error'); return e ? e.innerText : null"), J());
  const J note = d.script("return document.querySelector('#pdf-result-note').innerText");
  EXPECT_TRUE(note.is_string() && note.get<std::string>().find("Harbour") != std::string::npos) << json::dump(note);
  d.script("document.querySelector('#pdf-result').scrollIntoView(); return null");
  write_file(shots / "window-optimize-ocr.png", d.screenshot());
  d.click("#pdf-save");
  const fs::path searchable = home / "Downloads/scan-searchable.pdf";
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#pdf-saved')", 30s));
  EXPECT_NE(pdftotext(searchable).find("Harbour"), std::string::npos) << pdftotext(searchable);

  // Nothing reached the network: the proxy saw no request (WebKit keeps no resource timing for the kiv:// loads,
  // so the proxy is where a request to another origin shows)...
  EXPECT_EQ(proxy.lines(), std::vector<std::string>{});
  // ...though it does see one that the page makes to another origin.
  d.script("fetch('https://assets.example.net/probe.js').catch(() => {}); return null");
  EXPECT_TRUE(wait_until([&] { return !proxy.lines().empty(); }, 60s));
  EXPECT_EQ(proxy.lines(), std::vector<std::string>{"CONNECT assets.example.net:443 HTTP/1.1"});
}

}  // namespace
}  // namespace kiv::test
