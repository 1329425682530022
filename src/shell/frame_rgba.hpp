#pragma once
// I420 (BT.601, limited range) to RGBA at the size a picture is shown, for the viewer's 2D canvas: done here in
// one pass, the web view's software path then only copies the pixels (its WebGL runs in a software rasteriser and
// costs several times more). Luma is sampled bilinearly when the picture is scaled, chroma from its nearest sample.
// The same formula as the page's WebGL shader, in 8.8 fixed point. Plain C++ only: the web-process extension,
// which links no part of the shell, includes it.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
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
__attribute__((target_clones("avx2", "default"))) inline void convert_row(const std::uint8_t* y, const std::uint8_t* u,
                                                                          const std::uint8_t* v, std::uint32_t n,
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

// A box of pixels; empty when it has no width or height.
struct Box {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w == 0 || h == 0; }
};

inline bool sizes_ok(const Planes& p, std::uint32_t out_w, std::uint32_t out_h) {
  return p.y && p.u && p.v && p.width != 0 && p.height != 0 && p.width <= kMaxSide && p.height <= kMaxSide &&
         out_w != 0 && out_h != 0 && out_w <= p.width && out_h <= p.height;
}

// The bytes a copy of a picture's planes takes (luma, then both chroma planes).
inline std::size_t planes_bytes(std::uint32_t width, std::uint32_t height) {
  return std::size_t(width) * height + 2 * (std::size_t(width + 1) / 2) * ((height + 1) / 2);
}

namespace detail {
// Converts the pixels of `box` of the out_w x out_h output. The sizes are checked by the caller.
inline void convert(const Planes& p, std::uint8_t* out, std::uint32_t out_w, std::uint32_t out_h, Box box) {
  const std::size_t cw = (p.width + 1) / 2;
  // One row of luma, and the chroma of each of its pixels.
  std::vector<std::uint8_t> ly(box.w), lu(box.w), lv(box.w);
  if (out_w == p.width && out_h == p.height) {
    for (std::uint32_t row = box.y; row < box.y + box.h; ++row) {
      const std::uint8_t* u = p.u + std::size_t(row / 2) * cw;
      const std::uint8_t* v = p.v + std::size_t(row / 2) * cw;
      if (row == box.y || row % 2 == 0)
        for (std::uint32_t i = 0; i < box.w; ++i) lu[i] = u[(box.x + i) / 2], lv[i] = v[(box.x + i) / 2];
      convert_row(p.y + std::size_t(row) * p.width + box.x, lu.data(), lv.data(), box.w,
                  out + (std::size_t(row) * out_w + box.x) * 4);
    }
    return;
  }
  const auto xs = positions(p.width, out_w), ys = positions(p.height, out_h);
  std::vector<std::uint32_t> x0(box.w), x1(box.w), wx(box.w), cx(box.w);
  for (std::uint32_t i = 0; i < box.w; ++i) {
    const std::uint32_t at = xs[box.x + i];
    x0[i] = at >> 8;
    x1[i] = std::min(x0[i] + 1, p.width - 1);
    wx[i] = at & 255;
    cx[i] = std::min<std::uint32_t>(at >> 9, std::uint32_t(cw - 1));
  }
  std::vector<std::uint8_t> blend(p.width);
  for (std::uint32_t row = box.y; row < box.y + box.h; ++row) {
    const std::uint32_t sy = ys[row] >> 8, wy = ys[row] & 255;
    const std::uint8_t* y0 = p.y + std::size_t(sy) * p.width;
    const std::uint8_t* y1 = sy + 1 < p.height ? y0 + p.width : y0;
    // Rows first (over contiguous bytes), then columns from the blended row.
    const std::uint8_t* src = y0;
    if (wy) {
      for (std::uint32_t x = 0; x < p.width; ++x) blend[x] = std::uint8_t((y0[x] * (256 - wy) + y1[x] * wy + 128) >> 8);
      src = blend.data();
    }
    const std::uint8_t* u = p.u + std::size_t(ys[row] >> 9) * cw;
    const std::uint8_t* v = p.v + std::size_t(ys[row] >> 9) * cw;
    for (std::uint32_t i = 0; i < box.w; ++i) {
      ly[i] = std::uint8_t((src[x0[i]] * (256 - wx[i]) + src[x1[i]] * wx[i] + 128) >> 8);
      lu[i] = u[cx[i]];
      lv[i] = v[cx[i]];
    }
    convert_row(ly.data(), lu.data(), lv.data(), box.w, out + (std::size_t(row) * out_w + box.x) * 4);
  }
}

// Adds to [lo, hi] the bytes in which rows of `n` bytes of `plane` differ from `copy`, in luma pixels (`scale` 2 for
// chroma), and copies those rows over.
inline void plane_changes(const std::uint8_t* plane, std::uint8_t* copy, std::uint32_t n, std::uint32_t rows,
                          std::uint32_t scale, std::uint32_t (&lo)[2], std::uint32_t (&hi)[2]) {
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t* a = plane + std::size_t(r) * n;
    std::uint8_t* b = copy + std::size_t(r) * n;
    if (std::memcmp(a, b, n) == 0) continue;
    std::uint32_t first = 0, last = n - 1;
    while (a[first] == b[first]) ++first;
    while (a[last] == b[last]) --last;
    std::memcpy(b, a, n);
    lo[0] = std::min(lo[0], first * scale), hi[0] = std::max(hi[0], last * scale + scale - 1);
    lo[1] = std::min(lo[1], r * scale), hi[1] = std::max(hi[1], r * scale + scale - 1);
  }
}

// The output pixels along one side that read any of the source pixels [lo, hi] (`at`: the output's source
// positions, as positions() gives them): each reads its two nearest luma pixels and the chroma sample of the first,
// so at most one pixel either side of the first.
inline std::pair<std::uint32_t, std::uint32_t> reading(const std::vector<std::uint32_t>& at, std::uint32_t lo,
                                                       std::uint32_t hi) {
  std::uint32_t first = std::uint32_t(at.size()), last = 0;
  for (std::uint32_t i = 0; i < at.size(); ++i) {
    const std::uint32_t s = at[i] >> 8;
    if (s + 1 >= lo && s <= hi + 1) first = std::min(first, i), last = i;
  }
  return {first, last};
}
}  // namespace detail

// Writes out_w x out_h RGBA pixels (rows of out_w * 4 bytes, alpha 255) of the picture scaled to that size.
// False, writing nothing, for an empty or oversized picture or output, or an output larger than the picture.
inline bool to_rgba(const Planes& p, std::uint8_t* out, std::uint32_t out_w, std::uint32_t out_h) {
  if (!out || !sizes_ok(p, out_w, out_h)) return false;
  detail::convert(p, out, out_w, out_h, {0, 0, out_w, out_h});
  return true;
}

// As to_rgba, but only where the picture differs from `previous` (planes_bytes() of the picture's planes, as the
// last call left them), which it brings up to date; with `whole` every pixel is written and `previous` filled.
// A screen shared for support mostly changes in small places, and the page then paints only `drawn`, the output
// pixels written (empty: nothing changed).
inline bool to_rgba_changes(const Planes& p, std::uint8_t* out, std::uint32_t out_w, std::uint32_t out_h,
                            std::uint8_t* previous, bool whole, Box& drawn) {
  drawn = {};
  if (!out || !previous || !sizes_ok(p, out_w, out_h)) return false;
  const std::uint32_t cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  std::uint8_t* prev_u = previous + std::size_t(p.width) * p.height;
  std::uint8_t* prev_v = prev_u + std::size_t(cw) * ch;
  if (whole) {
    std::memcpy(previous, p.y, std::size_t(p.width) * p.height);
    std::memcpy(prev_u, p.u, std::size_t(cw) * ch);
    std::memcpy(prev_v, p.v, std::size_t(cw) * ch);
    drawn = {0, 0, out_w, out_h};
    detail::convert(p, out, out_w, out_h, drawn);
    return true;
  }
  std::uint32_t lo[2] = {UINT32_MAX, UINT32_MAX}, hi[2] = {0, 0};
  detail::plane_changes(p.y, previous, p.width, p.height, 1, lo, hi);
  detail::plane_changes(p.u, prev_u, cw, ch, 2, lo, hi);
  detail::plane_changes(p.v, prev_v, cw, ch, 2, lo, hi);
  if (lo[0] == UINT32_MAX) return true;
  hi[0] = std::min(hi[0], p.width - 1), hi[1] = std::min(hi[1], p.height - 1);
  if (out_w == p.width && out_h == p.height) {
    drawn = {lo[0], lo[1], hi[0] - lo[0] + 1, hi[1] - lo[1] + 1};
  } else {
    const auto [x0, x1] = detail::reading(detail::positions(p.width, out_w), lo[0], hi[0]);
    const auto [y0, y1] = detail::reading(detail::positions(p.height, out_h), lo[1], hi[1]);
    if (x0 > x1 || y0 > y1) return true;
    drawn = {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
  detail::convert(p, out, out_w, out_h, drawn);
  return true;
}

}  // namespace kiv::shell::frame_rgba
