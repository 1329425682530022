/*
 * Calls the ICE log helpers directly and looks for the exact lines, with level, target and role,
 * in the text logged so far. Elapsed times are checked as ranges where they depend on the clock.
 */
#include <gtest/gtest.h>

#include "app_log/app_log.hpp"
#include "rtc/ice_log.hpp"
#include "support/test_log.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {
std::string logged() { return test::log_since(0); }
}  // namespace

TEST(IceLog, CandidateLinesAndMilliseconds) {
  logged();
  auto start = std::chrono::steady_clock::now() - 1500ms;
  EXPECT_GE(rtc::ice_log::ms_since(start), 1500u);
  EXPECT_LT(rtc::ice_log::ms_since(start), 60000u);
  // A start in the future gives 0 instead of wrapping to a huge unsigned number. The next call
  // relies on this to get a fixed "after 0 ms" in its line.
  EXPECT_EQ(rtc::ice_log::ms_since(std::chrono::steady_clock::now() + 10s), 0u);
  rtc::ice_log::log_local_candidate("viewer", std::chrono::steady_clock::now() + 10s,
                                    rtc::IceCandidateInit{"candidate:1 1 udp 5 10.0.0.1 9 typ host", "", 0, {}});
  rtc::ice_log::log_remote_candidate("host", "candidate:2 1 udp 5 10.0.0.2 9 typ srflx raddr 1.2.3.4 rport 7");
  auto text = logged();
  EXPECT_NE(text.find(" INFO kiv_zuvu_agent::ice_log: [viewer] local candidate after 0 ms: candidate:1 1 udp 5 "
                      "10.0.0.1 9 typ host\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO kiv_zuvu_agent::ice_log: [host] remote candidate: candidate:2 1 udp 5 10.0.0.2 9 typ "
                      "srflx raddr 1.2.3.4 rport 7\n"),
            std::string::npos)
      << text;
}
