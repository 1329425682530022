#pragma once
// When a decoded picture is shown. On a jittery link the pictures come complete at uneven times, and a resend
// holds every picture behind its gap for a round trip. Shown the moment each is decoded, the link's spread adds
// to every such stall: the picture before the gap came in early, the one behind it waited out the resend. Each
// picture is instead shown a delay after the earliest its RTP time has lately arrived (the least transit of a
// sliding window): pictures on time keep their even spacing, and a stall is shorter by that delay. Pure: the
// caller passes the times.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace kiv::viewer {

class PlayoutSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  // The window over which the least transit is taken.
  static constexpr std::chrono::seconds kWindow{2};
  // A jump of the RTP time beyond this (a new stream, a host's restart) starts the window afresh.
  static constexpr std::chrono::seconds kTimestampJump{10};

  explicit PlayoutSchedule(std::uint32_t clock_rate = 90000) : clock_rate_(clock_rate == 0 ? 1 : clock_rate) {}

  // The time to show the picture of RTP time `timestamp` that was complete at `arrival`: `delay` after the
  // earliest its timestamp could have come, never before `arrival` nor later than `delay` after it.
  Clock::time_point due(std::uint32_t timestamp, Clock::time_point arrival, Clock::duration delay);

 private:
  struct Transit {
    Clock::time_point arrival;
    Clock::duration transit;  // arrival less the timestamp's time
  };
  std::uint32_t clock_rate_;
  std::optional<std::uint32_t> last_ts_;
  std::int64_t ticks_ = 0;  // the RTP time, extended across wraps
  // Increasing in transit: the least of the window first.
  std::deque<Transit> least_;
};

}  // namespace kiv::viewer
