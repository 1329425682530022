#include "pdf_tools/tool_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/base64.hpp"
#include "common/os.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"

namespace kiv::pdf_tools {

namespace {

using Clock = std::chrono::steady_clock;
using os::errno_text;
using os::Fd;

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> find_with_fallback(std::initializer_list<std::string_view> names, const char* fixed) {
  if (auto p = find_in_path(names)) return p;
  if (regular_file_at(fixed)) return fs::path(fixed);
  return std::nullopt;
}

// The error output read so far: everything up to kStderrTailBytes, then only the newest bytes.
class StderrTail {
 public:
  void add(const char* p, std::size_t n) {
    buf_.append(p, n);
    if (buf_.size() > 2 * kStderrTailBytes) {
      buf_.erase(0, buf_.size() - kStderrTailBytes);
      truncated_ = true;
    }
  }
  // Reads what is there without blocking; false once the pipe is at its end or failed.
  bool drain(int fd) {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        add(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  }
  std::string detail() const {
    std::string_view v = buf_;
    if (truncated_ && v.size() > kStderrTailBytes) v.remove_prefix(v.size() - kStderrTailBytes);
    return stderr_detail(v, truncated_);
  }
  ToolStderr take() {
    if (truncated_ && buf_.size() > kStderrTailBytes) buf_.erase(0, buf_.size() - kStderrTailBytes);
    return {std::move(buf_), truncated_};
  }

 private:
  std::string buf_;
  bool truncated_ = false;
};

}  // namespace

std::optional<fs::path> find_in_path(std::initializer_list<std::string_view> names) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      for (auto name : names) {
        fs::path candidate = fs::path(entry) / name;
        if (regular_file_at(candidate)) return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> find_chromium_browser() {
  return find_with_fallback(
      {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "microsoft-edge", "brave-browser"},
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
}

std::optional<fs::path> find_soffice() {
  return find_with_fallback({"soffice", "libreoffice"}, "/Applications/LibreOffice.app/Contents/MacOS/soffice");
}

std::optional<fs::path> find_ghostscript() { return find_in_path({"gs"}); }

std::string pdf_capabilities_json() {
  const bool office = find_soffice().has_value();
  const bool gs = find_ghostscript().has_value();
  const bool browser = find_chromium_browser().has_value();
  auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format(R"({{"libreOffice":{},"ghostscript":{},"browser":{}}})", b(office), b(gs), b(browser));
}

fs::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return fs::path(t ? t : "/tmp");
}

namespace {

Result<std::string> random_name_bytes() {
  std::string raw(8, '\0');
  std::size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errno_text(errno));
    got += static_cast<std::size_t>(n);
  }
  return raw;
}

}  // namespace

Result<fs::path> create_pdf_temp_dir() { return create_pdf_temp_dir_in(temp_root(), random_name_bytes); }

Result<fs::path> create_pdf_temp_dir_in(const fs::path& root, const std::function<Result<std::string>()>& draw) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return make_error("cannot create a temp folder: {}", ec.message());
  // A name that exists already may be someone else's folder (or a link planted there): draw another.
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto raw = draw();
    if (!raw) return raw.error();
    fs::path dir = root / ("kiv-pdf-" + text::hex_lower(*raw));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return make_error("cannot create a temp folder: {}", errno_text(errno));
  }
  return make_error("cannot create a temp folder: {}", errno_text(EEXIST));
}

void drop_temp_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string stderr_detail(std::string_view err, bool truncated) {
  if (truncated) {
    // The tail starts somewhere inside a line: that partial line is dropped, or, for one endless line, only
    // the bytes in the middle of a character are.
    auto nl = err.find('\n');
    if (nl != std::string_view::npos && nl + 1 < err.size()) {
      err.remove_prefix(nl + 1);
    } else {
      while (!err.empty() && (static_cast<unsigned char>(err.front()) & 0xC0) == 0x80) err.remove_prefix(1);
    }
  }
  if (!text::is_valid_utf8(err)) return "";
  std::vector<std::string_view> lines;
  while (!err.empty()) {
    auto nl = err.find('\n');
    std::string_view line = err.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    err.remove_prefix(nl + 1);
  }
  std::string joined;
  const std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += ' ';
    joined += lines[i];
  }
  return joined.empty() ? "" : ": " + joined;
}

Result<void> run_tool_with_timeout(const ToolCommand& cmd, std::chrono::seconds limit, std::string_view label,
                                   ToolStderr* err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error("cannot start {}: {}", label, errno_text(errno));
  Fd err_read(fds[0]), err_write(fds[1]);
  ::fcntl(err_read.get(), F_SETFL, ::fcntl(err_read.get(), F_GETFL) | O_NONBLOCK);

  std::vector<std::string> argv;
  argv.reserve(cmd.args.size() + 1);
  argv.push_back(cmd.program.string());
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  os::SpawnOptions options;
  options.stderr_fd = err_write.get();
  // A group of its own, so that the tool and every child it starts can be killed together.
  options.own_process_group = true;
  auto started = os::spawn(argv, options);
  if (!started) return make_error("cannot start {}: {}", label, started.error().text());
  const pid_t pid = *started;
  err_write.reset();

  // Kills what is left of the group while the tool itself is still an unreaped zombie (or running), so the
  // group's id cannot belong to anybody else yet; then collects the tool.
  auto kill_group_and_reap = [pid] {
    ::kill(-pid, SIGKILL);
    int st = -1;  // not a normal exit, should the wait fail
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return st;
  };

  StderrTail tail;
  bool pipe_open = true;
  const auto deadline = Clock::now() + limit;
  auto next_check = Clock::now();
  for (;;) {
    auto now = Clock::now();
    if (now >= next_check) {
      siginfo_t info{};
      // WNOWAIT: the tool stays a zombie until its group has been killed.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return Error(errno_text(errno));
      }
      if (info.si_pid == pid) break;
      if (now >= deadline) {
        kill_group_and_reap();
        return make_error("{} took too long and was stopped", label);
      }
      next_check += std::chrono::milliseconds(100);
      if (next_check < now) next_check = now + std::chrono::milliseconds(100);
      continue;
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now).count() + 1;
    // The error output is read while the tool runs: a tool that writes more than a pipe holds would otherwise
    // block on it and look as if it never ended.
    pollfd p{err_read.get(), POLLIN, 0};
    int n = ::poll(&p, pipe_open ? 1 : 0, static_cast<int>(wait_ms));
    if (n > 0 && pipe_open) pipe_open = tail.drain(err_read.get());
  }

  int st = kill_group_and_reap();
  // The group is gone now; what it wrote before is still in the pipe.
  if (pipe_open) tail.drain(err_read.get());
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
    if (err) *err = tail.take();
    return {};
  }
  return make_error("{} could not process this file{}", label, tail.detail());
}

Result<std::string> decode_base64_input(std::string_view text) {
  if (text.size() > kMaxInputBase64Bytes) return Error("the file is too large");
  auto bytes = base64::decode_strict(text::trim(text));
  if (!bytes) return Error("invalid file");
  return std::move(*bytes);
}

Result<std::string> read_pdf_as_base64(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error("no PDF was produced");
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("no PDF was produced");
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  if (data.size() < 8) return Error("no PDF was produced");
  return base64::encode(data);
}

}  // namespace kiv::pdf_tools
