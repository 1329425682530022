#include "encode/bgrx_to_i420.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/thread.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Despite the name, this switches on the AVX-512 kernel and the dispatch to both; elsewhere only
// the scalar code is built.
#define KIV_HAVE_AVX2_KERNEL 1
#endif

namespace kiv::encode {

namespace {

inline std::uint8_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  // The weights add up to 220, so the result runs from 16 for black to 235 for white ((220 * 255 +
  // 128) >> 8 is 219) and fits the byte without clamping.
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

#ifdef KIV_HAVE_AVX2_KERNEL
// Four signed 16-bit weights as one 64-bit lane, `a` in the lowest word.
constexpr long long words(int a, int b, int c, int d) {
  // Going through uint16_t stops a negative weight from spreading its sign bits over the words
  // above it.
  return static_cast<long long>((std::uint64_t(std::uint16_t(d)) << 48) | (std::uint64_t(std::uint16_t(c)) << 32) |
                                (std::uint64_t(std::uint16_t(b)) << 16) | std::uint64_t(std::uint16_t(a)));
}

// 32 pixels of each row per step, all in 16-bit lanes, where every sum of the formulas is exact:
// Luma: the bytes, less 128 (an xor with 0x80), go as signed bytes into maddubs with the unsigned weights
// (25, 129, 66, 0) of (B, G, R, X), whose word sums stay within +-19,712; hadd gives 66 R + 129 G + 25 B - 28,160,
// and a bias of 28,160 + 128 + 16 x 256 with the shift leaves the byte.
// Chroma: horizontal neighbours are interleaved ((B0, B1, G0, G1, ...)) and summed by maddubs with ones, the two
// rows added, the rounded means packed to bytes and taken through maddubs with the U and V weights (every partial
// sum within +-28,560). So the bytes equal the scalar ones.
// The kernel is bound by its vector operations more than by memory (on rows held in L1 it takes nine tenths of its
// time on a 1080p picture): the rounding (s + 2) >> 2 and the luma's >> 8 are multiplies (mulhrs by 8,192, mulhi
// by 256), which go to the multiply pipes beside the shuffles; the chroma is put in order by two 128-bit unpacks
// instead of a lane permutation and a byte shuffle, and two steps are unrolled so that one step's loads overlap
// the other's work.
__attribute__((target("avx2"))) void row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                                                   std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v,
                                                   std::size_t pixels) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i w_y = _mm256_set1_epi32(static_cast<int>((66u << 16) | (129u << 8) | 25u));
  const __m256i y_bias = _mm256_set1_epi16(static_cast<short>(28160 + 128 + (16 << 8)));
  const __m256i pair_bytes = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                              0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i quarter = _mm256_set1_epi16(8192);   // mulhrs: (s x 8,192 + 16,384) >> 15 = (s + 2) >> 2
  const __m256i high_byte = _mm256_set1_epi16(256);  // mulhi_epu16: (s x 256) >> 16 = s >> 8
  // Signed bytes (B, G, R, X) of the chroma weights.
  const __m256i w_u = _mm256_set1_epi32(static_cast<int>((0u << 24) | (std::uint32_t(std::uint8_t(-38)) << 16) |
                                                         (std::uint32_t(std::uint8_t(-74)) << 8) | 112u));
  const __m256i w_v = _mm256_set1_epi32(static_cast<int>(
      (0u << 24) | (112u << 16) | (std::uint32_t(std::uint8_t(-94)) << 8) | std::uint32_t(std::uint8_t(-18))));
  // ((s + 128) >> 8) + 128 for s in [-28,560, 28,560] is (s + 128 + 32,768) >> 8 on unsigned words.
  const __m256i c_bias = _mm256_set1_epi16(static_cast<short>(128 + (128 << 8)));
  const __m256i y_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t x = 0;
#pragma GCC unroll 2
  for (; x + 32 <= pixels; x += 32) {
    __m256i ya[4], yb[4], mean[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * (x + 8 * k)));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 4 * (x + 8 * k)));
      ya[k] = _mm256_maddubs_epi16(w_y, _mm256_xor_si256(a, flip));
      yb[k] = _mm256_maddubs_epi16(w_y, _mm256_xor_si256(b, flip));
      const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pair_bytes), ones),
                                           _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pair_bytes), ones));
      mean[k] = _mm256_mulhrs_epi16(sum, quarter);
    }
    // hadd of groups 0 and 1 holds pixels 0-3, 8-11 in its low lane and 4-7, 12-15 in its high lane; the pack
    // and the dword permutation put them in order.
#define KIV_LUMA(m, k) _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_hadd_epi16((m)[k], (m)[k + 1]), y_bias), high_byte)
    const __m256i pa = _mm256_packus_epi16(KIV_LUMA(ya, 0), KIV_LUMA(ya, 2));
    const __m256i pb = _mm256_packus_epi16(KIV_LUMA(yb, 0), KIV_LUMA(yb, 2));
#undef KIV_LUMA
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), _mm256_permutevar8x32_epi32(pa, y_order));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), _mm256_permutevar8x32_epi32(pb, y_order));
    // One dword per chroma sample: samples 0, 1, 4, 5 | 2, 3, 6, 7 and 8, 9, 12, 13 | 10, 11, 14, 15.
    const __m256i q01 = _mm256_packus_epi16(mean[0], mean[1]);
    const __m256i q23 = _mm256_packus_epi16(mean[2], mean[3]);
#define KIV_CHROMA(w) \
  _mm256_srli_epi16(  \
      _mm256_add_epi16(_mm256_hadd_epi16(_mm256_maddubs_epi16(q01, w), _mm256_maddubs_epi16(q23, w)), c_bias), 8)
    const __m256i uv = _mm256_packus_epi16(KIV_CHROMA(w_u), KIV_CHROMA(w_v));
#undef KIV_CHROMA
    // The low lane holds U then V of samples 0, 1, 4, 5, 8, 9, 12, 13, the high lane of 2, 3, 6, 7, ...: the word
    // unpacks of the two lanes interleave them back in order.
    const __m128i lo = _mm256_castsi256_si128(uv), hi = _mm256_extracti128_si256(uv, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm_unpacklo_epi16(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi16(lo, hi));
  }
  if (x < pixels) convert_row_pair_scalar(r0 + 4 * x, r1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, pixels - x);
}

// GCC 12's AVX-512 headers trip -Wmaybe-uninitialized on their own undefined-vector placeholders.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The AVX2 kernel's arithmetic on 512-bit registers, 64 pixels of each row per step, so each shuffle serves twice
// the pixels. There is no 512-bit hadd: a madd with ones and a signed pack give the same words (every sum is
// within 16 bits, see above). Packs work within 128-bit lanes, so a step's luma comes out as 4-pixel groups
// 0, 4, 8, 12, 1, 5, ... and its chroma as sample pairs in the same order; one dword and one word permutation put
// them in place. The rest of a row (under 64 pixels) goes to the AVX2 kernel.
__attribute__((target("avx2,avx512f,avx512bw"))) void row_pair_avx512(const std::uint8_t* r0, const std::uint8_t* r1,
                                                                      std::uint8_t* y0, std::uint8_t* y1,
                                                                      std::uint8_t* u, std::uint8_t* v,
                                                                      std::size_t pixels) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i w_y = _mm512_set1_epi32(static_cast<int>((66u << 16) | (129u << 8) | 25u));
  const __m512i y_bias = _mm512_set1_epi16(static_cast<short>(28160 + 128 + (16 << 8)));
  // The AVX2 kernel's byte order in every lane: 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15.
  const __m512i pair_bytes = _mm512_set4_epi32(0x0F0B0E0A, 0x0D090C08, 0x07030602, 0x05010400);
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i word_ones = _mm512_set1_epi16(1);
  const __m512i quarter = _mm512_set1_epi16(8192);
  const __m512i high_byte = _mm512_set1_epi16(256);
  const __m512i w_u = _mm512_set1_epi32(static_cast<int>((0u << 24) | (std::uint32_t(std::uint8_t(-38)) << 16) |
                                                         (std::uint32_t(std::uint8_t(-74)) << 8) | 112u));
  const __m512i w_v = _mm512_set1_epi32(static_cast<int>(
      (0u << 24) | (112u << 16) | (std::uint32_t(std::uint8_t(-94)) << 8) | std::uint32_t(std::uint8_t(-18))));
  const __m512i c_bias = _mm512_set1_epi16(static_cast<short>(128 + (128 << 8)));
  // Dword p of the output is dword 4 (p % 4) + p / 4 of the packed luma.
  const __m512i y_order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  // Word P of U (0-15) and of V (16-31) from the packed chroma, whose lane l holds U words 0-3, V words 4-7.
  const __m512i uv_order = _mm512_set_epi16(31, 23, 15, 7, 30, 22, 14, 6, 29, 21, 13, 5, 28, 20, 12, 4,  //
                                            27, 19, 11, 3, 26, 18, 10, 2, 25, 17, 9, 1, 24, 16, 8, 0);
  // The hadd of a and b lane by lane (a macro: a lambda would not take the function's target).
#define KIV_PAIR_SUMS(a, b) _mm512_packs_epi32(_mm512_madd_epi16((a), word_ones), _mm512_madd_epi16((b), word_ones))
  std::size_t x = 0;
  for (; x + 64 <= pixels; x += 64) {
    __m512i ya[4], yb[4], mean[4];
    for (int k = 0; k < 4; ++k) {
      const __m512i a = _mm512_loadu_si512(r0 + 4 * (x + 16 * k));
      const __m512i b = _mm512_loadu_si512(r1 + 4 * (x + 16 * k));
      ya[k] = _mm512_maddubs_epi16(w_y, _mm512_xor_si512(a, flip));
      yb[k] = _mm512_maddubs_epi16(w_y, _mm512_xor_si512(b, flip));
      const __m512i sum = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(a, pair_bytes), ones),
                                           _mm512_maddubs_epi16(_mm512_shuffle_epi8(b, pair_bytes), ones));
      mean[k] = _mm512_mulhrs_epi16(sum, quarter);
    }
#define KIV_LUMA(m, k) _mm512_mulhi_epu16(_mm512_add_epi16(KIV_PAIR_SUMS((m)[k], (m)[k + 1]), y_bias), high_byte)
    const __m512i pa = _mm512_packus_epi16(KIV_LUMA(ya, 0), KIV_LUMA(ya, 2));
    const __m512i pb = _mm512_packus_epi16(KIV_LUMA(yb, 0), KIV_LUMA(yb, 2));
#undef KIV_LUMA
    _mm512_storeu_si512(y0 + x, _mm512_permutexvar_epi32(y_order, pa));
    _mm512_storeu_si512(y1 + x, _mm512_permutexvar_epi32(y_order, pb));
    const __m512i q01 = _mm512_packus_epi16(mean[0], mean[1]);
    const __m512i q23 = _mm512_packus_epi16(mean[2], mean[3]);
#define KIV_CHROMA(w) \
  _mm512_srli_epi16(  \
      _mm512_add_epi16(KIV_PAIR_SUMS(_mm512_maddubs_epi16(q01, w), _mm512_maddubs_epi16(q23, w)), c_bias), 8)
    const __m512i uv = _mm512_permutexvar_epi16(uv_order, _mm512_packus_epi16(KIV_CHROMA(w_u), KIV_CHROMA(w_v)));
#undef KIV_CHROMA
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2), _mm512_castsi512_si256(uv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2), _mm512_extracti64x4_epi64(uv, 1));
  }
#undef KIV_PAIR_SUMS
  if (x < pixels) row_pair_avx2(r0 + 4 * x, r1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, pixels - x);
}
#pragma GCC diagnostic pop
#endif

void convert_band(const ScaleTables& t, const std::uint8_t* src, std::size_t stride, I420Planes out,
                  std::size_t pair_begin, std::size_t pair_end, ConvertKernel kernel, std::uint8_t* scratch) {
  const std::size_t w = t.encode_width;
  const std::size_t cw = w / 2;
  for (std::size_t r = pair_begin; r < pair_end; ++r) {
    const std::uint8_t* s0 = src + t.row_indices[2 * r] * stride;
    const std::uint8_t* s1 = src + t.row_indices[2 * r + 1] * stride;
    // Unscaled columns are read straight from the source and leave scratch untouched. Rows may
    // still be scaled in that case, since they are looked up separately.
    if (!t.columns_contiguous) {
      // A scaled source: gather the sampled pixels of both rows, then run the same row kernel on them.
      std::uint8_t* g0 = scratch;
      std::uint8_t* g1 = scratch + w * 4;
      for (std::size_t j = 0; j < w; ++j) {
        std::memcpy(g0 + 4 * j, s0 + t.column_offsets[j], 4);
        std::memcpy(g1 + 4 * j, s1 + t.column_offsets[j], 4);
      }
      s0 = g0;
      s1 = g1;
    }
    convert_row_pair(kernel, s0, s1, out.y + 2 * r * w, out.y + (2 * r + 1) * w, out.u + r * cw, out.v + r * cw, w);
  }
}

}  // namespace

ConvertKernel best_convert_kernel() {
#ifdef KIV_HAVE_AVX2_KERNEL
  // Both features are needed, as the kernel is compiled for both and would stop with an illegal
  // instruction without them. The static results are worked out on the first call and kept.
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx512) return ConvertKernel::avx512;
  if (avx2) return ConvertKernel::avx2;
#endif
  return ConvertKernel::scalar;
}

const char* kernel_name(ConvertKernel k) {
  switch (k) {
    case ConvertKernel::avx512:
      return "avx512";
    case ConvertKernel::avx2:
      return "avx2";
    default:
      return "scalar";
  }
}

std::vector<ConvertKernel> available_convert_kernels() {
  std::vector<ConvertKernel> out{ConvertKernel::scalar};
#ifdef KIV_HAVE_AVX2_KERNEL
  if (__builtin_cpu_supports("avx2")) out.push_back(ConvertKernel::avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) out.push_back(ConvertKernel::avx512);
#endif
  return out;
}

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this thread may run on, so a CPU affinity limit lowers the number. The
  // call can fail, for instance when the kernel's mask is larger than cpu_set_t, and the fallback
  // may return 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

ScaleTables ScaleTables::make(std::uint32_t capture_width, std::uint32_t capture_height, std::uint32_t encode_width,
                              std::uint32_t encode_height) {
  ScaleTables t;
  t.capture_width = capture_width;
  t.capture_height = capture_height;
  t.encode_width = encode_width;
  t.encode_height = encode_height;
  // A zero side still samples pixel 0; the size check asks for that pixel to be there.
  const std::uint64_t last_col = capture_width == 0 ? 0 : capture_width - 1;
  const std::uint64_t last_row = capture_height == 0 ? 0 : capture_height - 1;
  t.column_offsets.resize(encode_width);
  t.columns_contiguous = true;
  for (std::uint64_t j = 0; j < encode_width; ++j) {
    // Picks the source pixel at the rounded-down position: from 1920 to 1280 columns, outputs 0,
    // 1, 2 read pixels 0, 1, 3, so offsets 0, 4, 12. The 64-bit j keeps the product from
    // overflowing, and a zero encode width never reaches the division.
    t.column_offsets[j] = static_cast<std::size_t>(std::min(j * capture_width / encode_width, last_col) * 4);
    if (t.column_offsets[j] != j * 4) t.columns_contiguous = false;
  }
  t.row_indices.resize(encode_height);
  for (std::uint64_t j = 0; j < encode_height; ++j)
    t.row_indices[j] = static_cast<std::size_t>(std::min(j * capture_height / encode_height, last_row));
  return t;
}

std::uint64_t ScaleTables::needed_bytes(std::size_t stride) const {
  const std::uint64_t rows = std::max<std::uint32_t>(capture_height, 1);
  const std::uint64_t cols = std::max<std::uint32_t>(capture_width, 1);
  std::uint64_t a = 0, total = 0;
  // The last row needs only its pixels, not a full stride: 4x2 pixels with stride 32 need 32 + 16
  // = 48 bytes. A real result is at least 4, so 0 can only mean overflow and callers must not take
  // it as "nothing needed".
  if (__builtin_mul_overflow(rows - 1, std::uint64_t{stride}, &a) || __builtin_add_overflow(a, cols * 4, &total))
    return 0;
  return total;
}

I420Planes I420Planes::of(std::span<std::uint8_t> buffer, std::uint32_t width, std::uint32_t height) {
  const std::size_t luma_bytes = std::size_t{width} * height;
  const std::size_t chroma_bytes = std::size_t{width / 2} * (height / 2);
  // Only computes pointers and does not check the buffer, which must hold the luma and two chroma
  // planes. For 1280x720, U starts at 921600 and V at 1152000.
  return I420Planes{buffer.data(), buffer.data() + luma_bytes, buffer.data() + luma_bytes + chroma_bytes, width,
                    height};
}

void ConvertScratch::prepare(std::uint32_t encode_width, unsigned threads) {
  row_bytes_ = std::size_t{encode_width} * 4 * 2;
  // Room for two gathered rows per band, so that bands never share memory. Growing the buffer can
  // move it, so pointers from rows() are void after this call.
  buffer_.assign(row_bytes_ * std::max(threads, 1u), 0);
}

std::uint8_t* ConvertScratch::rows(unsigned band) { return buffer_.data() + row_bytes_ * band; }

void convert_row_pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                             std::uint8_t* u, std::uint8_t* v, std::size_t pixels) {
  // The reference for the vector kernels, which also use it for their tails; a change to the
  // arithmetic has to be made in all three. It works on whole 2x2 blocks, so pixels should be
  // even.
  for (std::size_t k = 0; k < pixels / 2; ++k) {
    const std::uint8_t* a = row0 + 8 * k;  // p00, then p01 at a + 4
    const std::uint8_t* b = row1 + 8 * k;  // p10, then p11 at b + 4
    y0[2 * k] = luma(a[2], a[1], a[0]);
    y0[2 * k + 1] = luma(a[6], a[5], a[4]);
    y1[2 * k] = luma(b[2], b[1], b[0]);
    y1[2 * k + 1] = luma(b[6], b[5], b[4]);
    // Four samples plus 2 before the shift round the mean to nearest. Signed int is needed because
    // the chroma sums below can be negative.
    const int rm = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    const int gm = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int bm = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    // Pure blue gives (112 * 255 + 128) >> 8 = 112, so U is 240. Its V sum is -4462, which the
    // shift rounds down to -18, giving 110. Both stay within 16 to 240.
    u[k] = static_cast<std::uint8_t>(((-38 * rm - 74 * gm + 112 * bm + 128) >> 8) + 128);
    v[k] = static_cast<std::uint8_t>(((112 * rm - 94 * gm - 18 * bm + 128) >> 8) + 128);
  }
}

void convert_row_pair(ConvertKernel kernel, const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                      std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t pixels) {
#ifdef KIV_HAVE_AVX2_KERNEL
  // The caller must pass a kernel this processor supports, for instance from
  // best_convert_kernel(); nothing is checked here.
  if (kernel == ConvertKernel::avx512) return row_pair_avx512(row0, row1, y0, y1, u, v, pixels);
  if (kernel == ConvertKernel::avx2) return row_pair_avx2(row0, row1, y0, y1, u, v, pixels);
#endif
  (void)kernel;
  convert_row_pair_scalar(row0, row1, y0, y1, u, v, pixels);
}

ConvertWorkers::ConvertWorkers(unsigned helpers) : helpers_(std::min(helpers, kConversionMaxThreads - 1)) {}

ConvertWorkers::~ConvertWorkers() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ConvertWorkers::drain(unsigned slot) {
  for (std::size_t c = next_.fetch_add(1, std::memory_order_relaxed); c < chunks_;
       c = next_.fetch_add(1, std::memory_order_relaxed))
    (*task_)(c, slot);
}

void ConvertWorkers::helper_loop(unsigned slot) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || (open_ && generation_ != seen); });
    if (quit_) return;
    seen = generation_;
    ++active_;
    lock.unlock();
    drain(slot);
    lock.lock();
    if (--active_ == 0) idle_.notify_one();
  }
}

void ConvertWorkers::run(std::size_t chunks, const std::function<void(std::size_t, unsigned)>& task) {
  if (helpers_ == 0 || chunks <= 1) {
    for (std::size_t c = 0; c < chunks; ++c) task(c, 0);
    return;
  }
  // The first job runs alone and the second shared, so that both have a time; then the caller alone unless the
  // shared ones are a tenth faster on average: a change of kind costs the next job the picture's lines, which
  // the other threads' caches hold, so near a tie the kind stays.
  auto prefer_alone = [this] { return alone_ns_ == 0 || (shared_ns_ != 0 && 10 * shared_ns_ >= 9 * alone_ns_); };
  const bool preferred = prefer_alone();
  const bool probe = jobs_++ == next_probe_;
  const bool alone = probe ? !preferred : preferred;
  const auto t0 = std::chrono::steady_clock::now();
  if (alone) {
    for (std::size_t c = 0; c < chunks; ++c) task(c, 0);
  } else {
    run_shared(chunks, task);
  }
  const double ns = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  double& mean = alone ? alone_ns_ : shared_ns_;
  mean = mean == 0 ? ns : mean + (ns - mean) / 8;
  last_alone_ = alone;
  if (probe) {
    probe_gap_ = prefer_alone() == preferred ? std::min(2 * probe_gap_, kLastProbeGap) : kFirstProbeGap;
    next_probe_ = jobs_ + probe_gap_;
  }
}

void ConvertWorkers::run_shared(std::size_t chunks, const std::function<void(std::size_t, unsigned)>& task) {
  if (threads_.empty())
    for (unsigned k = 1; k <= helpers_; ++k)
      threads_.push_back(thread::spawn("kiv-convert", [this, k] { helper_loop(k); }));
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    chunks_ = chunks;
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
    open_ = true;
  }
  wake_.notify_all();
  drain(0);
  // Closing under the lock keeps a helper that wakes from now on out of this job; the ones inside finish the
  // chunk they hold.
  std::unique_lock lock(mutex_);
  open_ = false;
  idle_.wait(lock, [&] { return active_ == 0; });
  task_ = nullptr;
}

void convert_picture(const ScaleTables& t, const std::uint8_t* src, std::size_t stride, I420Planes out,
                     ConvertKernel kernel, ConvertScratch& scratch, ConvertWorkers* workers) {
  const std::size_t pairs = t.encode_height / 2;
  if (workers == nullptr || workers->helpers() == 0) {
    convert_band(t, src, stride, out, 0, pairs, kernel, scratch.rows(0));
    return;
  }
  // Chunks of 16 row pairs (about 4 us at 1080p with a vector kernel): small enough that the last one taken
  // delays nobody, large enough that taking one costs nothing.
  constexpr std::size_t kChunkPairs = 16;
  const std::size_t chunks = (pairs + kChunkPairs - 1) / kChunkPairs;
  workers->run(chunks, [&](std::size_t c, unsigned slot) {
    const std::size_t begin = c * kChunkPairs;
    convert_band(t, src, stride, out, begin, std::min(pairs, begin + kChunkPairs), kernel, scratch.rows(slot));
  });
}

}  // namespace kiv::encode
