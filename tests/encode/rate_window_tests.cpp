#include "encode/rate_window.hpp"

#include <gtest/gtest.h>

using namespace kiv::encode;
using namespace std::chrono_literals;

// The rates are those of the whole window, published once it has lasted a second, then counted afresh.
TEST(RateWindow, PublishesTheRatesOfEachWindowOfAtLeastASecond) {
  const auto t0 = std::chrono::steady_clock::time_point(1000h);
  StreamControls ctl;
  RateWindow rates(t0);
  for (int i = 0; i < 45; ++i) rates.sent(1000);
  rates.skipped();
  rates.end_round(t0 + 999ms, ctl, 30);
  EXPECT_EQ(ctl.sent_fps.load(), 0u);  // not a second yet
  rates.end_round(t0 + 1500ms, ctl, 30);
  EXPECT_EQ(ctl.sent_fps.load(), 30u);    // 45 frames in 1.5 s
  EXPECT_EQ(ctl.sent_kbps.load(), 240u);  // 360 kbit in 1.5 s
  rates.sent(125);
  rates.end_round(t0 + 2500ms, ctl, 30);
  EXPECT_EQ(ctl.sent_fps.load(), 1u);
  EXPECT_EQ(ctl.sent_kbps.load(), 1u);
  rates.end_round(t0 + 5000ms, ctl, 30);  // a still screen
  EXPECT_EQ(ctl.sent_fps.load(), 0u);
  EXPECT_EQ(ctl.sent_kbps.load(), 0u);
}
