#pragma once
// A frame of a test's X display, grabbed with ffmpeg's x11grab.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace kiv::test {

struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // rows from the top
  // The pixel as 0xRRGGBB.
  std::uint32_t at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return (p[0] << 16) | (p[1] << 8) | p[2];
  }
  // How many pixels of [x0, x1) x [y0, y1) have exactly this colour.
  std::size_t count(std::uint32_t colour, int x0, int y0, int x1, int y1) const {
    std::size_t n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += at(x, y) == colour;
    return n;
  }
};

// The whole screen of `display` (width x height), through a raw file in `dir`; the same frame is also kept as
// a PNG at `png` when one is named. nullopt when the grab fails.
std::optional<Screenshot> grab_screen(const std::string& display, int width, int height, const fs::path& dir,
                                      const fs::path& png = {});

}  // namespace kiv::test
