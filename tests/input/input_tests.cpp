#include <gtest/gtest.h>

#include <string>

#include "app_log/app_log.hpp"
#include "input/input_injector.hpp"
#include "input/input_message.hpp"
#include "input/key_map.hpp"
#include "input/x_test_client.hpp"
#include "support/test_log.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::input;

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

InputMessage read_ok(const std::string& text) {
  auto m = read_input_message(text);
  EXPECT_TRUE(m.ok()) << text << ": " << (m.ok() ? "" : m.error().text());
  return m.ok() ? *m : InputMessage{ReleaseAllKeys{}};
}

}  // namespace

TEST(InputMessage, ReadsEveryVariantInBothForms) {
  auto mv = read_ok(R"({"type":"mouse_move","monitorIndex":1,"x":0.5,"y":0.25,"seq":7,"buttons":1})");
  ASSERT_TRUE(std::holds_alternative<MouseMove>(mv));
  EXPECT_EQ(std::get<MouseMove>(mv).monitor_index, 1u);
  EXPECT_DOUBLE_EQ(std::get<MouseMove>(mv).y, 0.25);

  auto arr = read_ok(R"(["mouse_move",2,1,0,9]  )");
  ASSERT_TRUE(std::holds_alternative<MouseMove>(arr));
  EXPECT_EQ(std::get<MouseMove>(arr).monitor_index, 2u);
  EXPECT_DOUBLE_EQ(std::get<MouseMove>(arr).x, 1.0);

  auto btn = read_ok(R"(["mouse_button",0,"left","dblclick",0.1,0.2,3])");
  EXPECT_EQ(std::get<MouseButton>(btn).action, "dblclick");
  auto wheel = read_ok(R"({"seq":1,"y":0,"x":0,"deltaY":-250,"deltaX":2147483647,"monitorIndex":0,"type":"mouse_wheel"})");
  EXPECT_EQ(std::get<MouseWheel>(wheel).delta_y, -250);
  EXPECT_EQ(std::get<MouseWheel>(wheel).delta_x, 2147483647);
  auto key = read_ok(R"({"type":"key_event","action":"down","vkCode":65,"code":"KeyA","extended":false,)"
                     R"("shift":true,"ctrl":false,"alt":false,"meta":false,"seq":18446744073709551615})");
  EXPECT_EQ(std::get<KeyEvent>(key).code, "KeyA");
  EXPECT_TRUE(std::get<KeyEvent>(key).shift);
  auto key_arr = read_ok(R"(["key_event","up",65535,"Enter",true,false,false,false,true,0])");
  EXPECT_EQ(std::get<KeyEvent>(key_arr).vk_code, 65535);
  EXPECT_TRUE(std::holds_alternative<ReleaseAllKeys>(read_ok(R"({"type":"release_all_keys","extra":[1]})")));
  EXPECT_TRUE(std::holds_alternative<ReleaseAllKeys>(read_ok(R"(["release_all_keys"])")));
}

TEST(InputMessage, RefusesWhatItDoesNotUnderstand) {
  const char* bad[] = {
      R"({"type":"mouse_move","monitorIndex":0,"x":0.5,"y":0.5})",               // no seq
      R"({"type":"mouse_move","monitorIndex":-1,"x":0.5,"y":0.5,"seq":1})",       // negative unsigned
      R"({"type":"mouse_move","monitorIndex":1.5,"x":0.5,"y":0.5,"seq":1})",      // fraction
      R"({"type":"mouse_move","monitorIndex":0,"x":"0.5","y":0.5,"seq":1})",      // text for a number
      R"({"type":"mouse_wheel","monitorIndex":0,"deltaX":2147483648,"deltaY":0,"x":0,"y":0,"seq":1})",
      R"({"type":"key_event","action":"down","vkCode":65536,"code":"KeyA","extended":false,"shift":false,)"
      R"("ctrl":false,"alt":false,"meta":false,"seq":1})",
      R"({"type":"key_event","action":"down","vkCode":65,"code":"KeyA","extended":0,"shift":false,)"
      R"("ctrl":false,"alt":false,"meta":false,"seq":1})",
      R"({"type":"Mouse_Move","monitorIndex":0,"x":0,"y":0,"seq":1})",            // tag is exact
      R"({"monitorIndex":0,"x":0,"y":0,"seq":1})",                                 // no tag
      R"({"type":"mouse_move","monitorIndex":0,"x":0,"y":0,"seq":1} x)",          // text after the value
      R"({"type":"mouse_move","monitorIndex":0,"monitorIndex":1,"x":0,"y":0,"seq":1})",  // duplicate key
      R"(["mouse_move",0,0,0])",                                                   // array too short
      R"(["mouse_move",0,0,0,1,2])",                                               // array too long
      R"([7,0,0,0,1])",
      R"([])",
      R"("mouse_move")",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(read_input_message(text).ok()) << text;
  auto missing = read_input_message(R"({"type":"mouse_move","monitorIndex":0,"x":0.5,"y":0.5})");
  EXPECT_NE(missing.error().text().find("seq"), std::string::npos) << missing.error().text();
}

TEST(KeyMap, FollowsTheTable) {
  const std::pair<const char*, int> rows[] = {
      {"KeyA", 38},  {"KeyZ", 52},       {"Digit1", 10},     {"Digit0", 19},     {"F1", 67},
      {"F10", 76},   {"F11", 95},        {"F12", 96},        {"F13", 191},       {"F24", 202},
      {"Enter", 36}, {"ShiftLeft", 50},  {"OSLeft", 133},    {"MetaLeft", 133},  {"ContextMenu", 135},
      {"Pause", 127}, {"NumpadEnter", 104}, {"IntlBackslash", 94}, {"Escape", 9},
  };
  for (auto [code, x] : rows) {
    auto k = x_key_code(code);
    ASSERT_TRUE(k.has_value()) << code;
    EXPECT_EQ(*k, x) << code;
  }
  for (const char* unknown : {"Fn", "MediaPlayPause", "NumpadEqual", "IntlRo", "F0", "F25", "F01", "Digit10", "Keya",
                              "KeyAA", "", "enter"})
    EXPECT_FALSE(x_key_code(unknown).has_value()) << unknown;
}

TEST(PointerMapping, MapsOntoTheChosenMonitor) {
  std::vector<capture::MonitorInfo> two = {monitor(1920, 1080, 0, 0), monitor(1280, 1024, 1920, 0)};
  std::vector<capture::MonitorInfo> one = {monitor(1280, 720, 0, 0)};
  struct Row {
    const std::vector<capture::MonitorInfo>* list;
    std::uint64_t index;
    double x, y;
    int px, py;
  } rows[] = {
      {&two, 1, 0.5, 0.5, 2560, 512},   {&two, 1, 1.5, 0.0, 3199, 0},  {&two, 1, -3, 1, 1920, 1023},
      {&one, 9, 1, 1, 1919, 1079},      {&one, 0, 0.5, 0.5, 640, 360},  // 639.5 rounds away from zero
      {&two, 0, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    auto [px, py] = map_pointer(*r.list, r.index, r.x, r.y);
    EXPECT_EQ(px, r.px) << r.index << " " << r.x;
    EXPECT_EQ(py, r.py) << r.index << " " << r.y;
  }
  auto far = map_pointer({monitor(100, 100, 40000, -40000)}, 0, 1, 0);
  EXPECT_EQ(far.first, 32767);
  EXPECT_EQ(far.second, -32768);
}

// XTEST effects seen by another X client under Xvfb.
class XtestTest : public ::testing::Test {
 protected:
  XtestTest() : xvfb_("3200x1080x24") { env_.set("DISPLAY", xvfb_.display()); }
  XtestInjector open() {
    auto inj = open_xtest_injector();
    EXPECT_TRUE(inj.ok()) << (inj.ok() ? "" : inj.error().chain());
    return std::move(inj).value();
  }
  void apply(XtestInjector& inj, const std::string& text) {
    auto m = read_input_message(text);
    ASSERT_TRUE(m.ok()) << text;
    ASSERT_TRUE(inj.apply_input_message(*m, monitors_).ok());
  }
  test::Xvfb xvfb_;
  test::ScopedEnv env_;
  std::vector<capture::MonitorInfo> monitors_ = {monitor(1920, 1080, 0, 0), monitor(1280, 1024, 1920, 0)};
};

TEST_F(XtestTest, MovesThePointer) {
  test::XTestClient client(3200, 1080);
  auto inj = open();
  apply(inj, R"({"type":"mouse_move","monitorIndex":1,"x":0.5,"y":0.5,"seq":7})");
  EXPECT_TRUE(test::wait_until([&] { return client.pointer() == std::pair{2560, 512}; })) << client.pointer().first;
  apply(inj, R"(["mouse_move",9,1,1,8])");
  EXPECT_TRUE(test::wait_until([&] { return client.pointer() == std::pair{1919, 1079}; }));
  apply(inj, R"({"type":"mouse_move","monitorIndex":0,"x":-3,"y":1.5,"seq":9})");
  EXPECT_TRUE(test::wait_until([&] { return client.pointer() == std::pair{0, 1079}; }));
}

TEST_F(XtestTest, ButtonsAndDoubleClick) {
  test::XTestClient client(3200, 1080);
  auto inj = open();
  apply(inj, R"({"type":"mouse_button","monitorIndex":0,"button":"left","action":"dblclick","x":0.25,"y":0.5,"seq":1})");
  auto ev = client.events(4);
  std::vector<test::XEvent> want = {{XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1}, {XCB_BUTTON_PRESS, 1},
                                    {XCB_BUTTON_RELEASE, 1}};
  EXPECT_EQ(ev, want);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].root_x, 480);  // round(0.25 * 1919)
  EXPECT_EQ(ev[0].root_y, 540);  // round(0.5 * 1079)
  EXPECT_TRUE(inj.held_buttons().empty());

  apply(inj, R"(["mouse_button",1,"right","down",0,0,2])");
  apply(inj, R"(["mouse_button",1,"right","up",0,0,3])");
  apply(inj, R"(["mouse_button",1,"back","down",0.5,0,4])");    // unknown button: the motion only
  apply(inj, R"(["mouse_button",1,"middle","press",0.5,0,5])");  // unknown action: the motion only
  want = {{XCB_BUTTON_PRESS, 3}, {XCB_BUTTON_RELEASE, 3}};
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
    auto inj = open();
    for (auto [dx, dy] : r.deltas)
      apply(inj, fmt::format(R"({{"type":"mouse_wheel","monitorIndex":0,"deltaX":{},"deltaY":{},"x":0.5,"y":0.5,"seq":1}})",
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
  apply(inj, R"({"type":"key_event","action":"down","vkCode":65,"code":"KeyA","extended":false,"shift":false,"ctrl":false,"alt":false,"meta":false,"seq":1})");
  EXPECT_TRUE(test::wait_until([&] { return client.key_down(38); }));
  EXPECT_EQ(inj.held_keys(), std::set<std::uint8_t>{38});
  EXPECT_EQ(client.events(1), (std::vector<test::XEvent>{{XCB_KEY_PRESS, 38}}));

  apply(inj, R"(["release_all_keys"])");
  EXPECT_EQ(client.events(1), (std::vector<test::XEvent>{{XCB_KEY_RELEASE, 38}}));
  EXPECT_FALSE(client.key_down(38));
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
  EXPECT_TRUE(test::wait_until([&] { return client.key_down(50) && (client.button_mask() & XCB_BUTTON_MASK_1); }));
  client.events(2);

  shared.release_held_keys();  // what the session's close does
  auto ev = client.events(2);
  EXPECT_EQ(ev.size(), 2u);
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
  test::Xvfb bare("640x480x24", {"-extension", "XTEST"});
  test::ScopedEnv env;
  env.set("DISPLAY", bare.display());
  auto r = open_xtest_injector();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Unsupported extension");

  auto mark = log_mark();
  auto inj = open_injector_or_empty();
  EXPECT_NE(log_since(mark).find("WARN kiv_zuvu_agent::input::linux_x11: Remote control unavailable on this desktop: "
                                 "Unsupported extension"),
            std::string::npos)
      << log_since(mark);
  auto m = read_input_message(R"(["key_event","down",16,"ShiftLeft",false,true,false,false,false,1])");
  EXPECT_TRUE(inj->apply_input_message(*m, {}).ok());
  inj->release_held_keys();
}
