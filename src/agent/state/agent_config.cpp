#include "agent/state/agent_config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/env.hpp"
#include "common/os.hpp"
#include "common/replace_file.hpp"
#include "common/sha256.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace kiv::agent {

namespace fs = std::filesystem;

fs::path agent_config_path() {
  return env::folder_from({"APPDATA", "XDG_CONFIG_HOME"}, {".config"}) / "KivZuvu" / "agent-config.json";
}

Result<std::string> agent_config_text(const PersistedAgentConfig& c) {
  auto opt = [](const std::optional<std::string>& v) -> json::OJson {
    return v ? json::OJson(*v) : json::OJson(nullptr);
  };
  json::OJson j = json::OJson::object();
  j["backend_url"] = c.backend_url;
  j["organization_slug"] = c.organization_slug;
  j["hardware_fingerprint"] = c.hardware_fingerprint;
  j["kiv_id"] = opt(c.kiv_id);
  j["device_id"] = opt(c.device_id);
  j["device_token"] = opt(c.device_token);
  // The serialiser reports a string it cannot encode by throwing; caught here, it becomes an
  // ordinary error result.
  try {
    return j.dump(2);
  } catch (const json::OJson::exception& e) {
    return Error(e.what());
  }
}

// Stops at the first bad field and returns its error. The values are copied into the record only
// after all six have been read, so no half-filled configuration gets out. The three opt_string
// fields are those agent_config_text may write as null.
Result<PersistedAgentConfig> parse_agent_config(std::string_view text) {
  if (!text::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  auto f = json::Fields::of(*parsed, 6, /*allow_array=*/false);
  if (!f) return f.error();
  PersistedAgentConfig c;
  auto url = f->string(0, "backend_url");
  if (!url) return url.error();
  auto slug = f->string(0, "organization_slug");
  if (!slug) return slug.error();
  auto fp = f->string(0, "hardware_fingerprint");
  if (!fp) return fp.error();
  auto kiv_id = f->opt_string(0, "kiv_id");
  if (!kiv_id) return kiv_id.error();
  auto device_id = f->opt_string(0, "device_id");
  if (!device_id) return device_id.error();
  auto token = f->opt_string(0, "device_token");
  if (!token) return token.error();
  c.backend_url = *url;
  c.organization_slug = *slug;
  c.hardware_fingerprint = *fp;
  c.kiv_id = *kiv_id;
  c.device_id = *device_id;
  c.device_token = *token;
  return c;
}

namespace {
Error os_error(int err) { return Error(os::errno_text(err)); }
}  // namespace

Result<void> save_agent_config(const PersistedAgentConfig& config) {
  auto text = agent_config_text(config);
  if (!text) return text.error();
  auto path = agent_config_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error(ec.message());
  // Replaced whole, so that the registration survives a crash in the middle of a save.
  if (int err = os::replace_file(path, *text)) return os_error(err);
  return {};
}

namespace {
std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h;
  for (char c : host) h.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    std::string inner = h.substr(1, h.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  return false;
}

std::string normalize_backend_url(std::string_view text, std::string_view fallback) {
  // Trimming and slash removal repeat until neither changes anything: "a/ /" loses its "/" only to end in a blank,
  // and a result that the next load would shorten again would not be normalised.
  std::string t(text);
  for (;;) {
    std::string next = strip_trailing_slashes(text::trim(t));
    if (next == t) break;
    t = std::move(next);
  }
  if (t.empty()) return strip_trailing_slashes(fallback);
  // A control character is refused rather than dropped or encoded: the HTTP client stops reading at a NUL, so the
  // host it would contact is not the one decided on here.
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7F) return strip_trailing_slashes(fallback);
  auto starts_ci = [&](std::string_view prefix) {
    if (t.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(t[i])) != prefix[i]) return false;
    return true;
  };
  std::optional<url::Url> u;
  if (starts_ci("https://") || starts_ci("http://")) {
    u = url::parse(t);
  } else {
    // Plain HTTP only for a loopback host, decided on the host the URL parser reads.
    u = url::parse("http://" + t);
    if (u && !(u->host && is_loopback_host(*u->host))) u = url::parse("https://" + t);
  }
  if (!u || !u->host) return strip_trailing_slashes(fallback);
  // The parser's serialisation is what is kept: written so, every reader sees the same host (a backslash, say,
  // ends the host for a browser but not for libcurl until it is written as "/").
  return strip_trailing_slashes(u->href());
}

namespace {
std::optional<std::string> read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = ss.str();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The configuration as "key.bin" is read: a link in its place is not followed, and nothing but a plain file is
// waited on or read (a FIFO there would hold the start for ever). Anything else counts as unreadable.
std::optional<std::string> read_config_file(const fs::path& p) {
  os::Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string s;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}
}  // namespace

std::string read_hostname() { return read_hostname_from("/etc/hostname"); }

std::string os_version_text() { return fmt::format("{} ({})", "linux", "x86_64"); }

// The environment wins over the file, and the fixed name at the end means callers always get a
// value.
std::string read_hostname_from(const fs::path& hostname_file) {
  if (auto v = env::get_utf8("COMPUTERNAME")) return *v;
  if (auto v = env::get_utf8("HOSTNAME")) return *v;
  if (auto v = read_text_file(hostname_file)) return std::string(text::trim(*v));
  return "KIV-WORKSTATION";
}

std::string compute_hardware_fingerprint() {
  return compute_hardware_fingerprint_from("/etc/hostname", "/etc/machine-id");
}

std::string compute_hardware_fingerprint_from(const fs::path& hostname_file, const fs::path& machine_id_file) {
  std::string input = read_hostname_from(hostname_file);
  input += "linux";
  input += "x86_64";
  if (auto id = read_text_file(machine_id_file)) {
    input += text::trim(*id);
  } else {
    if (auto cn = env::get_utf8("COMPUTERNAME")) {
      input += *cn;
      if (auto pi = env::get_utf8("PROCESSOR_IDENTIFIER")) input += *pi;
    }
    unsigned char uuid[16];
    if (RAND_bytes(uuid, sizeof uuid) != 1) {
      // Without a working random source fall back on the clock; the value is stored once made.
      auto t = std::chrono::steady_clock::now().time_since_epoch().count();
      std::memcpy(uuid, &t, sizeof t);
      std::memcpy(uuid + 8, &t, sizeof t);
    }
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
    input.append(reinterpret_cast<const char*>(uuid), sizeof uuid);
  }
  return sha256::hex(input);
}

namespace {
PersistedAgentConfig new_config(const std::string& url, const std::string& slug) {
  PersistedAgentConfig c;
  // Stored normalised, as the repairs of a loaded file would: a bare host must not break the first run.
  c.backend_url = normalize_backend_url(url, url);
  c.organization_slug = slug;
  c.hardware_fingerprint = compute_hardware_fingerprint();
  return c;
}
}  // namespace

PersistedAgentConfig load_agent_config(const std::string& current_url, const std::string& current_slug) {
  auto path = agent_config_path();
  std::error_code ec;
  bool present = fs::exists(fs::symlink_status(path, ec));
  std::optional<PersistedAgentConfig> stored;
  if (present) {
    if (auto text = read_config_file(path)) {
      if (auto parsed = parse_agent_config(*text)) stored = std::move(parsed).value();
    }
  }
  if (!stored) {
    if (present) {
      // Keep what could not be read rather than lose a registration silently.
      fs::rename(path, fs::path(path.string() + ".bad"), ec);
    }
    auto c = new_config(current_url, current_slug);
    (void)save_agent_config(c);
    return c;
  }
  PersistedAgentConfig c = std::move(*stored);
  bool changed = false;
  if (c.hardware_fingerprint.size() < 16) {
    c.hardware_fingerprint = compute_hardware_fingerprint();
    changed = true;
  }
  auto normalized = normalize_backend_url(c.backend_url, current_url);
  if (normalized != c.backend_url) {
    c.backend_url = normalized;
    changed = true;
  }
  if (c.backend_url == kLocalDevBackendUrl && current_url != kLocalDevBackendUrl) {
    c.backend_url = current_url;
    c.kiv_id.reset();
    c.device_id.reset();
    c.device_token.reset();
    changed = true;
  }
  if (changed) (void)save_agent_config(c);
  return c;
}

}  // namespace kiv::agent
