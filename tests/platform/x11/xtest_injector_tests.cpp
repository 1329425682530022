/*
 * Feeds input messages as JSON text to the XTEST injector and checks the outcome from a second X
 * client, whose window covers the whole screen and records buttons and keys. The fixture starts
 * the server and sets DISPLAY before the test client and the injector connect, as both find the
 * server through it. Events arrive on another connection, so the tests poll for a state or collect
 * events for a while. Held keys and buttons are checked on both sides: in the injector's own
 * record and in the server's state.
 */
#include <gtest/gtest.h>

#include <string>

#include "app_log/app_log.hpp"
#include "input/input_injector.hpp"
#include "input/input_message.hpp"
#include "input/key_map.hpp"
#include "platform/x11/x_test_client.hpp"
#include "platform/x11/xtest_injector.hpp"
#include "support/test_log.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::input;
using namespace kiv::platform::x11;

namespace {

using test::log_mark;
using test::log_since;

capture::MonitorInfo monitor(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y) {
  capture::MonitorInfo m;
  m.width = w;
  m.height = h;
  m.x = x;
  m.y = y;
  return m;
}

}  // namespace

// XTEST effects seen by another X client under Xvfb.
class XtestTest : public ::testing::Test {
 protected:
  XtestTest() : xvfb_("3200x1080x24") { env_.set("DISPLAY", xvfb_.display()); }
  XtestInjector open() {
    auto inj = open_xtest_injector();
    EXPECT_TRUE(inj.ok()) << (inj.ok() ? "" : inj.error().chain());
    return std::move(inj).value();
  }
  // Parses the text as a message and applies it with the fixture's two monitors. A failed ASSERT
  // here leaves only this function, and the test goes on.
  void apply(XtestInjector& inj, const std::string& text) {
    auto m = read_input_message(text);
    ASSERT_TRUE(m.ok()) << text;
    ASSERT_TRUE(inj.apply_input_message(*m, monitors_).ok());
  }
  // Must stay ahead of env_: the constructor needs the running server's display name, and members
  // are destroyed in reverse order.
  test::Xvfb xvfb_;
  test::ScopedEnv env_;
  // Side by side they fill the 3200 pixels of the screen. The second is less tall, so a mix-up of
  // monitors shows in y as well.
  std::vector<capture::MonitorInfo> monitors_ = {monitor(1920, 1080, 0, 0), monitor(1280, 1024, 1920, 0)};
};

TEST_F(XtestTest, MovesThePointer) {
  test::XTestClient client(3200, 1080);
  auto inj = open();
  // Fractions span 0 to size - 1 and are rounded: x = 1920 + round(0.5 * 1279) = 2560 and y =
  // round(0.5 * 1023) = 512.
  apply(inj, R"({"type":"mouse_move","monitorIndex":1,"x":0.5,"y":0.5,"seq":7})");
  EXPECT_TRUE(test::wait_until([&] { return client.pointer() == std::pair{2560, 512}; })) << client.pointer().first;
  // The array form carries the same fields by position. There is no monitor 9, and the first one
  // is used instead.
  apply(inj, R"(["mouse_move",9,1,1,8])");
  EXPECT_TRUE(test::wait_until([&] { return client.pointer() == std::pair{1919, 1079}; }));
  // Fractions outside 0 to 1 are clamped, here to the left and bottom edges.
  apply(inj, R"({"type":"mouse_move","monitorIndex":0,"x":-3,"y":1.5,"seq":9})");
  EXPECT_TRUE(test::wait_until([&] { return client.pointer() == std::pair{0, 1079}; }));
}

TEST_F(XtestTest, ButtonsAndDoubleClick) {
  test::XTestClient client(3200, 1080);
  auto inj = open();
  apply(inj,
        R"({"type":"mouse_button","monitorIndex":0,"button":"left","action":"dblclick","x":0.25,"y":0.5,"seq":1})");
  auto ev = client.events(4);
  std::vector<test::XEvent> want = {
      {XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1}, {XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1}};
  // XEvent's comparison looks at type and button only, so the position is checked separately
  // below.
  EXPECT_EQ(ev, want);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].root_x, 480);  // round(0.25 * 1919)
  EXPECT_EQ(ev[0].root_y, 540);  // round(0.5 * 1079)
  EXPECT_TRUE(inj.held_buttons().empty());

  apply(inj, R"(["mouse_button",1,"right","down",0,0,2])");
  apply(inj, R"(["mouse_button",1,"right","up",0,0,3])");
  apply(inj, R"(["mouse_button",1,"back","down",0.5,0,4])");     // unknown button: the motion only
  apply(inj, R"(["mouse_button",1,"middle","press",0.5,0,5])");  // unknown action: the motion only
  want = {{XCB_BUTTON_PRESS, 3}, {XCB_BUTTON_RELEASE, 3}};
  // The client goes on listening for a moment after the two expected events, so clicks from the
  // two unknown messages would show up here. Their motion still counts: x = 1920 + round(0.5 *
  // 1279) = 2560.
  EXPECT_EQ(client.events(2), want);
  EXPECT_EQ(client.pointer(), (std::pair{2560, 0}));
}

TEST_F(XtestTest, WheelNotches) {
  test::XTestClient client(3200, 1080);
  struct Row {
    std::vector<std::pair<int, int>> deltas;  // (deltaX, deltaY) per message
    std::vector<std::uint8_t> buttons;        // one press and release each
  } rows[] = {
      {{{0, 40}, {0, 40}}, {4, 4}},
      {{{0, 20}, {0, 20}}, {4}},
      {{{0, 32}}, {}},
      {{{0, -250}, {0, -50}}, {5, 5, 5}},  // remainder dropped: -50 alone is one notch
      {{{0, 5000}}, std::vector<std::uint8_t>(10, 4)},
      {{{120, 0}}, {7}},
      {{{-99, 100}}, {4, 6}},  // vertical first
  };
  for (const auto& r : rows) {
    // A new injector for each row, so a delta too small for a notch cannot carry over into the
    // next.
    auto inj = open();
    for (auto [dx, dy] : r.deltas)
      apply(inj,
            fmt::format(R"({{"type":"mouse_wheel","monitorIndex":0,"deltaX":{},"deltaY":{},"x":0.5,"y":0.5,"seq":1}})",
                        dx, dy));
    std::vector<test::XEvent> want;
    for (auto b : r.buttons) {
      want.push_back({XCB_BUTTON_PRESS, b});
      want.push_back({XCB_BUTTON_RELEASE, b});
    }
    EXPECT_EQ(client.events(want.size()), want) << r.deltas.front().second;
  }
}

TEST_F(XtestTest, KeysAreHeldAndReleased) {
  test::XTestClient client(3200, 1080);
  auto inj = open();
  apply(
      inj,
      R"({"type":"key_event","action":"down","vkCode":65,"code":"KeyA","extended":false,"shift":false,"ctrl":false,"alt":false,"meta":false,"seq":1})");
  // X key codes are the kernel's plus 8: KeyA is 30 + 8 = 38. Enter and ShiftLeft come out as 36
  // and 50 in the same way.
  EXPECT_TRUE(test::wait_until([&] { return client.key_down(38); }));
  EXPECT_EQ(inj.held_keys(), std::set<std::uint8_t>{38});
  EXPECT_EQ(client.events(1), (std::vector<test::XEvent>{{XCB_KEY_PRESS, 38}}));

  apply(inj, R"(["release_all_keys"])");
  EXPECT_EQ(client.events(1), (std::vector<test::XEvent>{{XCB_KEY_RELEASE, 38}}));
  EXPECT_FALSE(client.key_down(38));
  // The first release emptied the held set, so a repeat must send nothing.
  apply(inj, R"(["release_all_keys"])");
  EXPECT_TRUE(client.events(0, std::chrono::milliseconds(300)).empty());

  // Unknown codes do nothing; any action other than "up" presses.
  apply(inj, R"(["key_event","down",0,"Fn",false,false,false,false,false,2])");
  apply(inj, R"(["key_event","down",0,"MediaPlayPause",false,false,false,false,false,3])");
  apply(inj, R"(["key_event","press",13,"Enter",false,false,false,false,false,4])");
  apply(inj, R"(["key_event","up",13,"Enter",false,false,false,false,false,5])");
  EXPECT_EQ(client.events(2), (std::vector<test::XEvent>{{XCB_KEY_PRESS, 36}, {XCB_KEY_RELEASE, 36}}));
  EXPECT_TRUE(inj.held_keys().empty());
}

TEST_F(XtestTest, SessionEndReleasesHeldKeysAndButtons) {
  test::XTestClient client(3200, 1080);
  LockedInjector shared(std::make_unique<XtestInjector>(open()));
  auto shift = read_input_message(R"(["key_event","down",16,"ShiftLeft",false,true,false,false,false,1])");
  auto drag = read_input_message(R"(["mouse_button",0,"left","down",0.5,0.5,2])");
  ASSERT_TRUE(shared.apply_input_message(*shift, monitors_).ok());
  ASSERT_TRUE(shared.apply_input_message(*drag, monitors_).ok());
  // Both must be down before the release, or the checks at the end would pass without proving
  // anything.
  EXPECT_TRUE(test::wait_until([&] { return client.key_down(50) && (client.button_mask() & XCB_BUTTON_MASK_1); }));
  // Throws away the press events, so that the next call returns just the releases.
  client.events(2);

  shared.release_held_keys();  // what the session's close does
  auto ev = client.events(2);
  EXPECT_EQ(ev.size(), 2u);
  // Looks for each release anywhere in the list, as the order of key and button is not part of the
  // contract.
  EXPECT_NE(std::find(ev.begin(), ev.end(), test::XEvent{XCB_KEY_RELEASE, 50}), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), test::XEvent{XCB_BUTTON_RELEASE, 1}), ev.end());
  EXPECT_FALSE(client.key_down(50));
  EXPECT_EQ(client.button_mask() & XCB_BUTTON_MASK_1, 0);
}

TEST(XtestSetup, FailuresGiveAnEmptyInjector) {
  test::agent_log_file();
  {
    test::ScopedEnv env;
    env.set("DISPLAY", ":9876");
    auto r = open_xtest_injector();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "cannot connect to the X server");
    EXPECT_FALSE(r.error().causes().empty());
  }
  // Here the connection works but the XTEST extension is absent, which gives a different error
  // from the missing server above.
  test::Xvfb bare("640x480x24", {"-extension", "XTEST"});
  test::ScopedEnv env;
  env.set("DISPLAY", bare.display());
  auto r = open_xtest_injector();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Unsupported extension");

  auto mark = log_mark();
  // Turns the failure into a logged warning and still returns an injector. Callers can apply
  // messages and release keys on it without checking, even with an empty monitor list.
  auto inj = open_injector_or_empty(open_xtest_input_injector);
  EXPECT_NE(log_since(mark).find("WARN kiv_zuvu_agent::input::linux_x11: Remote control unavailable on this desktop: "
                                 "Unsupported extension"),
            std::string::npos)
      << log_since(mark);
  auto m = read_input_message(R"(["key_event","down",16,"ShiftLeft",false,true,false,false,false,1])");
  EXPECT_TRUE(inj->apply_input_message(*m, {}).ok());
  inj->release_held_keys();
}
