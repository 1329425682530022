#pragma once
// The desktop capturer: what the screen stream takes its pictures from. The platform's implementation lives in
// src/platform; tests script their own (fake_desktop_capturer.hpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "capture/captured_frame.hpp"
#include "capture/monitor_info.hpp"
#include "common/result.hpp"

namespace kiv::capture {

// Used by one thread at a time (the pipeline's worker).
class DesktopCapturer {
 public:
  virtual ~DesktopCapturer() = default;
  // Re-reads the monitor list, then selects monitor `index` (an error when there is none of that index).
  virtual Result<void> select_monitor(std::size_t index) = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
  // One capture of the selected monitor; an unchanged screen paces the caller by up to `wait_limit_ms`.
  virtual Result<GrabOutcome> grab(std::uint32_t wait_limit_ms) = 0;
};

// Opens the desktop's capturer for one run of the screen stream.
using DesktopCapturerOpener = std::function<Result<std::unique_ptr<DesktopCapturer>>()>;

}  // namespace kiv::capture
