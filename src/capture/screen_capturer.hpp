#pragma once
// Capture of one monitor of the X screen as 32-bit BGRx pixels with the mouse cursor painted in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "capture/monitor_info.hpp"
#include "capture/x11_display.hpp"
#include "common/result.hpp"

namespace kiv::capture {

// The pipeline's wait limit for an unchanged screen, in milliseconds.
inline constexpr std::uint32_t CAPTURE_UNCHANGED_WAIT = 33;

// Pixel bytes of one capture. Written only while the capture is being made; shared read-only afterwards.
class FrameBytes {
 public:
  // Takes a malloc'ed block (an X reply) and the part of it that holds the pixels.
  FrameBytes(void* block, std::uint8_t* data, std::size_t size) : block_(block), data_(data), size_(size) {}
  explicit FrameBytes(std::vector<std::uint8_t> bytes);
  ~FrameBytes();
  FrameBytes(const FrameBytes&) = delete;
  FrameBytes& operator=(const FrameBytes&) = delete;
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* block_ = nullptr;
  std::vector<std::uint8_t> own_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One capture: BGRx bytes (byte 3 always 255), stride width x 4, exactly stride x height bytes.
struct CapturedFrame {
  std::shared_ptr<const FrameBytes> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::span<const std::uint8_t> data() const {
    return bytes ? std::span<const std::uint8_t>(bytes->data(), bytes->size()) : std::span<const std::uint8_t>();
  }
};

struct GrabUnchanged {};
struct GrabLayoutChanged {};
using GrabOutcome = std::variant<CapturedFrame, GrabUnchanged, GrabLayoutChanged>;

// The capture state of one pipeline run; used by one thread only. Dropping it closes its X connection.
class ScreenCapturer {
 public:
  ScreenCapturer(X11Display display, bool cursor, std::vector<MonitorInfo> monitors);
  ScreenCapturer(ScreenCapturer&&) noexcept = default;
  ScreenCapturer& operator=(ScreenCapturer&&) noexcept = default;

  bool cursor_enabled() const { return cursor_; }
  // Turns cursor painting off (benchmarks time the capture without it); it cannot be turned on without XFIXES.
  void disable_cursor() { cursor_ = false; }
  std::size_t selected() const { return selected_; }

 private:
  friend Result<void> select_capture_monitor(ScreenCapturer& c, std::size_t index);
  friend Result<GrabOutcome> grab_screen_frame(ScreenCapturer& c, std::uint32_t wait_limit_ms);
  friend const std::vector<MonitorInfo>& capturer_monitors(const ScreenCapturer& c);

  X11Display display_;
  std::vector<MonitorInfo> monitors_;
  std::size_t selected_ = 0;
  bool cursor_ = false;
  std::shared_ptr<const FrameBytes> last_frame_;
  std::chrono::steady_clock::time_point last_capture_;
};

// Opens the display (refusing Wayland), checks the image byte order, probes XFIXES and lists the monitors.
Result<ScreenCapturer> open_screen_capturer();
// Re-reads the monitor list, then selects `index` or fails with "no display {index}".
Result<void> select_capture_monitor(ScreenCapturer& c, std::size_t index);
// One capture of the selected monitor; an unchanged screen paces the caller to min(wait_limit_ms, 50) ms.
Result<GrabOutcome> grab_screen_frame(ScreenCapturer& c, std::uint32_t wait_limit_ms);
const std::vector<MonitorInfo>& capturer_monitors(const ScreenCapturer& c);

// Bytes of a width x height BGRx image, or nullopt when it does not fit in memory sizes.
std::optional<std::size_t> bgrx_byte_count(std::uint64_t width, std::uint64_t height);

// Paints premultiplied ARGB cursor pixels (cw x ch, row-major) onto a BGRx frame with its top-left corner at
// (left, top) in frame coordinates, clipped to the frame. `pixels` must hold cw x ch entries.
void paint_cursor(std::uint8_t* frame, std::uint32_t width, std::uint32_t height, std::size_t stride,
                  std::int64_t left, std::int64_t top, const std::uint32_t* pixels, std::uint32_t cw, std::uint32_t ch);

// Whether a cursor image reply of `reply_length_field` 4-byte units after its 32-byte header holds cw x ch pixels.
bool cursor_reply_holds(std::uint32_t reply_length_field, std::uint32_t cw, std::uint32_t ch);

}  // namespace kiv::capture
