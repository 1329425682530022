/*
 * Checks, trims and converts text byte by byte, with two UTF-8 readers. decode_utf8_at checks each
 * byte it takes and serves is_valid_utf8 and utf8_lossy, while decode expects valid input and
 * serves trim. No state is kept between calls. trim returns a view into its argument, so the
 * argument's text must outlive the result.
 */
#include "common/text.hpp"

namespace kiv::text {

Utf8Sequence decode_utf8_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // Sequence length and the allowed range of its second byte (which rules out overlongs, surrogates and values
  // above U+10FFFF).
  std::size_t len = 0;
  // Starts with the payload bits of the first byte; each further byte adds six. E2 82 AC gives
  // 0x2, then 0x82, then 0x20AC.
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has a narrowed range. For ED A0 80 hi is 9F, so the loop stops with k =
    // 1 and the reported length is 1; a text that ends after E2 82 stops with k = 2.
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (k < len) return {std::nullopt, k};
  return {cp, len};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto seq = decode_utf8_at(s, i);
    if (!seq.code_point) return false;
    i += seq.length;
  }
  return true;
}

namespace {
// Decodes one code point at s[i] of valid UTF-8; returns its length.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Keeps a character cut off by the end of the text from being read past it.
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
}  // namespace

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
    // Goes back from the last byte to the first byte of its character, since a space such as
    // U+3000 takes three bytes and only the whole sequence tells what it is.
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

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character, so counting the others counts characters.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Enough for valid text; a replacement takes three bytes, so broken input can outgrow it.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    // The longest start of a sequence is replaced as one unit; the byte that breaks it starts the next round.
    const auto seq = decode_utf8_at(s, i);
    if (seq.code_point)
      out.append(s.substr(i, seq.length));
    else
      out += kReplacement;
    i += seq.length;
  }
  return out;
}

}  // namespace kiv::text
