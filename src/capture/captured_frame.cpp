/*
 * Releases a capture's pixel memory according to where it came from, works out image sizes and
 * blends a cursor into a frame. Sizing and blending keep no state. Blending checks no buffer
 * lengths, so the caller must pass a frame and stride that match.
 */
#include "capture/captured_frame.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kiv::capture {

// own_ is declared before data_ and size_, so the vector is already moved in when they read it;
// reordering those members would break this.
FrameBytes::FrameBytes(std::vector<std::uint8_t> bytes)
    : own_(std::move(bytes)), data_(own_.data()), size_(own_.size()) {}

// block_ is null unless a malloc'ed block was handed in, and freeing null does nothing.
FrameBytes::~FrameBytes() {
  std::free(block_);
  if (release_) release_();
}

std::optional<std::size_t> bgrx_byte_count(std::uint64_t width, std::uint64_t height) {
  std::uint64_t row = 0, total = 0;
  if (__builtin_mul_overflow(width, std::uint64_t{4}, &row) || __builtin_mul_overflow(row, height, &total))
    return std::nullopt;
  if (total > std::numeric_limits<std::size_t>::max() || total > static_cast<std::uint64_t>(PTRDIFF_MAX))
    return std::nullopt;
  return static_cast<std::size_t>(total);
}

void paint_cursor(std::uint8_t* frame, std::uint32_t width, std::uint32_t height, std::size_t stride, std::int64_t left,
                  std::int64_t top, const std::uint32_t* pixels, std::uint32_t cw, std::uint32_t ch) {
  // Only the rows and columns that land inside the frame; nothing wraps around an edge.
  const std::int64_t r0 = std::max<std::int64_t>(0, -top), r1 = std::min<std::int64_t>(ch, std::int64_t{height} - top);
  // With width 1920 and cw 24, left 1910 paints columns 0 to 9, and left -3 starts at column 3.
  const std::int64_t c0 = std::max<std::int64_t>(0, -left), c1 = std::min<std::int64_t>(cw, std::int64_t{width} - left);
  for (std::int64_t r = r0; r < r1; ++r) {
    std::uint8_t* row = frame + static_cast<std::size_t>(top + r) * stride;
    const std::uint32_t* src = pixels + static_cast<std::size_t>(r) * cw;
    for (std::int64_t col = c0; col < c1; ++col) {
      const std::uint32_t p = src[col];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      // Colours are already multiplied by alpha, so only the background is scaled: alpha 128,
      // background 200 and channel 100 give 200 * 127 / 255 + 100 = 199.
      const std::uint32_t s = 255 - a;
      std::uint8_t* d = row + static_cast<std::size_t>(left + col) * 4;
      const std::uint32_t channel[3] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF};  // blue, green, red
      for (int k = 0; k < 3; ++k)
        d[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, d[k] * s / 255 + channel[k]));
    }
  }
}

}  // namespace kiv::capture
