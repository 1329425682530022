#pragma once
// The encoder of one screen stream: made at the first picture, retuned in place to the stream's targets once it
// runs, made anew while it has not started yet or when the capture size changes.
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/desktop_capturer.hpp"
#include "common/result.hpp"
#include "encode/h264_encoder.hpp"

namespace kiv::encode {

class EncoderSession {
 public:
  explicit EncoderSession(EncoderOptions options) : options_(std::move(options)) {}

  // Before each picture of w x h: the first call makes the encoder (its error ends the stream); later ones apply
  // the bit rate and frame rate.
  Result<void> prepare(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate, std::uint32_t fps);
  // The next encoded picture is a key frame. Only after a successful prepare.
  void force_key_frame();
  // Makes a new encoder when the picture's size is not the current one's; on error the encoder is kept.
  Result<void> fit(std::uint32_t width, std::uint32_t height);
  // Converts and encodes a picture of the current size; empty when the rate control skipped it.
  Result<std::vector<std::uint8_t>> encode(const capture::CapturedFrame& picture);

 private:
  EncoderOptions options_;
  std::optional<H264Encoder> encoder_;
};

}  // namespace kiv::encode
