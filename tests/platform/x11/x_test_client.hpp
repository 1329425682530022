#pragma once
// A plain X client for the tests: one window over the whole screen that records the pointer, button and key
// events it gets, and queries of the pointer and the keyboard state.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kiv::test {

struct XEvent {
  std::uint8_t type = 0;    // XCB_KEY_PRESS ... XCB_BUTTON_RELEASE, XCB_MOTION_NOTIFY
  std::uint8_t detail = 0;  // key code or button
  std::int16_t root_x = 0;
  std::int16_t root_y = 0;
  bool operator==(const XEvent& o) const { return type == o.type && detail == o.detail; }
};

class XTestClient {
 public:
  XTestClient(std::uint16_t width, std::uint16_t height) {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("test client cannot connect");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(conn_);
    std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                                       XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(conn_, window_);
    sync();
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    sync();
  }
  ~XTestClient() { xcb_disconnect(conn_); }

  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  std::pair<int, int> pointer() {
    auto* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    std::pair<int, int> p{r->root_x, r->root_y};
    std::free(r);
    return p;
  }
  std::uint16_t button_mask() {
    auto* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    std::uint16_t m = r->mask;
    std::free(r);
    return m;
  }
  bool key_down(std::uint8_t keycode) {
    auto* r = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
    bool down = (r->keys[keycode / 8] >> (keycode % 8)) & 1;
    std::free(r);
    return down;
  }

  // The events received until `count` have come or the time is up, then whatever follows within `settle`.
  std::vector<XEvent> events(std::size_t count, std::chrono::milliseconds settle = std::chrono::milliseconds(150),
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (got_.size() < count && std::chrono::steady_clock::now() < end) pump();
    auto quiet = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < quiet) pump();
    return std::exchange(got_, {});
  }

 private:
  void pump() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      std::uint8_t t = ev->response_type & 0x7f;
      if (t >= XCB_KEY_PRESS && t <= XCB_BUTTON_RELEASE) {
        auto* e = reinterpret_cast<xcb_key_press_event_t*>(ev);  // the same layout for the four types
        got_.push_back(XEvent{t, e->detail, e->root_x, e->root_y});
      }
      std::free(ev);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  std::vector<XEvent> got_;
};

}  // namespace kiv::test
