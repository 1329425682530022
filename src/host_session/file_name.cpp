#include "host_session/file_name.hpp"

#include <utility>

namespace kiv::host_session {

namespace {

// Sanitised names stay below every file system's 255-byte limit, with room for " (n)".
constexpr std::size_t kMaxNameBytes = 200;

// Code points that make a name lie about itself or break a terminal: controls and direction overrides.
bool is_hidden_control(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Decodes one UTF-8 sequence at `i`; its length in `len`. A malformed byte gives kInvalid with length 1; so do
// overlong forms, surrogates and values above U+10FFFF, which are not UTF-8 however well they are shaped.
constexpr char32_t kInvalid = 0xFFFFFFFF;
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return kInvalid;
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (cc & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return kInvalid;
  len = n;
  return cp;
}

// Cuts `s` to at most `max` bytes at a character boundary.
std::string cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

std::pair<std::string, std::string> split_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string sanitize_file_name(std::string_view name) {
  std::string_view last;
  bool any = false;
  std::size_t start = 0;
  for (;;) {
    auto slash = name.find('/', start);
    auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!any || last == "..") return kFallbackFileName;
  std::string out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < last.size();) {
    std::size_t len = 1;
    char32_t cp = decode_at(last, i, len);
    switch (cp) {
      case '/':
      case '\\':
      case '*':
      case ':':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        out += '_';
        break;
      default:
        if (cp == kInvalid || is_hidden_control(cp))
          out += '_';
        else
          out.append(last.substr(i, len));
    }
    i += len;
  }
  if (out.size() > kMaxNameBytes) {
    auto [stem, ext] = split_extension(out);
    // A long tail after the last dot is no extension: the name is cut as a whole, so that "..x…x" keeps its
    // letters rather than shrinking to "..".
    if (ext.size() > 16) {
      stem = out;
      ext.clear();
    }
    out = cut_utf8(stem, kMaxNameBytes - ext.size()) + ext;
  }
  if (out.empty() || out == "." || out == "..") return kFallbackFileName;
  return out;
}

}  // namespace kiv::host_session
