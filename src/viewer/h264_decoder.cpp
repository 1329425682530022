/*
 * Wraps an OpenH264 decoder: creation sets it up for plain AVC, each decode call feeds it one
 * access unit, and destruction shuts it down. The pictures handed out are views into the decoder's
 * own buffers, so a caller has to copy what it keeps before decoding again.
 */
#include "viewer/h264_decoder.hpp"

#include <wels/codec_api.h>

#include <climits>

namespace kiv::viewer {

Result<H264Decoder> H264Decoder::create() {
  ISVCDecoder* dec = nullptr;
  if (long rc = WelsCreateDecoder(&dec); rc != 0 || !dec)
    return Error(fmt::format("OpenH264 decoder init failed: WelsCreateDecoder returned {}", rc));
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  p.eEcActiveIdc = ERROR_CON_DISABLE;
  if (long rc = dec->Initialize(&p); rc != 0) {
    // No H264Decoder owns the pointer yet, so it has to be released here.
    WelsDestroyDecoder(dec);
    return Error(fmt::format("OpenH264 decoder init failed: Initialize returned {}", rc));
  }
  return H264Decoder(dec);
}

H264Decoder::~H264Decoder() {
  // A moved-from object holds null and has nothing to release.
  if (!dec_) return;
  dec_->Uninitialize();
  WelsDestroyDecoder(dec_);
}

H264Decoder::Output H264Decoder::decode(std::span<const std::uint8_t> au) {
  Output out;
  // The decoder takes its length as an int, so a larger size would not survive the cast.
  if (au.empty() || au.size() > static_cast<std::size_t>(INT_MAX)) {
    out.error = "access unit of unusable size";
    return out;
  }
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  DECODING_STATE rc = dec_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
  // An error state does not end the call: the output may carry both an error and a picture.
  if (rc != dsErrorFree) out.error = fmt::format("OpenH264 decoding state 0x{:x}", static_cast<unsigned>(rc));
  if (info.iBufferStatus == 1 && planes[0] && planes[1] && planes[2]) {
    const auto& b = info.UsrData.sSystemBuffer;
    if (b.iWidth > 0 && b.iHeight > 0 && b.iStride[0] > 0 && b.iStride[1] > 0) {
      PictureView v;
      v.width = static_cast<std::uint32_t>(b.iWidth);
      v.height = static_cast<std::uint32_t>(b.iHeight);
      v.y = planes[0];
      v.u = planes[1];
      v.v = planes[2];
      v.y_stride = static_cast<std::size_t>(b.iStride[0]);
      // U and V share the second stride.
      v.uv_stride = static_cast<std::size_t>(b.iStride[1]);
      out.picture = v;
    }
  }
  return out;
}

}  // namespace kiv::viewer
