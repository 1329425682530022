/*
 * Feeds viewer input messages straight into handle_input_message and checks the outcome on a real
 * Xvfb display through XTestClient: pointer position, key state and the events that arrived. Input
 * bundles the display, the DISPLAY override, the stop source and the context, so a test varies
 * just the permission flag or the stop state. The messages are plain JSON here, with no sealed
 * envelope around them.
 */
#include <gtest/gtest.h>

#include "platform/x11/x_test_client.hpp"
#include "support/test_support.hpp"
#include "support/test_log.hpp"
#include "host_session/input_channel.hpp"
#include "platform/x11/xtest_injector.hpp"

using namespace kiv;
using namespace kiv::host_session;

namespace {

capture::MonitorInfo screen(std::uint32_t w, std::uint32_t h) {
  capture::MonitorInfo m;
  m.width = w;
  m.height = h;
  m.is_primary = true;
  return m;
}

// The display is the first member, so it is running before the body sets DISPLAY, and it is
// destroyed last. DISPLAY has to be set before the injector is opened.
struct Input {
  test::Xvfb xvfb{"800x600x24"};
  test::ScopedEnv env;
  std::stop_source session_stop;
  InputChannelContext ctx;
  Input(bool remote_control) {
    env.set("DISPLAY", xvfb.display());
    ctx.session_id = "s-input";
    ctx.stop = session_stop.get_token();
    ctx.remote_control = remote_control;
    ctx.monitors = std::make_shared<capture::MonitorList>(std::vector<capture::MonitorInfo>{screen(800, 600)});
    ctx.injector = std::make_shared<input::LockedInjector>(
        input::open_injector_or_empty(platform::x11::open_xtest_input_injector));
  }
  void recv(const std::string& text) { handle_input_message(ctx, text); }
};

const char* kMove = R"({"type":"mouse_move","monitorIndex":0,"x":1,"y":1,"seq":1})";
const char* kKey = R"(["key_event","down",65,"KeyA",false,false,false,false,false,1])";

}  // namespace

TEST(InputChannel, AppliesInputOnlyWithRemoteControlWhileActive) {
  {
    Input refused(false);
    test::XTestClient client(800, 600);
    auto before = client.pointer();
    refused.recv(kMove);
    refused.recv(kKey);
    EXPECT_TRUE(client.events(0, std::chrono::milliseconds(300)).empty());
    EXPECT_EQ(client.pointer(), before);
    EXPECT_FALSE(client.key_down(38));
  }
  Input in(true);
  test::XTestClient client(800, 600);
  in.recv(kMove);
  // Coordinates are fractions of the monitor: 1,1 lands on the last pixel, 799,599 on 800x600, not
  // one past it.
  EXPECT_TRUE(test::wait_until([&] { return client.pointer() == std::pair{799, 599}; }));
  in.session_stop.request_stop();  // the session is closing
  // ctx.stop came from session_stop, so the handler sees the request. A move to 0,0 would be plain
  // to see if it were applied.
  in.recv(R"({"type":"mouse_move","monitorIndex":0,"x":0,"y":0,"seq":2})");
  in.recv(kKey);
  EXPECT_TRUE(client.events(0, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(client.pointer(), (std::pair{799, 599}));
}

TEST(InputChannel, LogsUnreadableMessagesAndTheFirstKey) {
  Input in(true);
  test::XTestClient client(800, 600);
  auto mark = test::log_mark();
  in.recv(R"({"type":"mouse_move","monitorIndex":0,"x":0.5,"y":0.5})");
  in.recv(kKey);
  in.recv(R"(["key_event","up",65,"KeyA",false,false,false,false,false,2])");
  auto log = test::log_since(mark);
  EXPECT_NE(log.find("WARN kiv_zuvu_agent::webrtc_peer: Dropped an input message this version does not understand: "
                     "missing field `seq`"),
            std::string::npos)
      << log;
  auto first = log.find("INFO kiv_zuvu_agent::webrtc_peer: First key from the viewer in session s-input");
  EXPECT_NE(first, std::string::npos) << log;
  // The phrase starts 34 characters into the first hit and is 25 long, so searching on from 60
  // passes that hit and finds just a repeat.
  EXPECT_EQ(log.find("First key from the viewer", first + 60), std::string::npos);
  EXPECT_EQ(client.events(2), (std::vector<test::XEvent>{{XCB_KEY_PRESS, 38}, {XCB_KEY_RELEASE, 38}}));
}
