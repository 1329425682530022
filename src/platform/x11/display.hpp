#pragma once
// The X11 connection: the Wayland refusal, opening the display named by DISPLAY, and the monitor listing (RANDR
// monitors, else the whole screen).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/monitor_info.hpp"
#include "capture/monitor_records.hpp"
#include "common/result.hpp"
#include "platform/x11/xcb_handles.hpp"

namespace kiv::platform::x11 {

using capture::MonitorInfo;

inline constexpr std::string_view kCaptureTarget = "kiv_zuvu_agent::capture::linux_x11";

inline constexpr const char* kWaylandRefusal =
    "screen sharing needs an X11 session (this desktop runs Wayland): choose \"Ubuntu on Xorg\" at the login screen";

// One open X connection with the screen chosen by the display name. Closed when dropped.
class X11Display {
 public:
  X11Display(XcbConnection conn, int screen_number);

  xcb_connection_t* connection() const { return conn_.get(); }
  int screen_number() const { return screen_number_; }
  std::uint32_t root() const { return root_; }
  // The screen's size in pixels, from the connection set-up.
  std::uint16_t screen_width() const { return screen_width_; }
  std::uint16_t screen_height() const { return screen_height_; }
  // True when the server sends image data least significant byte first.
  bool image_lsb_first() const { return lsb_first_; }

 private:
  XcbConnection conn_;
  int screen_number_ = 0;
  std::uint32_t root_ = 0;
  std::uint16_t screen_width_ = 0;
  std::uint16_t screen_height_ = 0;
  bool lsb_first_ = true;
};

// The Wayland refusal by the session's environment: XDG_SESSION_TYPE "wayland" (any ASCII case), or
// WAYLAND_DISPLAY present while DISPLAY is absent.
bool session_is_wayland();

// Refuses Wayland, then connects to the X server named by DISPLAY. Errors: the Wayland text,
// "cannot connect to the X server" (with the library's reason as cause), "no X screen".
Result<X11Display> open_x11_display();

// The monitors of the display's screen, sorted, never empty and never an error.
std::vector<MonitorInfo> list_x11_monitors(X11Display& display);

// The monitors of the X11 session, or the default display when there is none to open (Wayland, no DISPLAY, no
// reachable server), without a log line.
std::vector<MonitorInfo> list_session_monitors();

}  // namespace kiv::platform::x11
