#include "encode/video_pipeline.hpp"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "app_log/app_log.hpp"
#include "encode/encoder_session.hpp"
#include "encode/rate_window.hpp"
#include "runtime/runtime.hpp"

namespace kiv::encode {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class SystemClock final : public PipelineClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

PipelineClock& system_pipeline_clock() {
  // Never destroyed: a pipeline still winding down on a worker at the process's exit may read it after static
  // destructors have run.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

std::uint32_t pipeline_fps(std::uint32_t target_fps) {
  return std::clamp(target_fps, kPipelineFpsMin, kPipelineFpsMax);
}

milliseconds pipeline_interval(std::uint32_t fps) { return milliseconds(1000 / std::max(fps, 1u)); }

std::chrono::nanoseconds sample_duration(std::optional<Clock::time_point> previous, Clock::time_point now,
                                         milliseconds interval) {
  if (!previous) return interval;
  return std::clamp<std::chrono::nanoseconds>(now - *previous, kSampleDurationMin, kSampleDurationMax);
}

namespace {

// One session's stream between rounds: each round follows the monitor selection, grabs, encodes what is to be
// sent, publishes the statistics and sleeps out the rest of the frame interval.
class ScreenStream {
 public:
  ScreenStream(VideoPipelineShared& shared, std::unique_ptr<capture::DesktopCapturer> capturer, PipelineClock& clock,
               EncoderOptions options)
      : shared_(shared),
        ctl_(*shared.controls),
        capturer_(std::move(capturer)),
        clock_(clock),
        encoder_(std::move(options)),
        keys_(clock, ctl_.keyframe_requested),
        rates_(clock.now()) {}

  // Until stop is requested or the first encoder cannot be made.
  void run() {
    while (!shared_.stop.stop_requested()) {
      follow_monitor_selection();
      const std::uint32_t fps = pipeline_fps(ctl_.target_fps.load());
      const milliseconds interval = pipeline_interval(fps);
      const Clock::time_point round_start = clock_.now();
      keys_.begin_round();
      // A screen that changed at the last grab is grabbed without the still-screen wait, and once more a quarter
      // interval later when it shows no change: content changing at about the frame rate slips against the
      // rounds, and its change landing just after a grab would otherwise wait out the still-screen limit, a
      // round lost. That second grab of a screen gone still waits an interval, so that a still screen is grabbed
      // about as often as before, one early grab more.
      const capture::CapturedFrame* picture = grab(changing_ ? 0 : capture::kCaptureUnchangedWait);
      if (picture == nullptr && unchanged_ && changing_) {
        clock_.sleep_for(interval / 4);
        picture = grab(std::min<std::uint32_t>(capture::kCaptureUnchangedWait, std::uint32_t(interval.count())));
      }
      changing_ = !unchanged_;
      if (picture != nullptr && !encode(*picture, fps, interval)) break;
      rates_.end_round(clock_.now(), ctl_, fps);
      const auto spent = clock_.now() - round_start;
      if (spent < interval) clock_.sleep_for(interval - spent);
    }
  }

 private:
  // A failed switch is tried again on the next round.
  void follow_monitor_selection() {
    const std::size_t selected = ctl_.selected_monitor.load();
    if (selected == current_monitor_ || !capturer_->select_monitor(selected)) return;
    shared_.monitors->replace(capturer_->monitors());
    cached_frame_.reset();
    keys_.source_changed();
    current_monitor_ = selected;
  }

  // The picture to encode this round, if any: a new one, or the cached one again when the scheduler says so.
  // `unchanged_` tells whether the screen showed no change. `wait_ms`: how long after the previous grab a grab of
  // an unchanged screen returns.
  const capture::CapturedFrame* grab(std::uint32_t wait_ms) {
    auto grabbed = capturer_->grab(wait_ms);
    unchanged_ = grabbed && std::holds_alternative<capture::GrabUnchanged>(*grabbed);
    if (!grabbed) {
      log::warn(kPipelineTarget, "Capture loop error: {}", grabbed.error().chain());
      clock_.sleep_for(kCaptureErrorBackoff);
      return nullptr;
    }
    if (std::holds_alternative<capture::GrabLayoutChanged>(*grabbed)) {
      keys_.request();
      clock_.sleep_for(kCaptureRetryBackoff);
      return nullptr;
    }
    if (std::holds_alternative<capture::GrabUnchanged>(*grabbed))
      return cached_frame_ && keys_.encode_unchanged() ? &*cached_frame_ : nullptr;
    cached_frame_ = std::move(std::get<capture::CapturedFrame>(*grabbed));
    return &*cached_frame_;
  }

  // false: the first encoder could not be made, which ends the stream.
  bool encode(const capture::CapturedFrame& picture, std::uint32_t fps, milliseconds interval) {
    const std::uint32_t w = picture.width, h = picture.height;
    ctl_.frame_width.store(w);
    ctl_.frame_height.store(h);
    if (auto ready = encoder_.prepare(w, h, ctl_.target_bitrate_bps.load(), fps); !ready) {
      log::error(kPipelineTarget, "Encoder init failed: {}", ready.error().chain());
      return false;
    }
    if (keys_.take_key_frame()) encoder_.force_key_frame();
    if (auto fitted = encoder_.fit(w, h); !fitted) {
      log::warn(kPipelineTarget, "Encode frame error: {}", fitted.error().chain());
      return true;
    }
    auto bytes = encoder_.encode(picture);
    if (!bytes) {
      log::warn(kPipelineTarget, "Encode frame error: {}", bytes.error().chain());
      keys_.picture_failed();
    } else if (bytes->empty()) {
      rates_.skipped();
      keys_.picture_skipped();
    } else {
      keys_.picture_sent();
      send(std::move(*bytes), interval);
    }
    return true;
  }

  void send(std::vector<std::uint8_t> bytes, milliseconds interval) {
    const Clock::time_point t = clock_.now();
    const std::size_t size = bytes.size();
    VideoSample sample{std::move(bytes), clock_.wall_now(), sample_duration(previous_sample_, t, interval)};
    (void)shared_.sink->write_sample(std::move(sample));
    rates_.sent(size);
    previous_sample_ = t;
    if (!first_frame_logged_) {
      log::info(kPipelineTarget, "First video frame encoded after {} ms",
                std::chrono::duration_cast<milliseconds>(clock_.now() - shared_.session_start).count());
      first_frame_logged_ = true;
    }
  }

  VideoPipelineShared& shared_;
  StreamControls& ctl_;
  std::unique_ptr<capture::DesktopCapturer> capturer_;
  PipelineClock& clock_;
  EncoderSession encoder_;
  KeyFrameScheduler keys_;
  RateWindow rates_;
  std::size_t current_monitor_ = 0;
  std::optional<capture::CapturedFrame> cached_frame_;
  bool unchanged_ = false;
  bool changing_ = false;
  std::optional<Clock::time_point> previous_sample_;
  bool first_frame_logged_ = false;
};

}  // namespace

void start_video_pipeline(VideoPipelineShared shared, capture::DesktopCapturerOpener open_capturer) {
  runtime::Runtime::instance().submit_blocking([shared = std::move(shared), open = std::move(open_capturer)]() mutable {
    run_video_pipeline(std::move(shared), open, system_pipeline_clock());
    // The encoder's blocks of 128 kB and more were mapped alone and went back at their free (os::set_up_malloc);
    // its smaller ones and the stream's samples were freed into this worker's arena, which would keep their pages
    // after the session: hand those back to the system.
    malloc_trim(0);
  });
}

void run_video_pipeline(VideoPipelineShared shared, const capture::DesktopCapturerOpener& open_capturer,
                        PipelineClock& clock, const EncoderOptions& encoder_options) {
  EncoderOptions options = encoder_options;
  if (!options.now) options.now = [&clock] { return clock.now(); };
  auto opened =
      open_capturer ? open_capturer() : Result<std::unique_ptr<capture::DesktopCapturer>>(Error("no desktop capturer"));
  if (!opened) {
    log::error(kPipelineTarget, "Screen capturer initialization failed: {}", opened.error().chain());
    return;
  }
  shared.monitors->replace((*opened)->monitors());
  ScreenStream(shared, std::move(*opened), clock, std::move(options)).run();
}

}  // namespace kiv::encode
