#pragma once
// OpenH264's decoder, called directly, for one remote video track. Error concealment is off: a picture that
// refers to something lost is not shown (the previous one stays) until the key frame that a decoding error
// asks for arrives, so the viewer never shows a smeared picture.
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "viewer/frame_packet.hpp"

class ISVCDecoder;

namespace kiv::viewer {

class H264Decoder {
 public:
  static Result<H264Decoder> create();
  H264Decoder(H264Decoder&& o) noexcept : dec_(o.dec_) { o.dec_ = nullptr; }
  H264Decoder& operator=(H264Decoder&&) = delete;
  ~H264Decoder();

  struct Output {
    std::optional<std::string> error;    // the decoder's complaint about this unit
    std::optional<PictureView> picture;  // valid until the next decode
  };
  // Decodes one Annex-B access unit.
  Output decode(std::span<const std::uint8_t> access_unit);

 private:
  explicit H264Decoder(ISVCDecoder* d) : dec_(d) {}
  ISVCDecoder* dec_;
};

}  // namespace kiv::viewer
