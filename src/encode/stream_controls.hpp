#pragma once
// The tunables and statistics of one session's screen stream. The control channel, the RTCP reader and the
// connection-state handler write the tunables at any time; the video pipeline reads each once per iteration and
// writes the statistics. Single atomic loads and stores; keyframe_requested is consumed with a swap.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kiv::encode {

struct StreamControls {
  std::atomic<std::size_t> selected_monitor{0};
  std::atomic<bool> keyframe_requested{true};
  std::atomic<std::uint32_t> target_bitrate_bps{1'500'000};
  std::atomic<std::uint32_t> target_fps{30};
  std::atomic<std::uint32_t> sent_fps{0};
  std::atomic<std::uint32_t> sent_kbps{0};
  std::atomic<std::uint32_t> frame_width{0};
  std::atomic<std::uint32_t> frame_height{0};
};

}  // namespace kiv::encode
