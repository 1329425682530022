/*
 * Turns request headers into checked values and answers whether a video frame's dimensions are
 * usable. Header lookups pass through one visible-ASCII filter, and a refused value looks the same
 * as an absent one. Failures come back as an empty optional, false or an Error.
 */
#include "call/raw_request.hpp"

#include <limits>

#include "encode/h264_encoder.hpp"

namespace kiv::call {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Drops one sign only: "+" alone ends up empty and "++5" fails at the second plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum before computing it: after 1844674407370955161 a final
    // 5 still fits, a 6 does not.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  if (it == headers.end() || !is_visible_ascii(it->second)) return std::nullopt;
  // The view points into the map's string, so it lasts only while that entry stays unchanged.
  return std::string_view(it->second);
}

Result<std::string_view> required_header(const Headers& headers, std::string_view name) {
  auto v = header_value(headers, name);
  if (!v) return Error(fmt::format("missing header {}", name));
  return *v;
}

Result<std::vector<std::uint8_t>> raw_body_bytes(RawRequest& request) {
  if (!request.body) return Error("expected a binary body");
  // Moves the bytes out but leaves the optional engaged, so take the body once.
  return std::move(*request.body);
}

std::optional<std::uint64_t> i420_frame_bytes(std::uint64_t width, std::uint64_t height) {
  // floor(3a/2) = a + floor(a/2), each step checked: no header values wrap the length into a small one.
  std::uint64_t area = 0, n = 0;
  // A 3 x 3 frame gives 9 + 4 = 13.
  if (__builtin_mul_overflow(width, height, &area) || __builtin_add_overflow(area, area / 2, &n)) return std::nullopt;
  return n;
}

bool is_encodable_size(std::uint64_t w, std::uint64_t h) {
  if (w < 2 || h < 2 || w > encode::kEncodeMaxWidth || h > encode::kEncodeMaxHeight) return false;
  // The range test above must run first, or the narrowing casts could turn a huge size into a
  // small one.
  auto e = encode::encode_size_for(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  return e.width == w && e.height == h;
}

}  // namespace kiv::call
