/*
 * Follows a picture from captured 4-byte pixels to an H.264 access unit. The capture size decides
 * the even-sided encode size, scale tables pick the source pixels to sample, and
 * convert_bgrx_frame writes the Y, U and V planes into the encoder's own buffer. encode_h264_frame
 * then reads that buffer, so a conversion comes before the encode it is meant for. The kernels and
 * the worker threads may change only the speed, so their output is compared byte for byte.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "encode/bgrx_to_i420.hpp"
#include "encode/h264_encoder.hpp"
#include "encode/h264_test_util.hpp"

using namespace kiv;
using namespace kiv::encode;

namespace {

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  // Widening w first makes the whole product size_t, so a large picture can't wrap in 32 bits.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  return px;
}

// The same seed gives the same bytes on each run, so a mismatch between kernels can be repeated.
std::vector<std::uint8_t> noise(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// A picture with smooth gradients and a few hard edges, like a desktop.
std::vector<std::uint8_t> scene(std::uint32_t w, std::uint32_t h, int shift) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      // Tiles of 64 pixels, one in three of them a box along the diagonals. A larger shift moves
      // the pattern left: with shift 8, the box edge at x = 64 is found at x = 56. That gives
      // successive pictures motion to predict.
      bool box = ((x + shift) / 64 + y / 64) % 3 == 0;
      p[0] = static_cast<std::uint8_t>(box ? 230 : (x * 255 / w));
      p[1] = static_cast<std::uint8_t>(box ? 40 : (y * 255 / h));
      p[2] = static_cast<std::uint8_t>(box ? 60 : ((x + y + shift) & 0xFF));
      p[3] = 255;
    }
  return px;
}

EncoderOptions with(std::optional<unsigned> processors, std::optional<unsigned> threads,
                    std::optional<ConvertKernel> kernel) {
  EncoderOptions o;
  o.processors = processors;
  o.conversion_threads = threads;
  o.kernel = kernel;
  return o;
}

// w and h are the capture's size, from which the encoder derives the picture's. convert_bgrx_frame
// gets only bytes and a stride, so it has to find the capture size in the encoder.
H264Encoder make(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate = 1'500'000, EncoderOptions o = {}) {
  auto e = create_h264_encoder(w, h, bitrate, 30, o);
  EXPECT_TRUE(e) << e.error().text();
  return std::move(*e);
}

}  // namespace

// Both sides share one scale; the result is rounded, then lowered to even, and is at least 2.
// 1921x1081 is bound by its height: 1921 * 1080 / 1081 = 1919.2, rounded to 1919 and lowered to
// 1918. For 3440x1440 the height is 803.7, which rounds to 804, already even.
TEST(EncodeSize, FitsFullHdWithEvenSides) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {{2560, 1440, 1920, 1080},
                                                                                          {3440, 1440, 1920, 804},
                                                                                          {1366, 768, 1366, 768},
                                                                                          {1365, 767, 1364, 766},
                                                                                          {1, 1, 2, 2},
                                                                                          {0, 0, 2, 2},
                                                                                          {1921, 1081, 1918, 1080},
                                                                                          {3840, 2160, 1920, 1080},
                                                                                          {1920, 1080, 1920, 1080},
                                                                                          {1080, 1920, 608, 1080},
                                                                                          {65535, 2, 1920, 2}};
  for (auto [cw, ch, ew, eh] : cases) {
    auto s = encode_size_for(cw, ch);
    EXPECT_EQ(s.width, ew) << cw << "x" << ch;
    EXPECT_EQ(s.height, eh) << cw << "x" << ch;
  }
}

TEST(ScaleTables, HalfSizeTakesEverySecondRowAndColumn) {
  auto t = ScaleTables::make(3840, 2160, 1920, 1080);
  EXPECT_FALSE(t.columns_contiguous);
  // Column offsets count bytes and row indices count rows: column 1 samples source pixel 2, at
  // byte 8, while row 1 samples source row 2.
  for (std::size_t j = 0; j < 1920; ++j) ASSERT_EQ(t.column_offsets[j], j * 8);
  for (std::size_t j = 0; j < 1080; ++j) ASSERT_EQ(t.row_indices[j], j * 2);
  auto same = ScaleTables::make(1366, 768, 1366, 768);
  EXPECT_TRUE(same.columns_contiguous);
  auto odd = ScaleTables::make(1365, 767, 1364, 766);
  // Positions round down: the last column is 1363 * 1365 / 1364 = 1363.999, which gives pixel
  // 1363. The capture's own last column and row are never sampled here.
  EXPECT_EQ(odd.column_offsets.back(), 1363u * 4);
  EXPECT_EQ(odd.row_indices.back(), 765u);
}

TEST(Conversion, KnownPixels) {
  struct Case {
    std::uint8_t b, g, r, y, u, v;
  };
  const Case cases[] = {{255, 255, 255, 235, 128, 128},
                        {0, 0, 0, 16, 128, 128},
                        {0, 0, 255, 82, 90, 240},
                        {0, 255, 0, 144, 54, 34},
                        {255, 0, 0, 41, 240, 110}};
  for (auto kernel : available_convert_kernels()) {
    for (const auto& c : cases) {
      auto e = make(2, 2, 1'500'000, with(std::nullopt, std::nullopt, kernel));
      auto px = solid(2, 2, c.b, c.g, c.r);
      ASSERT_TRUE(convert_bgrx_frame(e, px, 8));
      auto p = e.i420();
      // In a 2x2 picture the four luma bytes come first, then one U and one V. The range is the
      // limited one, with black at 16, white at 235 and colourless chroma at 128.
      for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_EQ(p[4], c.u);
      EXPECT_EQ(p[5], c.v);
    }
  }
}

TEST(Conversion, BlockOfRedGreenBlueWhiteAveragesToGrey) {
  auto e = make(2, 2);
  // Each colour channel is 255 in two of the four pixels, so its mean over the block is 127.5. The
  // block's one chroma pair is therefore neutral, while luma stays separate for each pixel.
  const std::uint8_t px[16] = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255};
  ASSERT_TRUE(convert_bgrx_frame(e, px, 8));
  auto p = e.i420();
  EXPECT_EQ(p[0], 82);
  EXPECT_EQ(p[1], 144);
  EXPECT_EQ(p[2], 41);
  EXPECT_EQ(p[3], 235);
  EXPECT_EQ(p[4], 128);
  EXPECT_EQ(p[5], 128);
}

TEST(Conversion, VectorKernelMatchesScalarOnOddSizesAndThreadCounts) {
  if (best_convert_kernel() == ConvertKernel::scalar) GTEST_SKIP() << "no vector kernel on this processor";
  // The sizes mix captures sampled one to one (1366x768), halved (3840x2160), cut to even sides
  // (37x23) and shrunk to fit (1921x1081, 33x4000), since contiguous and picked columns can take
  // different paths.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{2, 2},      {37, 23},     {64, 2},      {66, 6},
                                                           {1366, 768}, {1921, 1081}, {3840, 2160}, {33, 4000}};
  for (auto [w, h] : sizes) {
    const std::size_t stride = std::size_t{w} * 4 + 12;  // padded rows too
    auto src = noise(stride * h, w * 31 + h);
    std::vector<std::uint8_t> reference;
    for (auto kernel : available_convert_kernels()) {
      for (unsigned threads : {1u, 3u, 4u}) {
        auto e = make(w, h, 1'500'000, with(std::nullopt, threads, kernel));
        ASSERT_TRUE(convert_bgrx_frame(e, src, stride));
        std::vector<std::uint8_t> got(e.i420().begin(), e.i420().end());
        // The first kernel on one thread sets the reference. The later runs must match it exactly,
        // so neither the kernel nor the way rows are shared among threads may show in the picture.
        if (reference.empty()) reference = got;
        ASSERT_EQ(got, reference) << w << "x" << h << " " << kernel_name(kernel) << " threads " << threads;
      }
    }
  }
}

TEST(Conversion, RowKernelsAgreeOnEveryWidthUpTo100) {
  if (best_convert_kernel() == ConvertKernel::scalar) GTEST_SKIP() << "no vector kernel on this processor";
  // Steps of 2 go through the even widths, so a vector kernel meets many lengths of leftover
  // pixels at the end of a row.
  for (std::size_t w = 2; w <= 100; w += 2) {
    auto rows = noise(w * 8, static_cast<unsigned>(w));
    // Two rows of luma take 2 * w bytes and U and V take w / 2 each, 3 * w together.
    std::vector<std::uint8_t> a(w * 3);
    convert_row_pair_scalar(rows.data(), rows.data() + w * 4, a.data(), a.data() + w, a.data() + 2 * w,
                            a.data() + 2 * w + w / 2, w);
    for (auto kernel : available_convert_kernels()) {
      std::vector<std::uint8_t> b(w * 3);
      convert_row_pair(kernel, rows.data(), rows.data() + w * 4, b.data(), b.data() + w, b.data() + 2 * w,
                       b.data() + 2 * w + w / 2, w);
      ASSERT_EQ(a, b) << w << " " << kernel_name(kernel);
    }
  }
}

TEST(Conversion, ExtremePixelsAgreeAcrossKernels) {
  // Every combination of 0 and 255 over the channels of a 2x2 block, with byte 3 set and unset.
  std::vector<std::uint8_t> rows(2 * 64 * 4);
  for (std::size_t p = 0; p < 128; ++p)
    for (int c = 0; c < 4; ++c) rows[p * 4 + c] = ((p * 7 + c * 3) >> (c % 3)) & 1 ? 255 : 0;
  std::vector<std::uint8_t> a(64 * 3);
  // The 128 pixels are two rows of 64, so the second row starts at byte 256. In the output, luma
  // ends at 128 and V starts 32 bytes after U, at 160.
  convert_row_pair_scalar(rows.data(), rows.data() + 256, a.data(), a.data() + 64, a.data() + 128, a.data() + 160, 64);
  for (auto kernel : available_convert_kernels()) {
    std::vector<std::uint8_t> b(64 * 3);
    convert_row_pair(kernel, rows.data(), rows.data() + 256, b.data(), b.data() + 64, b.data() + 128, b.data() + 160,
                     64);
    ASSERT_EQ(a, b) << kernel_name(kernel);
  }
}

TEST(Conversion, WorkersAreStartedOnceAndRunEveryChunkOncePerPicture) {
  // Many pictures through one set of workers: the threads that ran chunks are the caller and the same helpers
  // every time, each chunk runs exactly once per picture, and no slot is used by two threads at once.
  for (unsigned helpers : {1u, 3u}) {
    ConvertWorkers workers(helpers);
    std::mutex m;
    std::set<std::thread::id> ran_on;
    std::atomic<int> in_slot[kConversionMaxThreads] = {};
    bool slot_shared = false;
    for (int picture = 0; picture < 300; ++picture) {
      // The counters live only for this picture and the job refers to them, so run must not return
      // while a chunk is still being worked on. The chunk count goes from 1 to 70, which includes
      // jobs with fewer chunks than threads.
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(1 + picture % 70));
      workers.run(runs.size(), [&](std::size_t chunk, unsigned slot) {
        // A count other than 0 before the add means that another thread is inside the same slot.
        // Anything a job keeps per slot relies on this never happening.
        if (in_slot[slot].fetch_add(1) != 0) slot_shared = true;
        runs[chunk].fetch_add(1);
        {
          std::lock_guard lock(m);
          ran_on.insert(std::this_thread::get_id());
        }
        in_slot[slot].fetch_sub(1);
      });
      for (std::size_t c = 0; c < runs.size(); ++c) ASSERT_EQ(runs[c].load(), 1) << picture << " " << c;
    }
    EXPECT_FALSE(slot_shared);
    // An upper bound, because a helper that wakes late may find no chunk left in any picture.
    // Threads started anew for each picture would push the number of ids past it.
    EXPECT_LE(ran_on.size(), 1u + helpers);
    EXPECT_TRUE(ran_on.count(std::this_thread::get_id()));
  }
}

TEST(Conversion, WorkersRunAloneWhileTheirHelpersAreSlower) {
  // Helpers that stall on every chunk they take (as a helper preempted on a busy machine does): after a first job
  // alone and a second shared the caller works alone, sharing again only on the tries after 16 and then 32 more
  // jobs (a helper woken too late for a shared job can make a few more shared); every chunk still runs once per job.
  ConvertWorkers workers(3);
  const std::size_t jobs = 64;
  std::size_t shared = 0;
  for (std::size_t job = 0; job < jobs; ++job) {
    std::vector<std::atomic<int>> runs(4);
    workers.run(runs.size(), [&](std::size_t chunk, unsigned slot) {
      // Slot 0 is the caller. Alone it needs about 4 ms for the four chunks, while a job in which
      // a helper takes even one lasts 30 ms or more, so sharing measures as slower.
      std::this_thread::sleep_for(std::chrono::milliseconds(slot == 0 ? 1 : 30));
      runs[chunk].fetch_add(1);
    });
    for (std::size_t c = 0; c < runs.size(); ++c) ASSERT_EQ(runs[c].load(), 1) << job << " " << c;
    if (!workers.last_alone()) ++shared;
    if (job < 2) {
      EXPECT_EQ(workers.last_alone(), job == 0) << job;
    }
  }
  // About three shared jobs are expected: the second one, then one after 16 and one after 32 more
  // jobs alone. The bounds leave room for timing, and the last job falls in the long stretch alone
  // that follows.
  EXPECT_GE(shared, 2u);
  EXPECT_LE(shared, 8u);
  EXPECT_TRUE(workers.last_alone());
}

TEST(Conversion, ShortBufferIsRefusedAndLeavesThePictureAlone) {
  auto e = make(4, 2);
  // A known pattern shows any byte written before the size check. The 22 bytes given hold the
  // whole first row of 16, so a conversion that checked row by row would already have changed the
  // picture.
  std::memset(e.i420().data(), 0x55, e.i420().size());
  std::vector<std::uint8_t> px(22, 0);
  auto r = convert_bgrx_frame(e, px, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "BGRA buffer too small (22 < 32)");
  for (auto b : e.i420()) ASSERT_EQ(b, 0x55);
  std::vector<std::uint8_t> enough(32, 0);
  EXPECT_TRUE(convert_bgrx_frame(e, enough, 16));
}

TEST(Conversion, SizesAreCheckedWithoutWrapping) {
  // A zero-sized capture still needs the one pixel it samples; a huge stride cannot wrap the size check.
  auto zero = make(0, 0);
  auto r = convert_bgrx_frame(zero, std::span<const std::uint8_t>(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "BGRA buffer too small (0 < 4)");
  auto tall = make(2, 4000000);
  std::vector<std::uint8_t> px(64, 0);
  EXPECT_FALSE(convert_bgrx_frame(tall, px, std::numeric_limits<std::size_t>::max() / 2));
  auto t = ScaleTables::make(4294967295u, 4294967295u, 1920, 1080);
  // The last sampled row times the stride is about 4.29e9 * 1.72e10 = 7.4e19, more than 64 bits
  // hold. needed_bytes answers 0 for that, so 0 means a size that can't be met, not that no bytes
  // are needed.
  EXPECT_EQ(t.needed_bytes(std::size_t{4294967295u} * 4), 0u);
}

TEST(Encoder, RoundTripThroughTheDecoderIsClose) {
  auto e = make(640, 360, 2'000'000);
  test::H264Decoder dec;
  for (int f = 0; f < 5; ++f) {
    auto px = scene(640, 360, f * 4);
    ASSERT_TRUE(convert_bgrx_frame(e, px, 640 * 4));
    auto au = encode_h264_frame(e);
    ASSERT_TRUE(au) << au.error().text();
    ASSERT_FALSE(au->empty());
    auto pic = dec.decode(*au);
    ASSERT_TRUE(pic) << "frame " << f;
    EXPECT_EQ(pic->width, 640);
    EXPECT_EQ(pic->height, 360);
    // The decoded picture is compared with the converted planes, not with the source pixels, so
    // the figure holds only the loss from encoding. This relies on the encode leaving the buffer's
    // content as it was.
    const double q = test::psnr(pic->i420, e.i420());
    EXPECT_GT(q, 40.0) << "frame " << f;  // about 48-50 dB here
    RecordProperty("psnr_frame_" + std::to_string(f), std::to_string(q));
  }
}

TEST(Encoder, FirstAndForcedFramesAreIdr) {
  auto e = make(320, 240);
  std::vector<bool> idr;
  for (int f = 0; f < 6; ++f) {
    // The request is made before the encode and holds for one picture: frame 4 becomes an IDR and
    // frame 5 is an ordinary one again. Frame 1 has no check, so either kind is accepted there.
    if (f == 4) force_key_frame(e);
    auto px = scene(320, 240, f * 8);
    ASSERT_TRUE(convert_bgrx_frame(e, px, 320 * 4));
    auto au = encode_h264_frame(e);
    ASSERT_TRUE(au && !au->empty());
    idr.push_back(test::is_idr(*au));
    if (f == 0) {
      EXPECT_TRUE(test::has_nal(*au, 7));  // SPS before the first picture
      EXPECT_TRUE(test::has_nal(*au, 8));
    }
  }
  EXPECT_TRUE(idr[0]);
  EXPECT_FALSE(idr[2]);
  EXPECT_FALSE(idr[3]);
  EXPECT_TRUE(idr[4]);
  EXPECT_FALSE(idr[5]);
}

namespace {

// Whether the page holding p is mapped in this process (mincore fails with ENOMEM on an unmapped one).
bool is_mapped(const void* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  // mincore wants an address on a page boundary. The page size is a power of two, so the mask
  // clears the offset: with 4096-byte pages, 0x12345 becomes 0x12000.
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  return ::mincore(start, page, &resident) == 0;
}

}  // namespace

TEST(Encoder, PictureBufferIsReusedForEveryPictureAndUnmappedWithTheEncoder) {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* v_end = nullptr;
  {
    // A fixed count of 4 processors brings in the set-up for several threads on any machine.
    auto e = make(640, 360, 1'500'000, with(4, std::nullopt, std::nullopt));
    y = e.i420().data();
    ASSERT_EQ(e.i420().size(), 640u * 360 * 3 / 2);
    v_end = y + e.i420().size() - 1;
    // Through the first picture, the threads' set-up after it and the pictures that follow.
    for (int f = 0; f < 5; ++f) {
      auto px = scene(640, 360, f * 8);
      ASSERT_TRUE(convert_bgrx_frame(e, px, 640 * 4));
      ASSERT_TRUE(encode_h264_frame(e));
      EXPECT_EQ(e.i420().data(), y);
    }
    EXPECT_TRUE(e.started());
    H264Encoder moved(std::move(e));
    EXPECT_EQ(moved.i420().data(), y);
    EXPECT_TRUE(is_mapped(y));
    EXPECT_TRUE(is_mapped(v_end));
  }
  // The old addresses are only asked about, never read. The question comes straight after the
  // scope, since a later mapping could land on the same place and look like the old buffer.
  EXPECT_FALSE(is_mapped(y));
  EXPECT_FALSE(is_mapped(v_end));
}

TEST(Encoder, SliceAndThreadSetUpFollowsTheProcessorCount) {
  for (unsigned processors : {1u, 2u, 16u}) {
    auto e = make(640, 360, 1'500'000, with(processors, std::nullopt, std::nullopt));
    auto px = scene(640, 360, 0);
    ASSERT_TRUE(convert_bgrx_frame(e, px, 640 * 4));
    // Creating the encoder and converting a picture don't start the library's encoder; the first
    // encode does.
    EXPECT_FALSE(e.started());
    ASSERT_TRUE(encode_h264_frame(e));
    EXPECT_TRUE(e.started());
    SEncParamExt p;
    ASSERT_EQ(e.library()->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p), 0);
    if (processors == 1) {
      EXPECT_NE(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_FIXEDSLCNUM_SLICE);
    } else {
      // One slice and one thread for each processor, up to four: 2 processors give 2, and 16 give
      // 4.
      const unsigned n = std::min(processors, 4u);
      EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_FIXEDSLCNUM_SLICE);
      EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, n);
      EXPECT_EQ(p.iMultipleThreadIdc, static_cast<int>(n));
    }
    // The stream goes on after the set-up.
    auto next = scene(640, 360, 16);
    ASSERT_TRUE(convert_bgrx_frame(e, next, 640 * 4));
    auto au = encode_h264_frame(e);
    ASSERT_TRUE(au) << au.error().text();
  }
}

TEST(Encoder, SettingsOfARunningEncoder) {
  auto e = make(320, 240, 1'000'000);
  EXPECT_EQ(e.fps(), 30.0f);
  auto px = scene(320, 240, 0);
  ASSERT_TRUE(convert_bgrx_frame(e, px, 320 * 4));
  ASSERT_TRUE(encode_h264_frame(e));
  set_encoder_bitrate(e, 2'000'000);
  EXPECT_EQ(e.bitrate(), 2'000'000u);
  // The limit is 2147483647. A running encoder ignores the larger value and goes on with the old
  // bitrate.
  set_encoder_bitrate(e, 3'000'000'000u);  // beyond the library's signed range: kept
  EXPECT_EQ(e.bitrate(), 2'000'000u);
  set_encoder_frame_rate(e, 15.0f);
  EXPECT_EQ(e.fps(), 15.0f);
  auto clamped = make(32, 32);
  // The frame rate is brought into 5 to 60 rather than refused, so 0 becomes 5 and 100 becomes 60.
  EXPECT_EQ(create_h264_encoder(32, 32, 1000, 0)->fps(), 5.0f);
  EXPECT_EQ(create_h264_encoder(32, 32, 1000, 100)->fps(), 60.0f);
}

// Creation accepts the value and the error comes from the first encode, so a caller can't take a
// created encoder as proof that its settings are valid.
TEST(Encoder, BitrateBeyondSigned32IsRefusedAtFirstEncode) {
  auto e = make(64, 64, 3'000'000'000u);
  auto r = encode_h264_frame(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Could not covert value: 3000000000");
  EXPECT_FALSE(e.started());
}

TEST(Encoder, RateControlSkipsAreEmptyNotErrors) {
  // At 30 frames a second, 20,000 bits leave about 667 bits, or 83 bytes, for a picture. Fresh
  // noise can't be predicted from the last frame or packed that small, so rate control drops some
  // pictures. A caller has to take an empty result as success with nothing to send.
  auto e = make(1280, 720, 20'000);
  int empty = 0;
  for (int f = 0; f < 12; ++f) {
    auto px = noise(1280 * 720 * 4, f);
    ASSERT_TRUE(convert_bgrx_frame(e, px, 1280 * 4));
    auto au = encode_h264_frame(e);
    ASSERT_TRUE(au) << au.error().text();
    if (au->empty()) ++empty;
  }
  EXPECT_GT(empty, 0);
}
