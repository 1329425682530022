#include "encode/video_pipeline.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "app_log/app_log.hpp"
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

std::uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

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

void start_video_pipeline(VideoPipelineShared shared, capture::DesktopCapturerOpener open_capturer) {
  runtime::Runtime::instance().submit_blocking([shared = std::move(shared), open = std::move(open_capturer)]() mutable {
    run_video_pipeline(std::move(shared), open, system_pipeline_clock());
    // The encoder's tens of megabytes (OpenH264 allocates them with malloc at its first picture) were freed into
    // this worker's arena, which would keep them after the session: hand them back to the system.
    malloc_trim(0);
  });
}

void run_video_pipeline(VideoPipelineShared shared, const capture::DesktopCapturerOpener& open_capturer,
                        PipelineClock& clock, const EncoderOptions& encoder_options) {
  StreamControls& ctl = *shared.controls;
  EncoderOptions options = encoder_options;
  if (!options.now) options.now = [&clock] { return clock.now(); };
  auto opened =
      open_capturer ? open_capturer() : Result<std::unique_ptr<capture::DesktopCapturer>>(Error("no desktop capturer"));
  if (!opened) {
    log::error(kPipelineTarget, "Screen capturer initialization failed: {}", opened.error().chain());
    return;
  }
  std::unique_ptr<capture::DesktopCapturer> capturer = std::move(*opened);
  shared.monitors->replace(capturer->monitors());

  const Clock::time_point start = clock.now();
  std::size_t current_monitor = 0;
  std::optional<H264Encoder> encoder;
  std::optional<capture::CapturedFrame> cached_frame;
  Clock::time_point last_key_frame = start - kKeyframeRefreshInterval;
  bool deferred = false;
  // The cached picture was skipped by the rate control and not sent since: it is encoded again on the following
  // rounds until one is sent, or else a large change reaches the viewer only with the next change or refresh.
  bool unsent = false;
  std::optional<Clock::time_point> previous_sample;
  Clock::time_point window_start = start, last_stats_log = start;
  std::uint64_t frames_sent = 0, bytes_sent = 0, frames_skipped = 0;
  // Frames sent since the last statistics line: a still screen should cost next to none.
  std::uint64_t frames_since_log = 0;
  bool first_frame_logged = false;

  while (!shared.stop.stop_requested()) {
    // Monitor switch: a failed one is tried again on the next round.
    const std::size_t selected = ctl.selected_monitor.load();
    if (selected != current_monitor) {
      if (capturer->select_monitor(selected)) {
        shared.monitors->replace(capturer->monitors());
        cached_frame.reset();
        unsent = false;
        ctl.keyframe_requested.store(true);
        current_monitor = selected;
      }
    }

    const std::uint32_t fps = pipeline_fps(ctl.target_fps.load());
    const milliseconds interval = pipeline_interval(fps);
    const Clock::time_point iteration_start = clock.now();

    // Key-frame timing: a request less than 0.5 s after the last forced key frame is held back, then raised again.
    const auto since_key = clock.now() - last_key_frame;
    const bool periodic = since_key >= kKeyframeRefreshInterval;
    const bool held = since_key < kKeyframeMinSpacing && ctl.keyframe_requested.exchange(false);
    if (held || deferred) {
      if (clock.now() - last_key_frame >= kKeyframeMinSpacing) {
        ctl.keyframe_requested.store(true);
        deferred = false;
      } else {
        deferred = true;
      }
    }

    auto spacing_ok = [&](Clock::time_point t) { return t - last_key_frame >= kKeyframeMinSpacing; };
    const capture::CapturedFrame* picture = nullptr;
    auto grabbed = capturer->grab(capture::kCaptureUnchangedWait);
    if (!grabbed) {
      log::warn(kPipelineTarget, "Capture loop error: {}", grabbed.error().chain());
      clock.sleep_for(kCaptureErrorBackoff);
    } else if (std::holds_alternative<capture::GrabLayoutChanged>(*grabbed)) {
      ctl.keyframe_requested.store(true);
      clock.sleep_for(kCaptureRetryBackoff);
    } else if (std::holds_alternative<capture::GrabUnchanged>(*grabbed)) {
      if (cached_frame && (unsent || periodic || (ctl.keyframe_requested.load() && spacing_ok(clock.now()))))
        picture = &*cached_frame;
    } else {
      cached_frame = std::move(std::get<capture::CapturedFrame>(*grabbed));
      picture = &*cached_frame;
    }

    if (picture != nullptr) {
      const std::uint32_t w = picture->width, h = picture->height;
      ctl.frame_width.store(w);
      ctl.frame_height.store(h);
      const std::uint32_t bitrate = ctl.target_bitrate_bps.load();
      bool encode = true;
      if (!encoder) {
        auto made = create_h264_encoder(w, h, bitrate, fps, options);
        if (!made) {
          log::error(kPipelineTarget, "Encoder init failed: {}", made.error().chain());
          break;
        }
        encoder.emplace(std::move(*made));
        log::info(kPipelineTarget, "Video encoder: capture {}x{} -> encode {}x{} @ {} kbps, {} fps", w, h,
                  encoder->encode_width(), encoder->encode_height(), bitrate / 1000, fps);
      } else if (encoder->started()) {
        if (bitrate != encoder->bitrate()) set_encoder_bitrate(*encoder, bitrate);
        if (static_cast<float>(fps) != encoder->fps()) set_encoder_frame_rate(*encoder, static_cast<float>(fps));
      } else if (bitrate != encoder->bitrate() || static_cast<float>(fps) != encoder->fps()) {
        // Not yet running: settings are taken by a new encoder rather than changed in place.
        auto made = create_h264_encoder(encoder->capture_width(), encoder->capture_height(), bitrate, fps, options);
        if (made) encoder.emplace(std::move(*made));
      }

      // A request that came in after the timing step waits for the spacing too (the next round defers it),
      // so forced key frames from requests stay at least kKeyframeMinSpacing apart.
      const bool force = (spacing_ok(clock.now()) && ctl.keyframe_requested.exchange(false)) || periodic;
      if (force) {
        force_key_frame(*encoder);
        last_key_frame = clock.now();
      }

      if (encoder->capture_width() != w || encoder->capture_height() != h) {
        auto made = create_h264_encoder(w, h, encoder->bitrate(), static_cast<std::uint32_t>(encoder->fps()), options);
        if (made) {
          encoder.emplace(std::move(*made));
        } else {
          log::warn(kPipelineTarget, "Encode frame error: {}", made.error().chain());
          encode = false;
        }
      }

      if (encode) {
        auto converted = convert_bgrx_frame(*encoder, picture->data(), picture->stride);
        Result<std::vector<std::uint8_t>> bytes =
            converted ? encode_h264_frame(*encoder) : Result<std::vector<std::uint8_t>>(converted.error());
        if (!bytes) {
          log::warn(kPipelineTarget, "Encode frame error: {}", bytes.error().chain());
          unsent = false;
        } else if (bytes->empty()) {
          ++frames_skipped;
          unsent = true;
        } else {
          unsent = false;
          const Clock::time_point t = clock.now();
          const std::size_t size = bytes->size();
          VideoSample sample{std::move(*bytes), clock.wall_now(), sample_duration(previous_sample, t, interval)};
          (void)shared.sink->write_sample(std::move(sample));
          bytes_sent += size;
          ++frames_sent;
          ++frames_since_log;
          previous_sample = t;
          if (!first_frame_logged) {
            log::info(kPipelineTarget, "First video frame encoded after {} ms",
                      std::chrono::duration_cast<milliseconds>(clock.now() - shared.session_start).count());
            first_frame_logged = true;
          }
        }
      }
    }

    // Statistics of one-second windows.
    const Clock::time_point now = clock.now();
    const double window = std::chrono::duration<double>(now - window_start).count();
    if (window >= 1.0) {
      const std::uint32_t sent_fps = saturate_u32(std::round(static_cast<double>(frames_sent) / window));
      const std::uint32_t sent_kbps = saturate_u32(std::round(static_cast<double>(bytes_sent) * 8.0 / 1000.0 / window));
      ctl.sent_fps.store(sent_fps);
      ctl.sent_kbps.store(sent_kbps);
      if (now - last_stats_log >= std::chrono::seconds(10)) {
        const double period = std::chrono::duration<double>(now - last_stats_log).count();
        last_stats_log = now;
        log::info(kPipelineTarget,
                  "Video stats: {} fps sent, {} skipped by rate control, {} kbps (target {} kbps @ {} fps); {} frames "
                  "sent in the last {:.1f} s",
                  sent_fps, frames_skipped, sent_kbps, ctl.target_bitrate_bps.load() / 1000, fps, frames_since_log,
                  period);
        frames_since_log = 0;
      }
      frames_skipped = 0;
      window_start = now;
      bytes_sent = 0;
      frames_sent = 0;
    }

    const auto spent = clock.now() - iteration_start;
    if (spent < interval) clock.sleep_for(interval - spent);
  }
}

}  // namespace kiv::encode
