// The colour description in the encoder's sequence parameter set, read back bit by bit: decoders convert the
// pictures back with the matrix and range the conversion used (BT.601, limited range).
#include <gtest/gtest.h>

#include <optional>

#include "encode/h264_encoder.hpp"
#include "h264_test_util.hpp"

using namespace kiv;
using namespace kiv::encode;

namespace {

// Exp-Golomb reader over an RBSP (emulation prevention bytes removed).
class Bits {
 public:
  explicit Bits(std::vector<std::uint8_t> rbsp) : b_(std::move(rbsp)) {}
  std::uint32_t u(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= b_.size() * 8) throw std::out_of_range("SPS ends early");
      v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (u(1) == 0) ++zeros;
    return (1u << zeros) - 1 + u(zeros);
  }
  std::int32_t se() {
    auto k = ue();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }

 private:
  std::vector<std::uint8_t> b_;
  std::size_t pos_ = 0;
};

struct ColourDescription {
  bool signal_type = false, full_range = false, colour = false;
  unsigned format = 0, primaries = 0, transfer = 0, matrix = 0;
};

// The SPS of an Annex-B access unit, without its NAL header.
std::optional<std::vector<std::uint8_t>> sps_rbsp(std::span<const std::uint8_t> au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (!(au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) || (au[i + 3] & 0x1f) != 7) continue;
    std::vector<std::uint8_t> out;
    int zeros = 0;
    for (std::size_t j = i + 4; j < au.size(); ++j) {
      if (zeros >= 2 && au[j] == 1) break;  // the next start code
      if (zeros >= 2 && au[j] == 3) {
        zeros = 0;
        continue;
      }
      zeros = au[j] == 0 ? zeros + 1 : 0;
      out.push_back(au[j]);
    }
    return out;
  }
  return std::nullopt;
}

ColourDescription read_colour(std::vector<std::uint8_t> rbsp) {
  Bits b(std::move(rbsp));
  const auto profile = b.u(8);
  b.u(16);  // constraint flags, level
  b.ue();   // seq_parameter_set_id
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128) {
    if (b.ue() == 3) b.u(1);  // chroma_format_idc, separate_colour_plane
    b.ue();
    b.ue();
    b.u(1);
    if (b.u(1)) throw std::runtime_error("scaling matrices are not read here");
  }
  b.ue();  // log2_max_frame_num_minus4
  const auto poc = b.ue();
  if (poc == 0) {
    b.ue();
  } else if (poc == 1) {
    b.u(1);
    b.se();
    b.se();
    for (auto n = b.ue(); n > 0; --n) b.se();
  }
  b.ue();  // max_num_ref_frames
  b.u(1);
  b.ue();  // width, height in macroblocks
  b.ue();
  if (!b.u(1)) b.u(1);  // frame_mbs_only, mb_adaptive_frame_field
  b.u(1);               // direct_8x8_inference
  if (b.u(1))
    for (int k = 0; k < 4; ++k) b.ue();  // cropping
  ColourDescription c;
  if (!b.u(1)) return c;                 // no VUI
  if (b.u(1) && b.u(8) == 255) b.u(32);  // aspect ratio
  if (b.u(1)) b.u(1);                    // overscan
  c.signal_type = b.u(1);
  if (!c.signal_type) return c;
  c.format = b.u(3);
  c.full_range = b.u(1);
  c.colour = b.u(1);
  if (c.colour) {
    c.primaries = b.u(8);
    c.transfer = b.u(8);
    c.matrix = b.u(8);
  }
  return c;
}

}  // namespace

TEST(EncoderColour, SpsCarriesBt601LimitedRangeForEverySize) {
  for (auto [w, h] : {std::pair{640u, 360u}, std::pair{1920u, 1080u}, std::pair{2560u, 1440u}}) {
    auto e = create_h264_encoder(w, h, 1'000'000, 30);
    ASSERT_TRUE(e) << e.error().text();
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 0x80);
    ASSERT_TRUE(convert_bgrx_frame(*e, px, w * 4));
    auto au = encode_h264_frame(*e);
    ASSERT_TRUE(au) << au.error().text();
    auto sps = sps_rbsp(*au);
    ASSERT_TRUE(sps) << w << "x" << h;
    auto c = read_colour(*sps);
    EXPECT_TRUE(c.signal_type) << w;
    EXPECT_EQ(c.format, 5u) << w;  // unspecified
    EXPECT_FALSE(c.full_range) << w;
    ASSERT_TRUE(c.colour) << w;
    EXPECT_EQ(c.primaries, 6u) << w;  // SMPTE 170M
    EXPECT_EQ(c.transfer, 6u) << w;
    EXPECT_EQ(c.matrix, 6u) << w;
    // Still a stream the decoder takes.
    test::H264Decoder dec;
    EXPECT_TRUE(dec.decode(*au)) << w;
  }
}
