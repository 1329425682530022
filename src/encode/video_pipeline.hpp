#pragma once
// The screen stream of one host session: capture the selected monitor, convert, encode, and hand each encoded
// picture to the session's video track, paced to the target frame rate, with key frames on request and at least
// every 10 s.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "capture/monitor_info.hpp"
#include "capture/desktop_capturer.hpp"
#include "common/result.hpp"
#include "encode/h264_encoder.hpp"
#include "encode/key_frame_scheduler.hpp"
#include "encode/pipeline_clock.hpp"
#include "encode/stream_controls.hpp"

namespace kiv::encode {

inline constexpr std::string_view kPipelineTarget = "kiv_zuvu_agent::webrtc_peer";

inline constexpr std::chrono::milliseconds kCaptureErrorBackoff{150};
inline constexpr std::chrono::milliseconds kCaptureRetryBackoff{100};
inline constexpr std::chrono::milliseconds kSampleDurationMin{1};
inline constexpr std::chrono::seconds kSampleDurationMax{5};

// One encoded picture: one H.264 access unit as an Annex-B byte stream (start codes, SPS/PPS before IDR slices).
struct VideoSample {
  std::vector<std::uint8_t> data;
  std::chrono::system_clock::time_point timestamp;  // wall-clock time of writing
  std::chrono::nanoseconds duration;
};

// Where the pipeline writes its samples (the session's H.264 track). Called from the pipeline's worker thread,
// in order and one at a time; it returns once the write has finished. A failed write is not retried.
class VideoSampleSink {
 public:
  virtual ~VideoSampleSink() = default;
  virtual Result<void> write_sample(VideoSample sample) = 0;
};

// What the session shares with the pipeline.
struct VideoPipelineShared {
  std::shared_ptr<capture::MonitorList> monitors;  // replaced at start and after each monitor switch
  std::stop_token stop;  // the session's: the loop ends at its next round once stop is requested
  std::shared_ptr<StreamControls> controls;
  std::shared_ptr<VideoSampleSink> sink;
  std::chrono::steady_clock::time_point session_start;
};

// Blocking: runs on its own worker thread, with pictures from the capturer `open_capturer` opens, until stop is
// requested or its set-up fails.
void run_video_pipeline(VideoPipelineShared shared, const capture::DesktopCapturerOpener& open_capturer,
                        PipelineClock& clock, const EncoderOptions& encoder_options = {});
// Starts run_video_pipeline on a blocking worker of the async runtime (system clock) and returns at once.
void start_video_pipeline(VideoPipelineShared shared, capture::DesktopCapturerOpener open_capturer);

// The loop's frame rate for a target (5..60) and its iteration interval, floor(1000 / fps) ms.
std::uint32_t pipeline_fps(std::uint32_t target_fps);
std::chrono::milliseconds pipeline_interval(std::uint32_t fps);
// A sample's duration: the interval for the first sample, else the time since the previous one within 1 ms..5 s.
std::chrono::nanoseconds sample_duration(std::optional<std::chrono::steady_clock::time_point> previous,
                                         std::chrono::steady_clock::time_point now, std::chrono::milliseconds interval);

}  // namespace kiv::encode
