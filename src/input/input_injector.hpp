#pragma once
// Replays the technician's input on the local X server through XTEST FakeInput requests, with positions mapped
// onto the session's monitors. Everything pressed through the injector is remembered so that the session's
// end can release it: no key and no mouse button stays down on the customer's desktop.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/monitor_info.hpp"
#include "capture/xcb_handles.hpp"
#include "common/result.hpp"
#include "input/input_message.hpp"

namespace kiv::input {

inline constexpr std::string_view kInputTarget = "kiv_zuvu_agent::input::linux_x11";

// Where positions go when the message names a monitor the list does not have.
struct InjectGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
inline constexpr InjectGeometry DEFAULT_INJECT_GEOMETRY{0, 0, 1920, 1080};
// One wheel notch per 100 accumulated units; 33 to 99 count as one; at most 10 per axis and message.
inline constexpr std::int32_t WHEEL_NOTCH_UNITS = 100;
inline constexpr std::int32_t kWheelMinUnits = 33;
inline constexpr std::int64_t kWheelMaxNotches = 10;

// The root position of a normalised point (0..1 on each axis, clamped) on monitor `monitor_index` of `monitors`.
std::pair<std::int16_t, std::int16_t> map_pointer(const std::vector<capture::MonitorInfo>& monitors,
                                                  std::uint64_t monitor_index, double x, double y);

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual Result<void> apply_input_message(const InputMessage& message,
                                           const std::vector<capture::MonitorInfo>& monitors) = 0;
  // Releases every key and mouse button pressed through the injector and not released since.
  virtual void release_held_keys() = 0;
};

class XtestInjector final : public InputInjector {
 public:
  // The empty injector: every operation does nothing.
  XtestInjector() = default;
  XtestInjector(capture::XcbConnection conn, std::uint32_t root);
  XtestInjector(XtestInjector&& o) noexcept = default;
  XtestInjector& operator=(XtestInjector&& o) noexcept = default;

  bool is_empty() const { return conn_ == nullptr; }
  Result<void> apply_input_message(const InputMessage& message,
                                   const std::vector<capture::MonitorInfo>& monitors) override;
  void release_held_keys() override;

  const std::set<std::uint8_t>& held_keys() const { return held_keys_; }
  const std::set<std::uint8_t>& held_buttons() const { return held_buttons_; }
  std::int32_t wheel_x() const { return wheel_x_; }
  std::int32_t wheel_y() const { return wheel_y_; }

 private:
  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
  void move_to(std::uint64_t monitor_index, double x, double y, const std::vector<capture::MonitorInfo>& monitors);
  void press_button(std::uint8_t button);
  void release_button(std::uint8_t button);
  void release_all();
  void wheel_axis(std::int32_t& accumulator, std::uint8_t positive_button, std::uint8_t negative_button);
  // Sends what is queued and throws away the replies and errors nobody waits for.
  void flush();

  capture::XcbConnection conn_;
  std::uint32_t root_ = 0;
  std::set<std::uint8_t> held_keys_;
  std::set<std::uint8_t> held_buttons_;
  std::int32_t wheel_x_ = 0;
  std::int32_t wheel_y_ = 0;
};

// Connects to the X server named by DISPLAY and checks XTEST (GetVersion 2.2). Errors: "cannot connect to the X
// server" (cause: the library's reason), "Unsupported extension", "the X server has no XTEST extension" (cause:
// the X error), "no X screen".
Result<XtestInjector> open_xtest_injector();

// The injector of a session: the XTEST one, or the empty one after the WARN line "Remote control unavailable on
// this desktop: {}" when the set-up fails.
std::unique_ptr<InputInjector> open_injector_or_empty();

// The session's injector behind its own mutex, held for the whole of one message or one release, so that a
// release never interleaves with a half-applied message.
class LockedInjector final : public InputInjector {
 public:
  explicit LockedInjector(std::unique_ptr<InputInjector> injector) : injector_(std::move(injector)) {}
  Result<void> apply_input_message(const InputMessage& message,
                                   const std::vector<capture::MonitorInfo>& monitors) override {
    std::lock_guard lk(mutex_);
    if (!injector_) return ok();
    return injector_->apply_input_message(message, monitors);
  }
  void release_held_keys() override {
    std::lock_guard lk(mutex_);
    if (injector_) injector_->release_held_keys();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<InputInjector> injector_;
};

}  // namespace kiv::input
