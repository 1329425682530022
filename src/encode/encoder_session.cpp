#include "encode/encoder_session.hpp"

#include "app_log/app_log.hpp"
#include "encode/video_pipeline.hpp"

namespace kiv::encode {

Result<void> EncoderSession::prepare(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate, std::uint32_t fps) {
  if (!encoder_) {
    auto made = create_h264_encoder(w, h, bitrate, fps, options_);
    if (!made) return made.error();
    encoder_.emplace(std::move(*made));
    log::info(kPipelineTarget, "Video encoder: capture {}x{} -> encode {}x{} @ {} kbps, {} fps", w, h,
              encoder_->encode_width(), encoder_->encode_height(), bitrate / 1000, fps);
  } else if (encoder_->started()) {
    if (bitrate != encoder_->bitrate()) set_encoder_bitrate(*encoder_, bitrate);
    if (static_cast<float>(fps) != encoder_->fps()) set_encoder_frame_rate(*encoder_, static_cast<float>(fps));
  } else if (bitrate != encoder_->bitrate() || static_cast<float>(fps) != encoder_->fps()) {
    // Not yet running: settings are taken by a new encoder rather than changed in place.
    auto made = create_h264_encoder(encoder_->capture_width(), encoder_->capture_height(), bitrate, fps, options_);
    if (made) encoder_.emplace(std::move(*made));
  }
  return ok();
}

void EncoderSession::force_key_frame() { encode::force_key_frame(*encoder_); }

Result<void> EncoderSession::fit(std::uint32_t w, std::uint32_t h) {
  if (encoder_->capture_width() == w && encoder_->capture_height() == h) return ok();
  auto made = create_h264_encoder(w, h, encoder_->bitrate(), static_cast<std::uint32_t>(encoder_->fps()), options_);
  if (!made) return made.error();
  encoder_.emplace(std::move(*made));
  return ok();
}

Result<std::vector<std::uint8_t>> EncoderSession::encode(const capture::CapturedFrame& picture) {
  auto converted = convert_bgrx_frame(*encoder_, picture.data(), picture.stride);
  if (!converted) return converted.error();
  return encode_h264_frame(*encoder_);
}

}  // namespace kiv::encode
