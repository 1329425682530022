/*
 * Feeds literal message texts, key names and monitor layouts to three parts of remote input and
 * compares what comes back. Message text goes through read_input_message and ends as one
 * alternative of a variant; key names go through x_key_code; fractional pointer positions go
 * through map_pointer. The tests share no state and can run in any order. Two small helpers build
 * a monitor and unwrap a parsed message.
 */
#include <gtest/gtest.h>

#include <string>

#include "input/input_injector.hpp"
#include "input/input_message.hpp"
#include "input/key_map.hpp"
#include "support/test_log.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::input;

namespace {

// Size comes before position, and a swap would still compile: monitor(1280, 1024, 1920, 0) is a
// 1280x1024 screen whose left edge is at x 1920.
capture::MonitorInfo monitor(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y) {
  capture::MonitorInfo m;
  m.width = w;
  m.height = h;
  m.x = x;
  m.y = y;
  return m;
}

// A refused text is recorded as a failure and replaced by ReleaseAllKeys, since ASSERT macros
// cannot be used in a function that returns a value. A caller that then asks std::get for another
// alternative throws, which ends its test.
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

  // The array form goes by position: monitor 2, x 1, y 0, seq 9. Whole numbers are accepted for x
  // and y, and blanks may follow the value.
  auto arr = read_ok(R"(["mouse_move",2,1,0,9]  )");
  ASSERT_TRUE(std::holds_alternative<MouseMove>(arr));
  EXPECT_EQ(std::get<MouseMove>(arr).monitor_index, 2u);
  EXPECT_DOUBLE_EQ(std::get<MouseMove>(arr).x, 1.0);

  auto btn = read_ok(R"(["mouse_button",0,"left","dblclick",0.1,0.2,3])");
  EXPECT_EQ(std::get<MouseButton>(btn).action, "dblclick");
  // The tag comes last here, so the parser cannot depend on key order. 2147483647 is the largest
  // 32-bit signed delta; one more is refused in the next test.
  auto wheel =
      read_ok(R"({"seq":1,"y":0,"x":0,"deltaY":-250,"deltaX":2147483647,"monitorIndex":0,"type":"mouse_wheel"})");
  EXPECT_EQ(std::get<MouseWheel>(wheel).delta_y, -250);
  EXPECT_EQ(std::get<MouseWheel>(wheel).delta_x, 2147483647);
  // This seq is 2^64 - 1, which a signed 64-bit reader would refuse.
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
  // The uncommented rows sit just past a limit or use the wrong type: deltaX 2147483648, vkCode
  // 65536, and 0 where a boolean belongs.
  const char* bad[] = {
      R"({"type":"mouse_move","monitorIndex":0,"x":0.5,"y":0.5})",            // no seq
      R"({"type":"mouse_move","monitorIndex":-1,"x":0.5,"y":0.5,"seq":1})",   // negative unsigned
      R"({"type":"mouse_move","monitorIndex":1.5,"x":0.5,"y":0.5,"seq":1})",  // fraction
      R"({"type":"mouse_move","monitorIndex":0,"x":"0.5","y":0.5,"seq":1})",  // text for a number
      R"({"type":"mouse_wheel","monitorIndex":0,"deltaX":2147483648,"deltaY":0,"x":0,"y":0,"seq":1})",
      R"({"type":"key_event","action":"down","vkCode":65536,"code":"KeyA","extended":false,"shift":false,)"
      R"("ctrl":false,"alt":false,"meta":false,"seq":1})",
      R"({"type":"key_event","action":"down","vkCode":65,"code":"KeyA","extended":0,"shift":false,)"
      R"("ctrl":false,"alt":false,"meta":false,"seq":1})",
      R"({"type":"Mouse_Move","monitorIndex":0,"x":0,"y":0,"seq":1})",                   // tag is exact
      R"({"monitorIndex":0,"x":0,"y":0,"seq":1})",                                       // no tag
      R"({"type":"mouse_move","monitorIndex":0,"x":0,"y":0,"seq":1} x)",                 // text after the value
      R"({"type":"mouse_move","monitorIndex":0,"monitorIndex":1,"x":0,"y":0,"seq":1})",  // duplicate key
      R"(["mouse_move",0,0,0])",                                                         // array too short
      R"(["mouse_move",0,0,0,1,2])",                                                     // array too long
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
  // X key codes are the Linux evdev codes plus 8, so KeyA is 30 + 8 = 38. The function keys are
  // not one run: F10 is 76, F11 jumps to 95 and F13 to 191.
  const std::pair<const char*, int> rows[] = {
      {"KeyA", 38},   {"KeyZ", 52},         {"Digit1", 10},        {"Digit0", 19},    {"F1", 67},
      {"F10", 76},    {"F11", 95},          {"F12", 96},           {"F13", 191},      {"F24", 202},
      {"Enter", 36},  {"ShiftLeft", 50},    {"OSLeft", 133},       {"MetaLeft", 133}, {"ContextMenu", 135},
      {"Pause", 127}, {"NumpadEnter", 104}, {"IntlBackslash", 94}, {"Escape", 9},
  };
  for (auto [code, x] : rows) {
    auto k = x_key_code(code);
    ASSERT_TRUE(k.has_value()) << code;
    EXPECT_EQ(*k, x) << code;
  }
  // Near misses show that the whole name must match: F01 has a leading zero, Digit10 one digit too
  // many, Keya the wrong case.
  for (const char* unknown :
       {"Fn", "MediaPlayPause", "NumpadEqual", "IntlRo", "F0", "F25", "F01", "Digit10", "Keya", "KeyAA", "", "enter"})
    EXPECT_FALSE(x_key_code(unknown).has_value()) << unknown;
}

TEST(PointerMapping, MapsOntoTheChosenMonitor) {
  std::vector<capture::MonitorInfo> two = {monitor(1920, 1080, 0, 0), monitor(1280, 1024, 1920, 0)};
  std::vector<capture::MonitorInfo> one = {monitor(1280, 720, 0, 0)};
  // The expected pixel is the monitor's origin plus the clamped fraction times (size - 1),
  // rounded. Index 1 at 0.5 gives 1920 + round(639.5) = 2560, and 1.5 is held to 1, giving 1920 +
  // 1279 = 3199. Index 9 is not in the list and maps as a 1920x1080 screen at the origin, not as
  // the first monitor.
  struct Row {
    const std::vector<capture::MonitorInfo>* list;
    std::uint64_t index;
    double x, y;
    int px, py;
  } rows[] = {
      {&two, 1, 0.5, 0.5, 2560, 512}, {&two, 1, 1.5, 0.0, 3199, 0},  {&two, 1, -3, 1, 1920, 1023},
      {&one, 9, 1, 1, 1919, 1079},    {&one, 0, 0.5, 0.5, 640, 360},  // 639.5 rounds away from zero
      {&two, 0, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    auto [px, py] = map_pointer(*r.list, r.index, r.x, r.y);
    EXPECT_EQ(px, r.px) << r.index << " " << r.x;
    EXPECT_EQ(py, r.py) << r.index << " " << r.y;
  }
  // The results are held to the signed 16-bit range: 40000 + 99 becomes 32767 and -40000 becomes
  // -32768.
  auto far = map_pointer({monitor(100, 100, 40000, -40000)}, 0, 1, 0);
  EXPECT_EQ(far.first, 32767);
  EXPECT_EQ(far.second, -32768);
}
