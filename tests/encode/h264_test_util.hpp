/*
 * Lists the NAL unit types of an encoded stream and decodes access units into packed I420, so that
 * tests can compare them with the encoder's input by PSNR.
 */
#pragma once
// Helpers of the encoder tests: NAL unit types of an Annex-B stream and an OpenH264 decoder.
#include <wels/codec_api.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kiv::test {

// A four-byte start code matches at its last three bytes. The low five bits of the next byte are
// the type: 0x67 gives 7.
inline std::vector<int> nal_types(std::span<const std::uint8_t> s) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      out.push_back(s[i + 3] & 0x1F);
      i += 3;
    }
  }
  return out;
}

inline bool has_nal(std::span<const std::uint8_t> s, int type) {
  for (int t : nal_types(s))
    if (t == type) return true;
  return false;
}
inline bool is_idr(std::span<const std::uint8_t> s) { return has_nal(s, 5); }

struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> i420;  // packed planes
};

// Carries reference pictures from call to call, so one object has to get a stream's access units
// in order.
class H264Decoder {
 public:
  H264Decoder() {
    WelsCreateDecoder(&dec_);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec_->Initialize(&p);
  }
  ~H264Decoder() {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> au) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    auto rc = dec_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    // Status 1 means that a picture is ready; anything else gives no picture.
    if (rc != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
    DecodedPicture d;
    d.width = info.UsrData.sSystemBuffer.iWidth;
    d.height = info.UsrData.sSystemBuffer.iHeight;
    const int ys = info.UsrData.sSystemBuffer.iStride[0], cs = info.UsrData.sSystemBuffer.iStride[1];
    // Rows are copied one by one because the stride can exceed the width.
    for (int r = 0; r < d.height; ++r) d.i420.insert(d.i420.end(), planes[0] + r * ys, planes[0] + r * ys + d.width);
    for (int k = 1; k <= 2; ++k)
      for (int r = 0; r < d.height / 2; ++r)
        d.i420.insert(d.i420.end(), planes[k] + r * cs, planes[k] + r * cs + d.width / 2);
    return d;
  }

 private:
  ISVCDecoder* dec_ = nullptr;
};

inline double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  double mse = se / double(std::min(a.size(), b.size()));
  // Identical input would divide by zero, so it counts as 99 dB; a mean squared error of 1 gives
  // 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kiv::test
