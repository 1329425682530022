#pragma once
// Replays the technician's input on the local X server through XTEST FakeInput requests, with positions mapped
// onto the session's monitors; remembers what it pressed so that release_held_keys can let go of it.
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "capture/monitor_info.hpp"
#include "common/result.hpp"
#include "input/input_injector.hpp"
#include "input/input_message.hpp"
#include "platform/x11/xcb_handles.hpp"

namespace kiv::platform::x11 {

class XtestInjector final : public input::InputInjector {
 public:
  // The empty injector: every operation does nothing.
  XtestInjector() = default;
  XtestInjector(XcbConnection conn, std::uint32_t root);
  XtestInjector(XtestInjector&& o) noexcept = default;
  XtestInjector& operator=(XtestInjector&& o) noexcept = default;

  bool is_empty() const { return conn_ == nullptr; }
  Result<void> apply_input_message(const input::InputMessage& message,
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

  XcbConnection conn_;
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

// The XTEST injector as the desktop's injector (the opener of the X11 desktop environment).
Result<std::unique_ptr<input::InputInjector>> open_xtest_input_injector();

}  // namespace kiv::platform::x11
