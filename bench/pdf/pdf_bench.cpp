// Convert and Optimize on 50-page documents, through the program's commands and by hand. Ours: the command
// called by a page through the real bridge of the shell's test host (Base64 of the document in the JSON
// arguments, the PDF back as a JSON string), timed in the page. By hand: the same program with the same
// arguments, spawned directly on the same input in a fresh work folder, timed around its run. The documents are
// made here by LibreOffice: a 50-page text, without and with one photo-like picture per page, as .docx and .odt,
// and its PDF.
// Memory: the largest peak of one tool process (the host samples the high-water marks of its non-WebKit
// descendants during the call, LibreOffice's own children among them), plus the host's growth over the call (its
// peak, reset before the call, less its size before), and the page's growth likewise; by hand, the tool's peak
// sampled the same way.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "pdf_tools/conversions.hpp"
#include "pdf_tools/tool_runner.hpp"
#include "shell_harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace test = kiv::test;
namespace pdf = kiv::pdf_tools;
using J = kiv::json::Json;

constexpr int kPages = 50;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "pdf_bench: %s\n", why.c_str());
  std::exit(1);
}

void must_run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  auto r = test::run_process(argv, {}, cwd, std::chrono::seconds(600));
  if (r.exit_code != 0) die(argv[0] + " failed: " + r.err);
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}

struct Fixtures {
  fs::path docx, odt, pdf;
};

// The pictures, one per page and each different: smooth colour fields with fine grain, as in a photograph, so
// that the compression levels have something to work on. Drawn here as raw RGB, made PNG by Ghostscript.
std::vector<std::string> pictures_png(const fs::path& dir) {
  constexpr int kW = 500, kH = 300;
  std::string ps = "%!PS\n";
  std::uint32_t seed = 12345;
  for (int n = 1; n <= kPages; ++n) {
    std::string rgb(static_cast<std::size_t>(kW) * kH * 3, '\0');
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        for (int c = 0; c < 3; ++c) {
          seed = seed * 1664525u + 1013904223u;
          const double wave = std::sin((x * (c + 1) + n * 37) / 61.0) + std::cos((y * (3 - c) + n * 11) / 47.0);
          const int v = static_cast<int>(128 + 60 * wave) + static_cast<int>(seed >> 27) - 16;
          rgb[(static_cast<std::size_t>(y) * kW + x) * 3 + c] = static_cast<char>(std::clamp(v, 0, 255));
        }
      }
    const fs::path raw = dir / ("picture-" + std::to_string(n) + ".rgb");
    test::write_file(raw, rgb);
    ps += "gsave 1000 600 scale " + std::to_string(kW) + " " + std::to_string(kH) + " 8 [" + std::to_string(kW) +
          " 0 0 -" + std::to_string(kH) + " 0 " + std::to_string(kH) + "] (" + raw.string() +
          ") (r) file false 3 colorimage grestore showpage\n";
  }
  const fs::path src = dir / "pictures.ps";
  test::write_file(src, ps);
  must_run({"gs", "-q", "-dSAFER", "--permit-file-read=" + dir.string() + "/", "-dBATCH", "-dNOPAUSE",
            "-sDEVICE=png16m", "-g1000x600", "-r72", "-sOutputFile=" + (dir / "picture-%02d.png").string(),
            src.string()});
  std::vector<std::string> out;
  for (int n = 1; n <= kPages; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "picture-%02d.png", n);
    out.push_back(kiv::base64::encode(test::read_file(dir / name)));
  }
  return out;
}

// The documents in `dir`: 50 pages of text, each page with a picture when `pictures`.
Fixtures make_fixtures(const fs::path& dir, bool pictures) {
  fs::create_directories(dir);
  const auto images = pictures ? pictures_png(dir) : std::vector<std::string>();
  std::string body;
  const std::string words =
      "The harbour board met on the first Monday of the month to review the ferry timetable, the dredging of the "
      "inner basin, the fees for visiting yachts and the repairs to the north quay. ";
  for (int n = 1; n <= kPages; ++n) {
    body += "<text:p text:style-name=\"Heading\">Section " + std::to_string(n) + "</text:p>\n";
    for (int p = 0; p < 3; ++p) body += "<text:p>" + xml_escape(words + words) + "</text:p>\n";
    if (!pictures) continue;
    body += "<text:p><draw:frame draw:name=\"picture" + std::to_string(n) +
            "\" text:anchor-type=\"as-char\" svg:width=\"15cm\" svg:height=\"9cm\"><draw:image>"
            "<office:binary-data>" +
            images[n - 1] + "</office:binary-data></draw:image></draw:frame></text:p>\n";
  }
  const fs::path fodt = dir / "report.fodt";
  test::write_file(fodt,
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                   "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
                   "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                   "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
                   "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
                   "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
                   "office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.text\">\n"
                   "<office:automatic-styles><style:style style:name=\"Heading\" style:family=\"paragraph\">"
                   "<style:paragraph-properties fo:break-before=\"page\"/>"
                   "<style:text-properties fo:font-size=\"20pt\" fo:font-weight=\"bold\"/></style:style>"
                   "</office:automatic-styles>\n<office:body><office:text>\n" +
                       body + "</office:text></office:body></office:document>\n");
  const std::string profile = "-env:UserInstallation=" + *pdf::folder_file_url(dir / "profile");
  for (const char* to : {"docx", "odt"})
    must_run({"soffice", profile, "--headless", "--convert-to", to, "--outdir", dir.string(), fodt.string()});
  must_run({"soffice", profile, "--headless", "--convert-to", "pdf", "--outdir", dir.string(),
            (dir / "report.odt").string()});
  Fixtures f{dir / "report.docx", dir / "report.odt", dir / "report.pdf"};
  auto info = test::run_process({"pdfinfo", f.pdf.string()});
  auto at = info.out.find("\nPages:");
  if (at == std::string::npos || std::atoi(info.out.c_str() + at + 7) != kPages)
    die("the fixture PDF does not have " + std::to_string(kPages) + " pages: " + info.out);
  return f;
}

struct Run {
  double seconds = 0;
  double echo_seconds = 0;  // ours: the same arguments through the bridge and back, no conversion
  long tool_peak_kb = 0;    // the tool and its children
  long host_extra_kb = 0;   // ours: what the program itself grew by during the call
  long page_extra_kb = 0;   // ours: what the page grew by
  long request_bytes = 0, reply_bytes = 0;
  std::size_t output_bytes = 0;
};

std::string exe_name(const std::string& pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/exe", ec).filename().string();
}

long peak_kb_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::vector<std::string> children_of(const std::string& pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(t.path() / "children");
    for (std::string c; in >> c;) out.push_back(c);
  }
  return out;
}

// The largest peak of one process of the tree under `root` while it runs, sampled as the test host samples
// ours (wait4's figure would take in this program's own pages, shared with the child until its exec).
class PeakWatch {
 public:
  explicit PeakWatch(pid_t root) : root_(std::to_string(root)), self_(exe_name("self")) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<std::string> todo{root_};
        while (!todo.empty()) {
          std::string pid = todo.back();
          todo.pop_back();
          if (exe_name(pid) != self_) peak_ = std::max(peak_.load(), peak_kb_of(pid));
          for (auto& c : children_of(pid)) todo.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  long stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::string root_, self_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// By hand: the program with the arguments the command gives it, in a fresh work folder with the same input.
Run run_by_hand(const std::string& command, const std::string& mode_or_name, const fs::path& input) {
  auto work = pdf::create_pdf_temp_dir();
  if (!work) die(work.error().text());
  std::vector<std::string> argv;
  fs::path output;
  if (command == "ghostscript_pdf") {
    fs::copy_file(input, *work / "input.pdf");
    argv.push_back(pdf::find_ghostscript()->string());
    auto args = pdf::ghostscript_args(*work, mode_or_name);
    argv.insert(argv.end(), args->begin(), args->end());
    output = *work / "output.pdf";
  } else {
    const fs::path in = *work / ("input." + pdf::office_extension(mode_or_name));
    fs::copy_file(input, in);
    argv.push_back(pdf::find_soffice()->string());
    auto args = pdf::libreoffice_args(*pdf::folder_file_url(*work / "profile"), *work, in);
    argv.insert(argv.end(), args.begin(), args.end());
    output = *work / "input.pdf";
  }
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) die("cannot start " + argv[0]);
  PeakWatch watch(pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.tool_peak_kb = watch.stop();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed by hand");
  std::error_code ec;
  r.output_bytes = fs::file_size(output, ec);
  pdf::drop_temp_dir(*work);
  return r;
}

std::string query_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

long kb(const J& j, const char* key) { return j.is_object() && j.contains(key) ? j[key].get<long>() : 0; }

// Ours: one host per call, so that the ended-children peak belongs to this call alone.
Run run_ours(const std::string& command, const std::string& mode_or_name, const fs::path& input) {
  std::string page = "pdf-bench.html?command=" + command + "&file=" + query_escape(input.string());
  page += command == "ghostscript_pdf" ? "&mode=" + query_escape(mode_or_name) : "&name=" + query_escape(mode_or_name);
  auto run = test::run_shell_host(page, {}, std::chrono::seconds(900));
  J r = run.report("pdf");
  if (!r.is_object() || r.contains("failed") || !r["isPdf"].get<bool>())
    die("the conversion through the bridge failed: " + kiv::json::dump(r) + "\n" + run.err);
  Run out;
  out.seconds = r["seconds"].get<double>();
  out.echo_seconds = r["echoSeconds"].get<double>();
  const J &before = r["before"], &after = r["after"];
  out.tool_peak_kb = kb(after, "toolPeakKb");
  if (std::getenv("KIV_PDF_BENCH_VERBOSE")) std::fprintf(stderr, "%s\n", kiv::json::dump(r).c_str());
  out.host_extra_kb = std::max(0L, kb(after["self"], "peakKb") - kb(before["self"], "rssKb"));
  if (!before["web"].empty() && !after["web"].empty())
    out.page_extra_kb = std::max(0L, kb(after["web"][0], "peakKb") - kb(before["web"][0], "rssKb"));
  out.request_bytes = r["requestBytes"].get<long>();
  out.reply_bytes = r["replyBytes"].get<long>();
  out.output_bytes = static_cast<std::size_t>(out.reply_bytes - 2) / 4 * 3;
  return out;
}

// The command's worker called in this process, without the bridge: where ours spends its time apart from it.
double run_worker(const std::string& command, const std::string& mode_or_name, const fs::path& input) {
  std::string data = kiv::base64::encode(test::read_file(input));
  auto start = std::chrono::steady_clock::now();
  auto r = command == "ghostscript_pdf" ? pdf::run_ghostscript_worker({std::move(data), mode_or_name})
                                        : pdf::run_libreoffice_worker({mode_or_name, std::move(data)});
  if (!r) die("the worker failed: " + r.error().text());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  ::setenv("KIV_SHELL_TEST_HOST", KIV_SHELL_TEST_HOST_PATH, 0);
  if (!pdf::find_ghostscript() || !pdf::find_soffice()) die("Ghostscript and LibreOffice are needed");
  const int rounds = std::getenv("KIV_BENCH_ROUNDS") ? std::atoi(std::getenv("KIV_BENCH_ROUNDS")) : 3;
  test::TempDir dir;
  std::printf("making the %d-page documents with LibreOffice...\n", kPages);
  std::fflush(stdout);
  struct Case {
    std::string label, command, arg;
    fs::path input;
  };
  std::vector<Case> cases;
  for (bool pictures : {false, true}) {
    const std::string kind = pictures ? "pictures" : "text";
    const Fixtures f = make_fixtures(dir / kind, pictures);
    std::printf("%-8s report.docx %ju B, report.odt %ju B, report.pdf %ju B (%d pages)\n", kind.c_str(),
                static_cast<std::uintmax_t>(fs::file_size(f.docx)), static_cast<std::uintmax_t>(fs::file_size(f.odt)),
                static_cast<std::uintmax_t>(fs::file_size(f.pdf)), kPages);
    cases.push_back({kind + ": convert .docx", "office_to_pdf", "report.docx", f.docx});
    if (!pictures) cases.push_back({kind + ": convert .odt", "office_to_pdf", "report.odt", f.odt});
    for (const char* m : {"compress-low", "compress-recommended", "compress-extreme", "pdfa", "repair"})
      cases.push_back({kind + ": optimize " + m, "ghostscript_pdf", m, f.pdf});
  }
  std::printf("\n");

  std::printf(
      "%d rounds, ours and by hand in turn; medians. Memory in MB: ours = tool + program growth "
      "(page growth apart), by hand = tool.\n",
      rounds);
  std::printf("%-39s %8s %8s %8s %8s %6s | %7s %7s %6s %6s %6s | %9s %9s %9s\n", "case", "ours s", "echo s", "worker s",
              "hand s", "ratio", "tool", "+prog", "page", "hand", "ratio", "to native", "to page", "PDF");
  bool goal = true;
  int measured = 0;
  // KIV_PDF_BENCH_CASES: only the cases whose label contains this text.
  const char* only = std::getenv("KIV_PDF_BENCH_CASES");
  for (const auto& c : cases) {
    if (only && c.label.find(only) == std::string::npos) continue;
    std::vector<double> os, es, ws, hs, otool, oprog, opage, htool;
    Run last{};
    for (int i = 0; i < rounds; ++i) {
      Run o = run_ours(c.command, c.arg, c.input);
      Run h = run_by_hand(c.command, c.arg, c.input);
      ws.push_back(run_worker(c.command, c.arg, c.input));
      os.push_back(o.seconds), hs.push_back(h.seconds), es.push_back(o.echo_seconds);
      otool.push_back(o.tool_peak_kb / 1024.0), oprog.push_back(o.host_extra_kb / 1024.0);
      opage.push_back(o.page_extra_kb / 1024.0), htool.push_back(h.tool_peak_kb / 1024.0);
      last = o;
    }
    const double t = median(os) / median(hs);
    const double m = (median(otool) + median(oprog)) / median(htool);
    goal = goal && t <= 1.2 && m <= 1.2;
    ++measured;
    std::printf("%-39s %8.2f %8.2f %8.2f %8.2f %5.2fx | %7.1f %7.1f %6.1f %6.1f %5.2fx | %9ld %9ld %9zu\n",
                c.label.c_str(), median(os), median(es), median(ws), median(hs), t, median(otool), median(oprog),
                median(opage), median(htool), m, last.request_bytes, last.reply_bytes, last.output_bytes);
    std::fflush(stdout);
  }
  std::printf(
      "\necho = the same arguments through the bridge and back with no conversion; worker = the command's "
      "worker called in-process (no bridge); ratio = ours / by hand\n");
  std::printf("bytes through the bridge per conversion: to native = the JSON arguments, to page = the JSON reply\n");
  std::printf("goal (time and memory within 1.2x of the tool by hand): %s\n", measured == 0 ? "no case measured"
                                                                              : goal        ? "met"
                                                                                            : "NOT met");
  return 0;
}
