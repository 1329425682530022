/*
 * Turns input messages into XTEST FakeInput requests on its own X connection. apply_input_message
 * picks the handling by message type, queues the requests through fake, and sends them with one
 * flush at the end. Pointer messages first move the pointer, so that a click or wheel step lands
 * at the position the message carries. Pressed keys and buttons are kept in two sets until they
 * are released, which lets release_all undo whatever is still down. Wheel deltas gather in one
 * accumulator per axis until they are worth a click.
 */
#include "platform/x11/xtest_injector.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "app_log/app_log.hpp"
#include "input/key_map.hpp"

namespace kiv::platform::x11 {

using input::InputMessage;
using input::KeyEvent;
using input::kInputTarget;
using input::kWheelMaxNotches;
using input::kWheelMinUnits;
using input::kWheelNotchUnits;
using input::map_pointer;
using input::MouseButton;
using input::MouseMove;
using input::MouseWheel;
using input::x_key_code;

namespace {

constexpr std::uint8_t kKeyPress = XCB_KEY_PRESS;            // 2
constexpr std::uint8_t kKeyRelease = XCB_KEY_RELEASE;        // 3
constexpr std::uint8_t kButtonPress = XCB_BUTTON_PRESS;      // 4
constexpr std::uint8_t kButtonRelease = XCB_BUTTON_RELEASE;  // 5
constexpr std::uint8_t kMotionNotify = XCB_MOTION_NOTIFY;    // 6

std::string connect_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or other stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "insufficient memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "error parsing the display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no screen matching the display";
    default:
      return fmt::format("connection error {}", code);
  }
}

}  // namespace

XtestInjector::XtestInjector(XcbConnection conn, std::uint32_t root) : conn_(std::move(conn)), root_(root) {}

// Only queues the request in the library's buffer; nothing is certain to reach the server before
// flush. For key and button events detail is the key code or button number and x and y are not
// used.
void XtestInjector::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  // Time 0 is the server's current time; device 0 the core devices. No reply is awaited.
  xcb_test_fake_input(conn_.get(), type, detail, 0, root_, x, y, 0);
}

void XtestInjector::flush() {
  xcb_flush(conn_.get());
  // X errors of FakeInput requests arrive as events on this connection: nobody reports them, but they must not
  // pile up in the library's queue either.
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_.get())) std::free(ev);
}

void XtestInjector::move_to(std::uint64_t monitor_index, double x, double y,
                            const std::vector<capture::MonitorInfo>& monitors) {
  auto [px, py] = map_pointer(monitors, monitor_index, x, y);
  // For motion, detail 0 means absolute coordinates, here measured from the root window's corner.
  fake(kMotionNotify, 0, px, py);
}

void XtestInjector::press_button(std::uint8_t button) {
  // A repeated press leaves one entry in the set, so release_all sends a single release for it.
  held_buttons_.insert(button);
  fake(kButtonPress, button);
}

void XtestInjector::release_button(std::uint8_t button) {
  held_buttons_.erase(button);
  fake(kButtonRelease, button);
}

// Turns one axis's sum into clicks, as X has no wheel event, only buttons. Two and a half notches
// give two clicks; a sum from kWheelMinUnits up to one notch gives one click in its direction;
// anything smaller stays in the accumulator for the next message.
void XtestInjector::wheel_axis(std::int32_t& accumulator, std::uint8_t positive_button, std::uint8_t negative_button) {
  // Widened to 64 bits because std::abs of the smallest 32-bit value would overflow.
  std::int64_t v = accumulator;
  std::int64_t n = 0;
  if (std::abs(v) >= kWheelNotchUnits)
    n = v / kWheelNotchUnits;
  else if (std::abs(v) >= kWheelMinUnits)
    n = v > 0 ? 1 : -1;
  else
    return;
  accumulator = 0;  // the remainder is dropped
  std::uint8_t button = n > 0 ? positive_button : negative_button;
  // The cap keeps one huge delta from flooding the server with clicks; notches above it are lost,
  // since the accumulator is already zero.
  for (std::int64_t i = 0; i < std::min(std::abs(n), kWheelMaxNotches); ++i) {
    fake(kButtonPress, button);
    fake(kButtonRelease, button);
  }
}

Result<void> XtestInjector::apply_input_message(const InputMessage& message,
                                                const std::vector<capture::MonitorInfo>& monitors) {
  // A default-constructed or moved-from injector has no connection, and input to it counts as
  // success.
  if (conn_ == nullptr) return ok();
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, MouseMove>) {
          move_to(m.monitor_index, m.x, m.y, monitors);
        } else if constexpr (std::is_same_v<T, MouseButton>) {
          move_to(m.monitor_index, m.x, m.y, monitors);
          std::uint8_t button = 0;
          if (m.button == "left")
            button = 1;
          else if (m.button == "middle")
            button = 2;
          else if (m.button == "right")
            button = 3;
          // An unknown button name still moves the pointer. The return leaves just the visitor, so
          // the flush below sends that move.
          if (button == 0) return;
          if (m.action == "down") {
            press_button(button);
          } else if (m.action == "up") {
            release_button(button);
          } else if (m.action == "dblclick") {
            // Two full clicks, so the button is no longer recorded as held afterwards.
            press_button(button);
            release_button(button);
            press_button(button);
            release_button(button);
          }
        } else if constexpr (std::is_same_v<T, MouseWheel>) {
          move_to(m.monitor_index, m.x, m.y, monitors);
          // 32-bit wrapping sums.
          wheel_x_ =
              static_cast<std::int32_t>(static_cast<std::uint32_t>(wheel_x_) + static_cast<std::uint32_t>(m.delta_x));
          wheel_y_ =
              static_cast<std::int32_t>(static_cast<std::uint32_t>(wheel_y_) + static_cast<std::uint32_t>(m.delta_y));
          // By X convention button 4 scrolls up and 5 down, 7 right and 6 left, so a positive sum
          // means up or right.
          wheel_axis(wheel_y_, 4, 5);
          wheel_axis(wheel_x_, 7, 6);
        } else if constexpr (std::is_same_v<T, KeyEvent>) {
          // A code without an X key code is ignored.
          auto key = x_key_code(m.code);
          if (!key) return;
          // Any action other than "up" counts as a press. A release is sent even for a key that is
          // not in the held set.
          if (m.action == "up") {
            held_keys_.erase(*key);
            fake(kKeyRelease, *key);
          } else {
            // A key already held is pressed again, as auto-repeat does.
            held_keys_.insert(*key);
            fake(kKeyPress, *key);
          }
        } else {
          // Every message type not named above lets go of all held keys and buttons.
          release_all();
        }
      },
      message);
  flush();
  return ok();
}

// Queues the releases without sending them; both callers flush afterwards.
void XtestInjector::release_all() {
  // Emptying the sets first means a second call sends nothing, and an injector without a
  // connection forgets its held state too.
  auto keys = std::exchange(held_keys_, {});
  auto buttons = std::exchange(held_buttons_, {});
  if (conn_ == nullptr) return;
  for (auto k : keys) fake(kKeyRelease, k);
  for (auto b : buttons) fake(kButtonRelease, b);
}

void XtestInjector::release_held_keys() {
  release_all();
  if (conn_ != nullptr) flush();
}

Result<XtestInjector> open_xtest_injector() {
  int screen = 0;
  XcbConnection conn(xcb_connect(nullptr, &screen));
  // The raw pointer stays valid after conn is moved below, because the move transfers ownership
  // and not the connection itself.
  xcb_connection_t* c = conn.get();
  if (int code = xcb_connection_has_error(c); code != 0) {
    if (code == XCB_CONN_CLOSED_INVALID_SCREEN) return Error("no X screen");
    return Error("cannot connect to the X server", {connect_error_text(code)});
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  // A missing screen is remembered here but reported last, so an XTEST failure takes precedence.
  // The root of 0 used meanwhile never serves for input, as the function then ends in an error.
  bool has_screen = screen >= 0 && it.rem > 0;
  // From here on the injector owns the connection and closes it on every failure.
  XtestInjector out(std::move(conn), has_screen ? it.data->root : 0);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (ext == nullptr) return Error("the X extension lookup failed");
  if (!ext->present) return Error("Unsupported extension");
  xcb_generic_error_t* err = nullptr;
  // Waits for the answer, which shows that the server really handles XTEST requests before any
  // input is queued.
  Reply<xcb_test_get_version_reply_t> version(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), &err));
  if (err != nullptr || !version) {
    std::string cause =
        err ? fmt::format("X error {} (request {}.{})", err->error_code, err->major_code, err->minor_code)
            : std::string("no reply");
    std::free(err);
    // If the connection itself broke, its reason replaces the less telling "no reply".
    if (int code = xcb_connection_has_error(c); code != 0) cause = connect_error_text(code);
    return Error("the X server has no XTEST extension", {cause});
  }
  if (!has_screen) return Error("no X screen");
  return out;
}

Result<std::unique_ptr<input::InputInjector>> open_xtest_input_injector() {
  auto inj = open_xtest_injector();
  if (!inj) return inj.error();
  return std::unique_ptr<input::InputInjector>(std::make_unique<XtestInjector>(std::move(inj).value()));
}

}  // namespace kiv::platform::x11
