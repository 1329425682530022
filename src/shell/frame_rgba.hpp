#pragma once
// I420 (BT.601, limited range) to RGBA at the size a picture is shown, for the viewer's 2D canvas: done here in
// one pass, the web view's software path then only copies the pixels (its WebGL runs in a software rasteriser and
// costs several times more). Luma is sampled bilinearly when the picture is scaled, chroma from its nearest sample.
// The same formula as the page's WebGL shader, in 8.8 fixed point. Plain C++ only: the web-process extension,
// which links no part of the shell, includes it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kiv::shell::frame_rgba {

struct Planes {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::uint32_t width = 0, height = 0;  // of the luma plane; the chroma planes are (w+1)/2 x (h+1)/2
};

// Pictures beyond this either way are refused, as the page's packet reader refuses them.
inline constexpr std::uint32_t kMaxSide = 4096;

namespace detail {
inline int clamp8(int x) { return x < 0 ? 0 : x > 255 ? 255 : x; }

// One row of pixels from its luma and the chroma sample of each pixel: plain loops over arrays that the compiler
// turns into vector code.
__attribute__((target_clones("avx2", "default"))) inline void convert_row(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint32_t n,
                        std::uint8_t* out) {
  for (std::uint32_t i = 0; i < n; ++i) {
    const int c = 298 * (int(y[i]) - 16) + 128, d = int(u[i]) - 128, e = int(v[i]) - 128;
    const std::uint32_t r = std::uint32_t(clamp8((c + 409 * e) >> 8));
    const std::uint32_t g = std::uint32_t(clamp8((c - 100 * d - 208 * e) >> 8));
    const std::uint32_t b = std::uint32_t(clamp8((c + 516 * d) >> 8));
    const std::uint32_t px = r | g << 8 | b << 16 | 0xff000000u;
    // Little-endian bytes R, G, B, A.
    std::memcpy(out + std::size_t(i) * 4, &px, 4);
  }
}

// Source positions of `to` pixel centres spread over `from` pixels, in 1/256 of a source pixel.
inline std::vector<std::uint32_t> positions(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> at(to);
  for (std::uint32_t i = 0; i < to; ++i) {
    const std::int64_t c = ((2 * std::int64_t(i) + 1) * from * 256) / (2 * std::int64_t(to)) - 128;
    at[i] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(c, 0, (std::int64_t(from) - 1) * 256));
  }
  return at;
}
}  // namespace detail

// Writes out_w x out_h RGBA pixels (rows of out_w * 4 bytes, alpha 255) of the picture scaled to that size.
// False, writing nothing, for an empty or oversized picture or output, or an output larger than the picture.
inline bool to_rgba(const Planes& p, std::uint8_t* out, std::uint32_t out_w, std::uint32_t out_h) {
  if (!p.y || !p.u || !p.v || !out || p.width == 0 || p.height == 0 || p.width > kMaxSide || p.height > kMaxSide ||
      out_w == 0 || out_h == 0 || out_w > p.width || out_h > p.height)
    return false;
  const std::size_t cw = (p.width + 1) / 2;
  // One row of luma, and the chroma of each of its pixels.
  std::vector<std::uint8_t> ly(p.width), lu(p.width), lv(p.width);
  if (out_w == p.width && out_h == p.height) {
    for (std::uint32_t row = 0; row < p.height; ++row) {
      const std::uint8_t* u = p.u + std::size_t(row / 2) * cw;
      const std::uint8_t* v = p.v + std::size_t(row / 2) * cw;
      if (row % 2 == 0)
        for (std::uint32_t col = 0; col < p.width; ++col) lu[col] = u[col / 2], lv[col] = v[col / 2];
      detail::convert_row(p.y + std::size_t(row) * p.width, lu.data(), lv.data(), p.width,
                          out + std::size_t(row) * p.width * 4);
    }
    return true;
  }
  const auto xs = detail::positions(p.width, out_w), ys = detail::positions(p.height, out_h);
  std::vector<std::uint32_t> x0(out_w), x1(out_w), wx(out_w), cx(out_w);
  for (std::uint32_t i = 0; i < out_w; ++i) {
    x0[i] = xs[i] >> 8;
    x1[i] = std::min(x0[i] + 1, p.width - 1);
    wx[i] = xs[i] & 255;
    cx[i] = std::min<std::uint32_t>(xs[i] >> 9, std::uint32_t(cw - 1));
  }
  std::vector<std::uint8_t> blend(p.width);
  for (std::uint32_t row = 0; row < out_h; ++row) {
    const std::uint32_t sy = ys[row] >> 8, wy = ys[row] & 255;
    const std::uint8_t* y0 = p.y + std::size_t(sy) * p.width;
    const std::uint8_t* y1 = sy + 1 < p.height ? y0 + p.width : y0;
    // Rows first (over contiguous bytes), then columns from the blended row.
    const std::uint8_t* src = y0;
    if (wy) {
      for (std::uint32_t x = 0; x < p.width; ++x)
        blend[x] = std::uint8_t((y0[x] * (256 - wy) + y1[x] * wy + 128) >> 8);
      src = blend.data();
    }
    const std::uint8_t* u = p.u + std::size_t(ys[row] >> 9) * cw;
    const std::uint8_t* v = p.v + std::size_t(ys[row] >> 9) * cw;
    for (std::uint32_t i = 0; i < out_w; ++i) {
      ly[i] = std::uint8_t((src[x0[i]] * (256 - wx[i]) + src[x1[i]] * wx[i] + 128) >> 8);
      lu[i] = u[cx[i]];
      lv[i] = v[cx[i]];
    }
    detail::convert_row(ly.data(), lu.data(), lv.data(), out_w, out + std::size_t(row) * out_w * 4);
  }
  return true;
}

}  // namespace kiv::shell::frame_rgba
