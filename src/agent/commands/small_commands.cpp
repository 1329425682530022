#include "agent/commands/small_commands.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "app_log/app_log.hpp"
#include "common/env.hpp"
#include "common/os.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "firewall/firewall.hpp"
#include "session_crypto/session_keys.hpp"

namespace kiv::agent {

namespace fs = std::filesystem;

namespace {

// An empty HOME counts as unset, so no path is ever built on an empty base.
std::optional<fs::path> home_dir() {
  auto h = env::get("HOME");
  if (h && !h->empty()) return fs::path(*h);
  return std::nullopt;
}

// The comparison is exact and the list is lower case, so the caller must lower the extension
// first.
bool allowed_extension(const std::string& ext) {
  static const char* kAllowed[] = {"md", "pdf", "csv", "jpg", "png", "zip", "txt", "docx", "xlsx", "pptx"};
  for (const char* a : kAllowed)
    if (ext == a) return true;
  return false;
}

// Plain ASCII only: a slash is refused, which keeps the name inside the download folder, and so is
// every byte of a multi-byte UTF-8 character.
bool allowed_name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
         c == '_' || c == '-' || c == '(' || c == ')';
}

std::string os_error(int err) { return fmt::format("{} (os error {})", os::errno_text(err), err); }

bool path_taken(const fs::path& p) {
  struct stat st;
  // lstat: a link, even a dangling one, holds the name.
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Reads user-dirs.dirs line by line and returns the first usable entry; a malformed one is skipped
// and the search goes on. A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
Result<fs::path> xdg_download_dir() {
  std::optional<fs::path> config;
  if (auto x = env::get("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute())
    config = fs::path(*x);
  else if (auto h = home_dir())
    config = *h / ".config";
  if (!config) return Error("unknown path");
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    auto t = std::string(text::trim(line));
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (t.rfind(key, 0) != 0) continue;
    std::string v = t.substr(key.size());
    // The length test comes first because a lone quote is both front and back, and size minus 2
    // would then wrap around.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    fs::path p;
    if (v.rfind("$HOME", 0) == 0) {
      auto h = home_dir();
      if (!h) continue;
      std::string rest = v.substr(5);
      // Accepts "$HOME/Documents" but not "$HOMEX/Documents", where the variable would have
      // another name.
      if (!rest.empty() && rest.front() != '/') continue;
      // relative_path drops the leading slash. Joining "/home/u" with "/Documents" directly would
      // give "/Documents", since an absolute right side replaces the left.
      p = *h / fs::path(rest).relative_path();
    } else if (!v.empty() && v.front() == '/') {
      p = v;
    } else {
      continue;
    }
    // "$HOME/" alone means the download folder is unset.
    if (auto h = home_dir(); h && p.lexically_normal() == h->lexically_normal()) continue;
    return p;
  }
  return Error("unknown path");
}

// All checks on the name and data run before the disk is touched, and each failure gives the same
// "invalid file" text.
Result<std::string> save_file_to_downloads(std::string_view name, std::string_view base64) {
  const Error invalid("invalid file");
  auto dot = name.rfind('.');
  if (name.empty()) return invalid;
  std::string ext;
  if (dot != std::string_view::npos) {
    ext = std::string(name.substr(dot + 1));
    for (auto& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text::is_valid_utf8(name) ? text::code_points(name) > kMaxSaveNameChars : name.size() > kMaxSaveNameChars)
    return invalid;
  if (dot == std::string_view::npos || !allowed_extension(ext)) return invalid;
  if (name.front() == '.') return invalid;
  for (unsigned char c : name)
    if (!allowed_name_char(c)) return invalid;
  // Checked before decoding to bound the memory used: 400,000,000 Base64 characters decode to at
  // most 300,000,000 bytes.
  if (base64.size() > kMaxSaveBase64Bytes) return invalid;
  auto bytes = session_crypto::base64_decode_strict(text::trim(base64));
  if (!bytes) return invalid;

  auto dir = xdg_download_dir();
  if (!dir) return Error(fmt::format("no Downloads folder: {}", dir.error().text()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Error(fmt::format("cannot create {}: {}", dir->string(), os_error(ec.value())));

  // Split at the last dot, with the extension's case kept: "a.b.PDF" is matched as "pdf", but its
  // first alternative name is "a.b (1).PDF".
  const std::string stem(name.substr(0, dot));
  const std::string ext_as_written(name.substr(dot + 1));
  fs::path target = *dir / std::string(name);
  int fd = -1;
  // The first round tries the plain name, later ones (1), (2) and so on. Losing a race for a name
  // (EEXIST) moves on to the next number; any other open error ends the save.
  for (unsigned n = 1;; ++n) {
    if (!path_taken(target)) {
      // Exclusive creation: a file or link that appeared since the check is never replaced or followed.
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) break;
      if (errno != EEXIST) return Error(fmt::format("cannot save: {}", os_error(errno)));
    }
    target = *dir / fmt::format("{} ({}).{}", stem, n, ext_as_written);
  }
  if (int err = os::write_all(fd, *bytes)) {
    ::close(fd);
    ::unlink(target.c_str());
    return Error(fmt::format("cannot save: {}", os_error(err)));
  }
  // close can still report a delayed write error, so a failure here also counts as a failed save.
  if (::close(fd) != 0) {
    // Kept before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(target.c_str());
    return Error(fmt::format("cannot save: {}", os_error(err)));
  }
  // The folder may hold bytes that are not UTF-8: the reply replaces them.
  gchar* valid = g_utf8_make_valid(target.c_str(), -1);
  std::string out(valid);
  g_free(valid);
  return out;
}

Result<void> start_detached(const std::string& program, const std::string& arg) {
  // The opener is looked up in PATH and shares our standard streams.
  os::SpawnOptions options;
  options.stdin_fd = options.stdout_fd = options.stderr_fd = os::SpawnOptions::kInherit;
  options.search_path = true;
  pid_t pid = -1;
  if (int rc = os::spawn({program, arg}, options, pid)) return Error(os_error(rc));
  // The main loop reaps it; nobody waits for it.
  g_child_watch_add(
      pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  return ok();
}

Result<void> open_external(std::string_view url) {
  // A browser's parser: what a browser opens opens here, in the form it would request. The serialised URL holds
  // no blank or control character, so xdg-open gets one plain word.
  auto parsed = url::parse(url);
  if (!parsed) return Error("invalid link");
  // The scheme is tested on the parsed URL, and the same parsed URL is serialised for xdg-open, so
  // what was checked is what gets opened.
  if (parsed->scheme != "https") return Error("only https links can be opened");
  auto r = start_detached("xdg-open", parsed->href());
  if (!r) return Error(fmt::format("cannot open the browser: {}", r.error().text()));
  return ok();
}

Result<void> open_log_folder() {
  auto dir = log::log_directory();
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto r = start_detached("xdg-open", dir.string());
  if (!r) return Error(fmt::format("Could not open {}: {}", dir.string(), r.error().text()));
  return ok();
}

// The check runs on the blocking pool to keep the runtime's threads free. An exception becomes the
// status "unknown", so the UI gets a status text rather than an error.
runtime::Task<CommandResult> firewall_status_ipc(shell::Invocation&) {
  firewall::FirewallStatus s = firewall::FirewallStatus::unknown;
  try {
    auto job = runtime::run_blocking([] { return firewall::check_firewall(); });
    s = co_await std::move(job);
  } catch (...) {
    s = firewall::FirewallStatus::unknown;
  }
  co_return shell::Body::json(json::Json(std::string(firewall::to_text(s))));
}

runtime::Task<CommandResult> request_elevation_restart_ipc(shell::Invocation&) {
  co_return Error("UAC elevation is only applicable on Windows");
}

CommandResult open_log_folder_ipc(shell::Invocation&) {
  auto r = open_log_folder();
  if (!r) return r.error();
  return shell::Body::null();
}

namespace {

struct UrlArgs {
  std::string url;
  static constexpr auto fields() { return std::tuple{arg("url", &UrlArgs::url)}; }
};

struct MessageArgs {
  std::string message;
  static constexpr auto fields() { return std::tuple{arg("message", &MessageArgs::message)}; }
};

}  // namespace

CommandResult open_external_ipc(shell::Invocation& inv) {
  auto a = read_args<UrlArgs>(inv);
  if (!a) return a.error();
  auto r = open_external(a->url);
  if (!r) return r.error();
  return shell::Body::null();
}

CommandResult save_to_downloads_ipc(shell::Invocation& inv) {
  auto a = read_args<SaveToDownloadsArgs>(inv);
  if (!a) return a.error();
  auto r = save_file_to_downloads(a->name, a->base64);
  if (!r) return r.error();
  return shell::Body::json(json::Json(*r));
}

// Answers null so that the name stays a known command; without its table row the shell would reply
// that it was not found.
CommandResult fix_firewall_ipc(shell::Invocation&) { return shell::Body::null(); }

CommandResult dev_e2e_config_ipc(shell::Invocation&) { return shell::Body::null(); }

CommandResult dev_log_ipc(shell::Invocation& inv) {
  if (auto a = read_args<MessageArgs>(inv); !a) return a.error();
  // The message and the calling window are read and dropped: nothing is logged.
  (void)inv.window_label();
  return shell::Body::null();
}

}  // namespace kiv::agent
