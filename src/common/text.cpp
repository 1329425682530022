/*
 * Checks, repairs, trims and measures UTF-8 text, and prints bytes as hex. is_valid_utf8 and
 * utf8_lossy accept the same sequences: the first tests the decoded code point, the second narrows
 * the range of the second byte. trim decodes without validating, so it expects text that is
 * already valid.
 */
#include "common/text.hpp"

namespace kiv::text {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, and nothing above 0xF4 starts a code
    // point within Unicode's range.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlongs, surrogates and values beyond Unicode. ED A0 80 decodes to 0xD800 and F4
    // 90 80 80 to 0x110000, so both fail.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

namespace {
// Decodes one code point at s[i] of valid UTF-8; returns its length.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Keeps the loop below from reading past the end when a sequence is cut short.
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// These are the code points with Unicode's White_Space property; the zero width space U+200B is
// not among them.
bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
}  // namespace

// Returns a view into `s`, so the result is valid only as long as the text behind it. All white
// space gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::uint32_t cp;
    std::size_t len = decode(s, b, cp);
    if (!is_space(cp)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Walks back over continuation bytes to the start of the last code point: for a trailing
    // U+3000 (E3 80 80) it moves from the final 80 to E3. It stops at b, so the part trimmed in
    // front is not entered again.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::uint32_t cp;
    decode(s, start, cp);
    if (!is_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// substr clamps the length, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Counts the bytes that are not continuation bytes, which equals the number of code points when
// the text is valid.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Sequence length and the allowed range of its second byte (which rules out overlongs and surrogates).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix is replaced as one unit; the byte that breaks it starts the next round.
    std::size_t k = 1;
    // For E2 82 41 the loop stops at 41 with k = 2: E2 82 becomes one U+FFFD and "A" is read next.
    // A sequence cut off by the end of the text is replaced the same way.
    for (; k < len && i + k < n; ++k) {
      unsigned char c = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    // k is at least 1, so each round moves forward.
    i += k;
  }
  return out;
}

}  // namespace kiv::text
