#include "encode/rate_window.hpp"

#include <cmath>
#include <limits>

#include "app_log/app_log.hpp"
#include "encode/video_pipeline.hpp"

namespace kiv::encode {

namespace {

std::uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

void RateWindow::sent(std::size_t bytes) {
  bytes_sent_ += bytes;
  ++frames_sent_;
  ++frames_since_log_;
}

void RateWindow::end_round(std::chrono::steady_clock::time_point now, StreamControls& ctl, std::uint32_t fps) {
  const double window = std::chrono::duration<double>(now - window_start_).count();
  if (window < 1.0) return;
  const std::uint32_t sent_fps = saturate_u32(std::round(static_cast<double>(frames_sent_) / window));
  const std::uint32_t sent_kbps = saturate_u32(std::round(static_cast<double>(bytes_sent_) * 8.0 / 1000.0 / window));
  ctl.sent_fps.store(sent_fps);
  ctl.sent_kbps.store(sent_kbps);
  if (now - last_log_ >= kStatsLogInterval) {
    const double period = std::chrono::duration<double>(now - last_log_).count();
    last_log_ = now;
    log::info(kPipelineTarget,
              "Video stats: {} fps sent, {} skipped by rate control, {} kbps (target {} kbps @ {} fps); {} frames "
              "sent in the last {:.1f} s",
              sent_fps, frames_skipped_, sent_kbps, ctl.target_bitrate_bps.load() / 1000, fps, frames_since_log_,
              period);
    frames_since_log_ = 0;
  }
  frames_skipped_ = 0;
  window_start_ = now;
  bytes_sent_ = 0;
  frames_sent_ = 0;
}

}  // namespace kiv::encode
