#pragma once
// Small text helpers: UTF-8 validity, trimming, hex.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::text {

// One UTF-8 sequence at s[i] (i < s.size()). A well-formed one gives its code point and its length; an ill-formed
// one (a stray byte, an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short) gives no code
// point and the length of its longest start that a well-formed sequence could have (at least 1).
struct Utf8Sequence {
  std::optional<char32_t> code_point;
  std::size_t length = 1;
};
Utf8Sequence decode_utf8_at(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);
// UTF-8 decoding that replaces each maximal invalid sequence by one U+FFFD (as browsers decode).
std::string utf8_lossy(std::string_view bytes);
// Trims Unicode white space (as the Rust/JS notion of white space for the ASCII and common Unicode spaces).
std::string_view trim(std::string_view s);
std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
bool starts_with(std::string_view s, std::string_view prefix);
// Number of Unicode scalar values of valid UTF-8 text.
std::size_t code_points(std::string_view s);

}  // namespace kiv::text
