/*
 * Extends RTP timestamps into a running tick count, takes arrival less media time as a picture's
 * transit, and sets its show time from the smallest transit still in the window.
 */
#include "viewer/playout.hpp"

#include <algorithm>

namespace kiv::viewer {

PlayoutSchedule::Clock::time_point PlayoutSchedule::due(std::uint32_t timestamp, Clock::time_point arrival,
                                                        Clock::duration delay) {
  const std::int64_t jump_ticks = std::int64_t{clock_rate_} * kTimestampJump.count();
  if (last_ts_) {
    // Read as a signed 32-bit difference, a timestamp wrap is an ordinary small step: from
    // 0xFFFFFFF0 to 0x10 gives +32, and a slightly older timestamp gives a small negative step.
    const auto step = static_cast<std::int32_t>(timestamp - *last_ts_);
    if (step > jump_ticks || step < -jump_ticks) least_.clear();
    ticks_ += step;
  } else {
    ticks_ = timestamp;
  }
  last_ts_ = timestamp;
  const std::int64_t rate = clock_rate_;
  const auto media_time = std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(ticks_ / rate) + std::chrono::nanoseconds(ticks_ % rate * 1'000'000'000 / rate));
  const Clock::duration transit = arrival.time_since_epoch() - media_time;
  while (!least_.empty() && least_.front().arrival < arrival - kWindow) least_.pop_front();
  while (!least_.empty() && least_.back().transit >= transit) least_.pop_back();
  least_.push_back({arrival, transit});
  // The least transit is at most this picture's own: it waits no longer than the delay.
  return std::max(arrival, Clock::time_point(media_time + least_.front().transit + delay));
}

}  // namespace kiv::viewer
