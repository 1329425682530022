// The viewer's I420 to RGBA conversion: its colours against the BT.601 formula the WebGL shader uses, the scaled
// picture keeping what lies where, and the sizes it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "shell/frame_rgba.hpp"

namespace kiv::shell::frame_rgba {
namespace {

struct Picture {
  std::uint32_t w, h;
  std::vector<std::uint8_t> y, u, v;
  Picture(std::uint32_t w_, std::uint32_t h_)
      : w(w_), h(h_), y(std::size_t(w) * h), u(std::size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size()) {}
  Planes planes() const { return {y.data(), u.data(), v.data(), w, h}; }
  std::uint32_t cw() const { return (w + 1) / 2; }
};

// The shader's formula in floating point.
std::array<int, 3> reference(int y, int u, int v) {
  const double l = 1.164 * (y - 16), d = u - 128, e = v - 128;
  auto c = [](double x) { return std::clamp(int(std::lround(x)), 0, 255); };
  return {c(l + 1.596 * e), c(l - 0.392 * d - 0.813 * e), c(l + 2.017 * d)};
}

TEST(FrameRgba, EveryPixelOfAnUnscaledPictureMatchesTheFormula) {
  // Odd sizes too: the last chroma column and row cover one pixel only.
  for (auto [w, h] : {std::pair{64u, 32u}, std::pair{37u, 11u}, std::pair{1u, 1u}, std::pair{1920u, 4u}}) {
    Picture p(w, h);
    std::mt19937 rng(w * 131 + h);
    for (auto* plane : {&p.y, &p.u, &p.v})
      for (auto& b : *plane) b = std::uint8_t(rng());
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    ASSERT_TRUE(to_rgba(p.planes(), out.data(), w, h));
    for (std::uint32_t row = 0; row < h; ++row)
      for (std::uint32_t col = 0; col < w; ++col) {
        const std::size_t c = std::size_t(row / 2) * p.cw() + col / 2;
        const auto want = reference(p.y[std::size_t(row) * w + col], p.u[c], p.v[c]);
        const std::uint8_t* got = &out[(std::size_t(row) * w + col) * 4];
        for (int k = 0; k < 3; ++k)
          ASSERT_LE(std::abs(got[k] - want[k]), 1) << w << "x" << h << " at " << col << "," << row << " channel " << k;
        ASSERT_EQ(got[3], 255);
      }
  }
}

TEST(FrameRgba, AScaledPictureKeepsItsHalvesAndBlendsOnlyAtTheirEdge) {
  // Left half red, right half blue (limited-range YUV of each), drawn at 2/3 and at about 0.95 of its size.
  Picture p(96, 48);
  for (std::uint32_t row = 0; row < p.h; ++row)
    for (std::uint32_t col = 0; col < p.w; ++col) p.y[row * p.w + col] = col < p.w / 2 ? 81 : 41;
  for (std::uint32_t row = 0; row < (p.h + 1) / 2; ++row)
    for (std::uint32_t col = 0; col < p.cw(); ++col) {
      const bool left = col < p.cw() / 2;
      p.u[row * p.cw() + col] = left ? 90 : 240;
      p.v[row * p.cw() + col] = left ? 240 : 110;
    }
  for (auto [ow, oh] : {std::pair{64u, 32u}, std::pair{91u, 45u}, std::pair{96u, 1u}}) {
    std::vector<std::uint8_t> out(std::size_t(ow) * oh * 4);
    ASSERT_TRUE(to_rgba(p.planes(), out.data(), ow, oh));
    for (std::uint32_t row = 0; row < oh; ++row)
      for (std::uint32_t col : {0u, ow / 4, ow / 2 - 2, ow / 2 + 2, ow * 3 / 4, ow - 1}) {
        const std::uint8_t* px = &out[(std::size_t(row) * ow + col) * 4];
        const bool left = col < ow / 2;
        EXPECT_TRUE(left ? px[0] > 230 && px[2] < 30 : px[2] > 230 && px[0] < 30)
            << ow << "x" << oh << " at " << col << "," << row << ": " << int(px[0]) << "," << int(px[1]) << ","
            << int(px[2]);
      }
  }
}

TEST(FrameRgba, OnlyWhatChangedIsDrawnAgainAndTheResultIsTheWholePicture) {
  // A small change of luma, of chroma only, at an edge and a corner; each output then matches a whole conversion of
  // the new picture, and the box drawn holds the change and little more.
  struct Case {
    const char* what;
    std::uint32_t x, y, w, h;
    bool luma, chroma;
  } cases[] = {{"a luma block", 40, 20, 9, 5, true, false},
               {"a chroma block", 10, 30, 6, 4, false, true},
               {"the right edge", 95, 0, 1, 48, true, true},
               {"one corner pixel", 0, 47, 1, 1, true, false}};
  for (auto [ow, oh] : {std::pair{96u, 48u}, std::pair{61u, 31u}}) {
    Picture p(96, 48);
    std::mt19937 rng(ow);
    for (auto* plane : {&p.y, &p.u, &p.v})
      for (auto& b : *plane) b = std::uint8_t(rng());
    std::vector<std::uint8_t> previous(planes_bytes(p.w, p.h)), out(std::size_t(ow) * oh * 4), want(out.size());
    Box drawn;
    ASSERT_TRUE(to_rgba_changes(p.planes(), out.data(), ow, oh, previous.data(), true, drawn));
    EXPECT_EQ(drawn.w * drawn.h, ow * oh);
    ASSERT_TRUE(to_rgba_changes(p.planes(), out.data(), ow, oh, previous.data(), false, drawn));
    EXPECT_TRUE(drawn.empty()) << "nothing changed";
    for (const auto& c : cases) {
      for (std::uint32_t r = c.y; r < c.y + c.h; ++r)
        for (std::uint32_t col = c.x; col < c.x + c.w; ++col) {
          if (c.luma) p.y[r * p.w + col] ^= 0x55;
          if (c.chroma) p.u[(r / 2) * p.cw() + col / 2] = std::uint8_t(r * 7 + col);
        }
      ASSERT_TRUE(to_rgba_changes(p.planes(), out.data(), ow, oh, previous.data(), false, drawn));
      ASSERT_TRUE(to_rgba(p.planes(), want.data(), ow, oh));
      EXPECT_EQ(out, want) << c.what << " at " << ow << "x" << oh;
      // Where the change lies in the output, with a pixel either side for the scaling's reach.
      const double sx = double(ow) / p.w, sy = double(oh) / p.h;
      EXPECT_FALSE(drawn.empty()) << c.what;
      EXPECT_LE(drawn.x, c.x * sx + 1) << c.what;
      EXPECT_LE(drawn.y, c.y * sy + 1) << c.what;
      EXPECT_GE(drawn.x + drawn.w, std::min<double>(ow, (c.x + c.w) * sx - 1)) << c.what;
      EXPECT_LE(drawn.w, (c.w + 4) * sx + 3) << c.what;
      EXPECT_LE(drawn.h, (c.h + 4) * sy + 3) << c.what;
    }
  }
}

TEST(FrameRgba, RefusesWhatItCannotDrawAndLeavesTheOutputAlone) {
  Picture p(8, 8);
  std::vector<std::uint8_t> out(16 * 16 * 4, 7);
  struct Case {
    Planes planes;
    std::uint32_t ow, oh;
  } cases[] = {
      {p.planes(), 0, 8},                                             // no output
      {p.planes(), 9, 8},                                             // wider than the picture
      {p.planes(), 8, 16},                                            // taller than the picture
      {{p.y.data(), p.u.data(), p.v.data(), 0, 8}, 1, 1},             // no picture
      {{p.y.data(), p.u.data(), p.v.data(), kMaxSide + 1, 8}, 1, 1},  // too large a picture
      {{nullptr, p.u.data(), p.v.data(), 8, 8}, 8, 8},                // a plane missing
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(to_rgba(c.planes, out.data(), c.ow, c.oh)) << c.ow << "x" << c.oh;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 7; }));
  }
}

}  // namespace
}  // namespace kiv::shell::frame_rgba
