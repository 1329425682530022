#include "whatsapp/wa_protocol.hpp"

#include <cstdint>
#include <system_error>
#include <vector>

#include "app_log/app_log.hpp"
#include "common/strict_json.hpp"

namespace kiv::whatsapp {

namespace {

// A forgiving reader of one JSON text: it follows the structure (strings with their escapes, nesting, the
// members of the top-level object) without judging numbers or literals. It must find the top-level "method"
// of every text a JavaScript parser reads as an object, including lone surrogate escapes and numbers out of
// the double range, which stricter parsers refuse.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::optional<std::string> method_of_object() {
    ws();
    if (!eat('{')) return std::nullopt;
    std::optional<std::string> method;
    ws();
    if (eat('}')) return finish(method);
    for (;;) {
      ws();
      auto key = string();
      if (!key) return std::nullopt;
      ws();
      if (!eat(':')) return std::nullopt;
      ws();
      if (peek() == '"') {
        auto v = string();
        if (!v) return std::nullopt;
        if (*key == "method") method = std::move(*v);
      } else {
        if (!skip_value()) return std::nullopt;
        if (*key == "method") method.reset();
      }
      ws();
      if (eat(',')) continue;
      if (eat('}')) return finish(method);
      return std::nullopt;
    }
  }

 private:
  std::optional<std::string> finish(std::optional<std::string>& method) {
    ws();
    if (i_ != s_.size()) return std::nullopt;
    return std::move(method);
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  std::optional<std::uint32_t> u4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s_[i_ + k]);
      if (h < 0) return std::nullopt;
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    i_ += 4;
    return v;
  }
  // A string starting at '"', decoded; lone surrogates become U+FFFD.
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = u4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            std::size_t save = i_;
            i_ += 2;
            auto lo = u4();
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
              put_utf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00));
              break;
            }
            i_ = save;
          }
          put_utf8(out, (*cp >= 0xD800 && *cp <= 0xDFFF) ? 0xFFFD : *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // Any value but a string at the top of a member: nested values by their brackets (without recursion, so a
  // deep nesting cannot exhaust the stack), scalars up to the next delimiter.
  bool skip_value() {
    if (peek() == '{' || peek() == '[') {
      std::vector<char> open;
      while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') {
          open.push_back(c == '{' ? '}' : ']');
        } else if (c == '}' || c == ']') {
          if (open.empty() || open.back() != c) return false;
          open.pop_back();
          if (open.empty()) return true;
        }
      }
      return false;
    }
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ' ' && s_[i_] != '\t' && s_[i_] != '\n' &&
           s_[i_] != '\r')
      ++i_;
    return i_ > start;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> top_level_method(std::string_view text) { return Scanner(text).method_of_object(); }

bool wa_line_refused(std::string_view line) {
  if (line.size() > kMaxLineBytes) return true;
  if (line.find('\n') != std::string_view::npos) return true;
  auto reserved = [](std::string_view text) {
    auto method = top_level_method(text);
    return method && method->size() >= 4 && method->compare(0, 4, "kiv.") == 0;
  };
  if (reserved(line)) return true;
  // A host reading with Node's readline also ends a line at a lone "\r", so every piece a "\r" can split off
  // would reach it as a line of its own.
  std::string_view rest = line;
  for (std::size_t cr; (cr = rest.find('\r')) != std::string_view::npos; rest.remove_prefix(cr + 1)) {
    if (reserved(rest.substr(0, cr))) return true;
  }
  return rest.size() != line.size() && reserved(rest);
}

bool wa_save_name_allowed(std::string_view name) { return ends_with(name, ".xlsx") || ends_with(name, ".csv"); }

void handle_wa_host_output_line(WaApp& app, std::string_view line) {
  if (line.starts_with(kQueryPrefix)) {
    const std::string_view rest = line.substr(kQueryPrefix.size());
    // The shared reader, so a query nesting too deep is refused while it is read; the last of a repeated key
    // counts, as it always has for these lines.
    auto parsed = json::parse(rest, json::Duplicates::keep_last);
    if (!parsed) return;
    const json::Json& v = *parsed;
    if (v.is_object()) {
      auto type = v.find("type");
      if (type != v.end() && type->is_string() && type->get_ref<const std::string&>() == "isp") {
        std::optional<std::string> account;
        auto a = v.find("account");
        if (a != v.end() && a->is_string()) account = a->get<std::string>();
        app.report_isp_link(std::move(account));
      }
    }
    return;
  }
  if (line.starts_with(kPushPrefix)) {
    app.emit_wa_msg(std::string(line.substr(kPushPrefix.size())));
    return;
  }
  log::info(kHostTarget, "{}", line);
}

void read_wa_host_stdout(WaAppPtr app, WaHostPtr host, std::uint64_t generation, Fd out) {
  const LinesEnd end =
      for_each_line(std::move(out), [&](std::string_view line) { handle_wa_host_output_line(*app, line); });
  // Unread, the host would run on with nothing it says reaching the UI and no end to report; ended, it is
  // reported and started afresh.
  if (end == LinesEnd::invalid_utf8)
    end_wa_host(*host, generation, "WhatsApp host wrote a line that is not valid UTF-8");
}

Result<bool> wa_start(const WaHostPtr& host, const WaAppPtr& app) {
  bool was_running;
  {
    std::lock_guard lk(host->mutex);
    was_running = static_cast<bool>(host->stdin_fd);
  }
  if (auto r = start_wa_host(host, app); !r) return r.error();
  return !was_running;
}

Result<void> wa_send(const WaHostPtr& host, const WaAppPtr& app, std::string_view line) {
  if (wa_line_refused(line)) return Error(std::string(kInvalidMessage));
  if (auto r = start_wa_host(host, app); !r) return r.error();
  return send_wa_host_line(*host, line);
}

void wa_autostart(const WaHostPtr& host, const WaAppPtr& app) {
  auto dir = wa_data_dir(*app);
  if (!dir) return;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*dir / "vault.bin", ec))) return;
  if (auto r = start_wa_host(host, app); !r) log::warn(kTarget, "WhatsApp autostart failed: {}", r.error().text());
}

}  // namespace kiv::whatsapp
