#pragma once
// The H.264 encoder wrapper: pictures of one capture size are scaled to fit 1920x1080 (even sides), converted to
// I420 and encoded with OpenH264 into an Annex-B byte stream.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/os.hpp"
#include "common/result.hpp"
#include "encode/bgrx_to_i420.hpp"

class ISVCEncoder;

namespace kiv::encode {

inline constexpr std::uint32_t kEncodeMaxWidth = 1920;
inline constexpr std::uint32_t kEncodeMaxHeight = 1080;
inline constexpr std::uint32_t kPipelineFpsMin = 5;
inline constexpr std::uint32_t kPipelineFpsMax = 60;

// The coded size for a capture size: scaled to fit 1920x1080 (never up), rounded, made even, at least 2.
struct EncodeSize {
  std::uint32_t width;
  std::uint32_t height;
};
EncodeSize encode_size_for(std::uint32_t capture_width, std::uint32_t capture_height);

// Creation knobs a test or benchmark may set; the defaults are the system's.
struct EncoderOptions {
  // Processors assumed for the conversion threads and the slice set-up; nullopt asks the system.
  std::optional<unsigned> processors;
  // Conversion threads; nullopt gives 1 with a vector kernel, min(processors, 4) with the scalar one.
  std::optional<unsigned> conversion_threads;
  std::optional<ConvertKernel> kernel;
  // Time base of the encoder's timestamps (the rate control reads them); nullptr is the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Uninitializes (a no-op when never initialised) and destroys an OpenH264 instance.
struct SvcEncoderDeleter {
  void operator()(ISVCEncoder* svc) const;
};

class H264Encoder {
 public:
  H264Encoder(H264Encoder&& other) noexcept = default;
  H264Encoder& operator=(H264Encoder&& other) noexcept = default;

  std::uint32_t capture_width() const { return tables_.capture_width; }
  std::uint32_t capture_height() const { return tables_.capture_height; }
  std::uint32_t encode_width() const { return tables_.encode_width; }
  std::uint32_t encode_height() const { return tables_.encode_height; }
  std::uint32_t bitrate() const { return bitrate_; }
  float fps() const { return fps_; }
  bool started() const { return started_; }
  const ScaleTables& tables() const { return tables_; }
  // The picture to encode next: Y, then U, then V of the encode size. The same pages for every picture of this
  // encoder, unmapped with it.
  std::span<std::uint8_t> i420() { return i420_.bytes(); }
  // The underlying OpenH264 instance (for reading back its parameters).
  ISVCEncoder* library() const { return svc_.get(); }

 private:
  H264Encoder() = default;
  friend Result<H264Encoder> create_h264_encoder(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                                 const EncoderOptions&);
  friend Result<void> convert_bgrx_frame(H264Encoder&, std::span<const std::uint8_t>, std::size_t);
  friend Result<std::vector<std::uint8_t>> encode_h264_frame(H264Encoder&);
  friend void force_key_frame(H264Encoder&);
  friend void set_encoder_bitrate(H264Encoder&, std::uint32_t);
  friend void set_encoder_frame_rate(H264Encoder&, float);

  ScaleTables tables_;
  // Pages of its own, unmapped with the encoder whatever the allocator is set to keep of a freed 3 MB block.
  os::MappedBytes i420_;
  ConvertScratch scratch_;
  // Null when the conversion runs on the caller alone; kept behind a pointer so the encoder stays movable.
  std::unique_ptr<ConvertWorkers> workers_;
  std::uint32_t bitrate_ = 0;
  float fps_ = 30.0f;
  std::chrono::steady_clock::time_point created_;
  std::unique_ptr<ISVCEncoder, SvcEncoderDeleter> svc_;
  bool initialised_ = false;
  bool started_ = false;
  unsigned processors_ = 0;  // 0: unknown
  unsigned conversion_threads_ = 1;
  ConvertKernel kernel_ = ConvertKernel::scalar;
  std::function<std::chrono::steady_clock::time_point()> now_;
};

// Error: "Failed to initialize OpenH264 encoder: {}".
Result<H264Encoder> create_h264_encoder(std::uint32_t capture_width, std::uint32_t capture_height,
                                        std::uint32_t bitrate, std::uint32_t fps, const EncoderOptions& options = {});
// Fills the encoder's I420 picture from a capture of its capture size. Error: "BGRA buffer too small ({} < {})".
Result<void> convert_bgrx_frame(H264Encoder& encoder, std::span<const std::uint8_t> bgrx, std::size_t stride);
// Encodes the picture now in the I420 buffer; empty when the rate control skipped it.
Result<std::vector<std::uint8_t>> encode_h264_frame(H264Encoder& encoder);
// The next encoded picture is an IDR picture.
void force_key_frame(H264Encoder& encoder);
// Apply to a running encoder; each keeps the old value when the library refuses the new one.
void set_encoder_bitrate(H264Encoder& encoder, std::uint32_t bits_per_second);
void set_encoder_frame_rate(H264Encoder& encoder, float fps);

}  // namespace kiv::encode
