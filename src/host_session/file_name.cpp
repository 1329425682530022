#include "host_session/file_name.hpp"

#include <utility>

#include "common/text.hpp"

namespace kiv::host_session {

namespace {

// Not a code point: what an ill-formed sequence reads as.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Sanitised names stay below every file system's 255-byte limit, with room for " (n)".
constexpr std::size_t kMaxNameBytes = 200;

// Code points that make a name lie about itself or break a terminal: controls and direction overrides.
bool is_hidden_control(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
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
    // Each byte of an ill-formed sequence is replaced on its own.
    const auto seq = text::decode_utf8_at(last, i);
    const std::size_t len = seq.code_point ? seq.length : 1;
    const char32_t cp = seq.code_point.value_or(kInvalid);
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
