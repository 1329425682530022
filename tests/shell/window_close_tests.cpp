// Closing the application's last window ends the program, whenever the close request comes: the exit event
// runs once, and nothing of the start (the set-up hook, the ready event) runs after it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "shell_harness.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// The host's own lines in order (its log lines left out).
std::vector<std::string> host_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (l == "SETUP" || l == "READY-EVENT" || l == "EXIT-EVENT" || l.rfind("HOST-", 0) == 0) lines.push_back(l);
  return lines;
}

void expect_clean_exit(const HostRun& run, const std::string& what) {
  EXPECT_EQ(run.exit_code, 0) << what << "\n" << run.out << run.err;
  auto lines = host_lines(run.out);
  auto exit_at = std::find(lines.begin(), lines.end(), "EXIT-EVENT");
  ASSERT_NE(exit_at, lines.end()) << what << "\n" << run.out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "EXIT-EVENT"), 1) << what;
  for (auto it = exit_at + 1; it != lines.end(); ++it)
    EXPECT_TRUE(it->rfind("HOST-END", 0) == 0) << what << ": " << *it << " after the exit event\n" << run.out;
}

TEST(WindowClose, ACloseBeforeTheLoopsFirstRoundEndsTheProgramWithoutTheSetUp) {
  auto run = run_shell_host("index.html?done=0", {{"KIV_TEST_CLOSE_EARLY", "1"}}, 60s);
  expect_clean_exit(run, "early close");
  EXPECT_FALSE(run.has_line("SETUP")) << run.out;
}

// Watches the display for the host's windows and asks each to close (WM_DELETE_WINDOW, as a window manager's
// close button does) as soon as it exists, and again every few milliseconds until it is gone.
class Closer {
 public:
  explicit Closer(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    protocols_ = atom("WM_PROTOCOLS");
    delete_ = atom("WM_DELETE_WINDOW");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    thread_ = std::thread([this] { loop(); });
  }
  ~Closer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
  }
  bool ok() const { return thread_.joinable(); }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
  }
  void send_close(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = protocols_;
    ev.data.data32[0] = delete_;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  }
  void loop() {
    std::set<xcb_window_t> live;
    while (!stop_) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        const int type = e->response_type & 0x7f;
        if (type == XCB_CREATE_NOTIFY) {
          auto* cn = reinterpret_cast<xcb_create_notify_event_t*>(e);
          if (!cn->override_redirect) {
            live.insert(cn->window);
            send_close(cn->window);  // the earliest moment the window exists
          }
        } else if (type == XCB_MAP_NOTIFY) {
          auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
          if (!m->override_redirect) send_close(m->window);
        } else if (type == XCB_DESTROY_NOTIFY) {
          live.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window);
        }
        free(e);
      }
      if (xcb_connection_has_error(c_)) return;
      for (auto w : live) send_close(w);
      xcb_flush(c_);
      std::this_thread::sleep_for(3ms);
    }
  }

  xcb_connection_t* c_;
  xcb_atom_t protocols_ = XCB_ATOM_NONE, delete_ = XCB_ATOM_NONE;
  xcb_window_t root_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WindowClose, ACloseRequestAtTheEarliestMomentIsNeverLost) {
  // The harness's display, shared by every run of this test program.
  static Xvfb xvfb("1280x800x24");
  for (int i = 0; i < 12; ++i) {
    Closer closer(xvfb.display());
    ASSERT_TRUE(closer.ok());
    // The page stays (done=0): only the close can end the host; a lost close runs into the time limit.
    auto run = run_shell_host("index.html?done=0", {{"DISPLAY", xvfb.display()}}, 60s);
    expect_clean_exit(run, "run " + std::to_string(i));
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kiv::test
