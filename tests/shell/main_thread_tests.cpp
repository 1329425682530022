// Work posted to the main loop, run by a plain GLib loop on the test's thread.
#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/panic.hpp"
#include "shell/main_thread.hpp"

namespace kiv::shell {
namespace {

std::vector<std::string> g_faults;  // the test's thread only
void record(const std::string&, const std::string& description) { g_faults.push_back(description); }

// A posted function that throws is reported as a panic and never unwinds through GLib's dispatch: the loop
// goes on with the next posted function.
TEST(MainThread, APostedFunctionThatThrowsIsReportedAndTheLoopGoesOn) {
  panic::set_hook(&record);
  std::vector<int> ran;
  run_on_main([&] {
    ran.push_back(1);
    throw std::runtime_error("posted work broke");
  });
  run_on_main([&] { ran.push_back(2); });
  for (int i = 0; i < 1000 && ran.size() < 2; ++i) g_main_context_iteration(nullptr, FALSE);
  panic::set_hook(nullptr);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  ASSERT_EQ(g_faults.size(), 1u);
  EXPECT_NE(g_faults[0].find("posted work broke"), std::string::npos) << g_faults[0];
}

}  // namespace
}  // namespace kiv::shell
