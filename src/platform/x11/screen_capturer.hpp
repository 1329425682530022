#pragma once
// Capture of one monitor of the X screen as 32-bit BGRx pixels with the mouse cursor painted in (MIT-SHM GetImage
// into buffers of the capturer's own, else GetImage; the XFIXES cursor image).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/captured_frame.hpp"
#include "capture/desktop_capturer.hpp"
#include "capture/monitor_info.hpp"
#include "common/result.hpp"
#include "platform/x11/display.hpp"

namespace kiv::platform::x11 {

using capture::CapturedFrame;
using capture::GrabOutcome;
using capture::MonitorInfo;

class ShmFramePool;

// The capture state of one pipeline run; used by one thread only. Dropping it closes its X connection; its frame
// buffers go back to the system once the last frame made from them is dropped too.
class ScreenCapturer {
 public:
  ScreenCapturer(X11Display display, bool cursor, std::vector<MonitorInfo> monitors);
  ScreenCapturer(ScreenCapturer&&) noexcept = default;
  ScreenCapturer& operator=(ScreenCapturer&&) noexcept = default;

  bool cursor_enabled() const { return cursor_; }
  // Turns cursor painting off (benchmarks time the capture without it); it cannot be turned on without XFIXES.
  void disable_cursor() { cursor_ = false; }
  std::size_t selected() const { return selected_; }
  // Whether grabs go through MIT-SHM into the capturer's reused buffers.
  bool shared_memory() const { return shm_ != nullptr; }
  // Buffers the capturer holds now (MIT-SHM), free or lent to frames.
  std::size_t frame_buffers() const;

 private:
  friend Result<void> select_capture_monitor(ScreenCapturer& c, std::size_t index);
  friend Result<GrabOutcome> grab_screen_frame(ScreenCapturer& c, std::uint32_t wait_limit_ms);
  friend const std::vector<MonitorInfo>& capturer_monitors(const ScreenCapturer& c);

  X11Display display_;
  std::vector<MonitorInfo> monitors_;
  std::size_t selected_ = 0;
  bool cursor_ = false;
  // Declared after the display: dropped before the connection closes.
  std::shared_ptr<ShmFramePool> shm_;
  std::shared_ptr<const capture::FrameBytes> last_frame_;
  std::chrono::steady_clock::time_point last_capture_;
};

// Opens the display (refusing Wayland), checks the image byte order, probes XFIXES and lists the monitors.
Result<ScreenCapturer> open_screen_capturer();
// Re-reads the monitor list, then selects `index` or fails with "no display {index}".
Result<void> select_capture_monitor(ScreenCapturer& c, std::size_t index);
// One capture of the selected monitor; an unchanged screen paces the caller to min(wait_limit_ms, 50) ms.
Result<GrabOutcome> grab_screen_frame(ScreenCapturer& c, std::uint32_t wait_limit_ms);
const std::vector<MonitorInfo>& capturer_monitors(const ScreenCapturer& c);

// Whether a cursor image reply of `reply_length_field` 4-byte units after its 32-byte header holds cw x ch pixels.
bool cursor_reply_holds(std::uint32_t reply_length_field, std::uint32_t cw, std::uint32_t ch);

// The screen capturer as the desktop's capturer (the opener of the X11 desktop environment).
Result<std::unique_ptr<capture::DesktopCapturer>> open_x11_desktop_capturer();

}  // namespace kiv::platform::x11
