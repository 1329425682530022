#include "encode/encoder_session.hpp"

#include <gtest/gtest.h>

#include "encode/h264_test_util.hpp"

using namespace kiv;
using namespace kiv::encode;

namespace {

// A gradient with a block whose place follows `seed`.
capture::CapturedFrame picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    const auto x = static_cast<std::uint32_t>((i / 4) % w), y = static_cast<std::uint32_t>((i / 4) / w);
    const bool block = x / 8 == seed % (w / 8) && y / 8 == 1;
    px[i] = static_cast<std::uint8_t>(block ? 250 : x * 3);
    px[i + 1] = static_cast<std::uint8_t>(y * 3);
    px[i + 2] = 128;
    px[i + 3] = 255;
  }
  return capture::CapturedFrame{std::make_shared<const capture::FrameBytes>(std::move(px)), w, h, w * 4};
}

}  // namespace

// New targets go to the running encoder (the stream goes on without a key frame); a new capture size starts a
// new stream at that size.
TEST(EncoderSession, RetunesInPlaceAndStartsAnewForANewSize) {
  EncoderOptions one;
  one.processors = 1;  // one slice: the only IDR pictures are a stream's first and the forced ones
  EncoderSession session(one);
  test::H264Decoder viewer;
  auto encode = [&](std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    EXPECT_TRUE(session.fit(w, h).ok());
    auto bytes = session.encode(picture(w, h, seed));
    EXPECT_TRUE(bytes.ok());
    EXPECT_FALSE(bytes->empty());
    auto shown = viewer.decode(*bytes);
    EXPECT_TRUE(shown);
    if (shown) {
      EXPECT_EQ(shown->width, static_cast<int>(w));
      EXPECT_EQ(shown->height, static_cast<int>(h));
    }
    return test::is_idr(*bytes);
  };
  ASSERT_TRUE(session.prepare(64, 48, 1'500'000, 30).ok());
  EXPECT_TRUE(encode(64, 48, 0));
  EXPECT_FALSE(encode(64, 48, 1));
  ASSERT_TRUE(session.prepare(64, 48, 2'000'000, 15).ok());
  EXPECT_FALSE(encode(64, 48, 2));
  session.force_key_frame();
  EXPECT_TRUE(encode(64, 48, 3));
  EXPECT_FALSE(encode(64, 48, 4));
  ASSERT_TRUE(session.prepare(96, 64, 2'000'000, 15).ok());  // the size is taken by fit, not here
  EXPECT_TRUE(encode(96, 64, 5));
  EXPECT_FALSE(encode(96, 64, 6));
}
