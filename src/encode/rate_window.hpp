#pragma once
// The screen stream's statistics: the rate sent over windows of at least one second, published in the stream
// controls, and a log line at most every 10 s with the frames sent and skipped.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "encode/stream_controls.hpp"

namespace kiv::encode {

inline constexpr std::chrono::seconds kStatsLogInterval{10};

class RateWindow {
 public:
  explicit RateWindow(std::chrono::steady_clock::time_point start) : window_start_(start), last_log_(start) {}

  void sent(std::size_t bytes);
  void skipped() { ++frames_skipped_; }
  // At the end of each round: once the window has lasted a second, its rates go to `controls` and a new one
  // starts; `fps` is the loop's rate, for the log line.
  void end_round(std::chrono::steady_clock::time_point now, StreamControls& controls, std::uint32_t fps);

 private:
  std::chrono::steady_clock::time_point window_start_, last_log_;
  std::uint64_t frames_sent_ = 0, bytes_sent_ = 0, frames_skipped_ = 0;
  // Frames sent since the last log line: a still screen should cost next to none.
  std::uint64_t frames_since_log_ = 0;
};

}  // namespace kiv::encode
