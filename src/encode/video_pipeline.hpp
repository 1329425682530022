#pragma once
// The screen stream of one host session: capture the selected monitor, convert, encode, and hand each encoded
// picture to the session's video track, paced to the target frame rate, with key frames on request and at least
// every 10 s.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "capture/monitor_info.hpp"
#include "capture/screen_capturer.hpp"
#include "common/result.hpp"
#include "encode/h264_encoder.hpp"
#include "encode/stream_controls.hpp"

namespace kiv::encode {

inline constexpr std::string_view kPipelineTarget = "kiv_zuvu_agent::webrtc_peer";

inline constexpr std::chrono::milliseconds KEYFRAME_MIN_SPACING{500};
inline constexpr std::chrono::seconds KEYFRAME_REFRESH_INTERVAL{10};
inline constexpr std::chrono::milliseconds CAPTURE_ERROR_BACKOFF{150};
inline constexpr std::chrono::milliseconds CAPTURE_RETRY_BACKOFF{100};
inline constexpr std::chrono::milliseconds SAMPLE_DURATION_MIN{1};
inline constexpr std::chrono::seconds SAMPLE_DURATION_MAX{5};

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

// Monotonic time, wall time and sleeping, so tests can run the loop on a clock of their own.
class PipelineClock {
 public:
  virtual ~PipelineClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};
PipelineClock& system_pipeline_clock();

// The pictures the loop encodes: the X11 capturer, or a test's own source.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual Result<void> select_monitor(std::size_t index) = 0;
  virtual std::vector<capture::MonitorInfo> monitors() const = 0;
  virtual Result<capture::GrabOutcome> grab(std::uint32_t wait_limit_ms) = 0;
};
using FrameSourceOpener = std::function<Result<std::unique_ptr<FrameSource>>()>;

// The X11 capturer as a frame source (open_screen_capturer).
Result<std::unique_ptr<FrameSource>> open_x11_frame_source();

// What the session shares with the pipeline.
struct VideoPipelineShared {
  std::shared_ptr<capture::MonitorList> monitors;  // replaced at start and after each monitor switch
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<StreamControls> controls;
  std::shared_ptr<VideoSampleSink> sink;
  std::chrono::steady_clock::time_point session_start;
};

// Blocking: runs on its own worker thread until `stop` is set or its set-up fails.
void run_video_pipeline(VideoPipelineShared shared);
// Starts run_video_pipeline on a blocking worker of the async runtime and returns at once.
void start_video_pipeline(VideoPipelineShared shared);
void run_video_pipeline(VideoPipelineShared shared, const FrameSourceOpener& open_source, PipelineClock& clock,
                        const EncoderOptions& encoder_options = {});

// The loop's frame rate for a target (5..60) and its iteration interval, floor(1000 / fps) ms.
std::uint32_t pipeline_fps(std::uint32_t target_fps);
std::chrono::milliseconds pipeline_interval(std::uint32_t fps);
// A sample's duration: the interval for the first sample, else the time since the previous one within 1 ms..5 s.
std::chrono::nanoseconds sample_duration(std::optional<std::chrono::steady_clock::time_point> previous,
                                         std::chrono::steady_clock::time_point now, std::chrono::milliseconds interval);

}  // namespace kiv::encode
