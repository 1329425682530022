#include <gtest/gtest.h>

#include <cmath>

#include "capture/monitor_info.hpp"
#include "common/strict_json.hpp"
#include "agent/state/agent_runtime.hpp"
#include "agent/startup.hpp"

using namespace kiv;

namespace {
// The negative x puts this screen left of the origin, so a position that lost its sign would show.
// The scale is a whole number on purpose: the writers must print 1.0 and not 1.
capture::MonitorInfo sample() {
  capture::MonitorInfo m;
  m.index = 1;
  m.id = "LIN-DP-1";
  m.name = "DP-1";
  m.width = 2560;
  m.height = 1440;
  m.x = -2560;
  m.y = 0;
  m.dpi_scale = 1.0f;
  m.is_primary = false;
  return m;
}
}  // namespace

TEST(MonitorInfo, RecordFormKeepsDeclarationOrderAndFloatScale) {
  EXPECT_EQ(
      json::dump(capture::to_json(sample())),
      R"({"index":1,"id":"LIN-DP-1","name":"DP-1","width":2560,"height":1440,"x":-2560,"y":0,"dpiScale":1.0,"isPrimary":false})");
  auto m = sample();
  // JSON has no spelling for NaN or infinity. The key must stay in the record with null as its
  // value, because the reader wants the full set of keys.
  m.dpi_scale = NAN;
  EXPECT_NE(json::dump(capture::to_json(m)).find(R"("dpiScale":null)"), std::string::npos);
  m.dpi_scale = INFINITY;
  EXPECT_NE(json::dump(capture::to_json(m)).find(R"("dpiScale":null)"), std::string::npos);
}

TEST(MonitorInfo, BackendFormHasKeysInByteOrder) {
  EXPECT_EQ(
      json::dump(capture::to_sorted_json(sample())),
      R"({"dpiScale":1.0,"height":1440,"id":"LIN-DP-1","index":1,"isPrimary":false,"name":"DP-1","width":2560,"x":-2560,"y":0})");
}

TEST(MonitorInfo, ReaderNeedsAllNineKeys) {
  // Going through text gives the reader what a parser produces, not the values the writer built in
  // memory.
  auto full = json::Json::parse(json::dump(capture::to_json(sample())));
  auto back = capture::monitor_from_json(full);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample());
  auto extra = full;
  extra["other"] = 1;
  EXPECT_TRUE(capture::monitor_from_json(extra));
  auto lacking = full;
  lacking.erase("isPrimary");
  EXPECT_FALSE(capture::monitor_from_json(lacking));
  // The copy differs from the accepted record in width alone, so a refusal can come from nothing
  // else. A fraction and a negative number both fail.
  auto wrong = full;
  wrong["width"] = 1.5;
  EXPECT_FALSE(capture::monitor_from_json(wrong));
  wrong["width"] = -1;
  EXPECT_FALSE(capture::monitor_from_json(wrong));
}

TEST(MonitorInfo, CloneCopiesEveryField) {
  std::vector<capture::MonitorInfo> list{sample(), capture::default_display()};
  EXPECT_EQ(capture::clone_monitors(list), list);
}

TEST(AgentRuntime, StartsConnectingWithTheDefaultDisplay) {
  auto state = agent::make_agent_runtime(agent::PersistedAgentConfig{"https://b", "s", "f", {}, {}, {}},
                                         agent::desktop_environment().list_monitors());
  auto ref = state->try_lock();
  ASSERT_TRUE(ref);
  EXPECT_EQ(agent::connection_state_text(**ref), "connecting");
  EXPECT_FALSE((*ref)->last_error);
  EXPECT_FALSE((*ref)->config.kiv_id);
  EXPECT_TRUE(std::holds_alternative<agent::NoSession>((*ref)->session.host));
  ASSERT_EQ((*ref)->monitors.size(), 1u);
  EXPECT_EQ(
      json::dump(capture::to_json((*ref)->monitors[0])),
      R"({"index":0,"id":"LIN-DISPLAY-0","name":"Display","width":1280,"height":720,"x":0,"y":0,"dpiScale":1.0,"isPrimary":true})");
  // The lock is exclusive while held.
  EXPECT_FALSE(state->try_lock());
}

TEST(StrictJson, DuplicatesIntegersAndPositionalForms) {
  // Repeated keys are refused at any depth by default, while the same key in two sibling objects
  // is fine. With keep_last the later value wins, here 2.
  EXPECT_FALSE(json::parse(R"({"a":1,"a":2})"));
  EXPECT_FALSE(json::parse(R"({"o":{"a":1,"a":2}})"));
  EXPECT_TRUE(json::parse(R"({"a":{"a":1},"b":{"a":2}})"));
  EXPECT_EQ((*json::parse(R"({"a":1,"a":2})", json::Duplicates::keep_last))["a"], 2);
  EXPECT_FALSE(json::parse(" {} x"));
  EXPECT_TRUE(json::parse(" \n{}\t"));

  struct Case {
    const char* text;
    bool ok;
  };
  // 4294967295 is the largest 32-bit value. One more must fail instead of wrapping to 0, and 5.0
  // is refused although it is whole.
  for (auto c : {Case{"5", true}, Case{"4294967295", true}, Case{"4294967296", false}, Case{"-1", false},
                 Case{"5.0", false}, Case{"\"5\"", false}, Case{"null", false}}) {
    EXPECT_EQ(json::to_uint<std::uint32_t>(*json::parse(c.text)).ok(), c.ok) << c.text;
  }
  EXPECT_EQ(json::to_uint<std::uint32_t>(*json::parse("\"5\"")).error().text(),
            "invalid type: string \"5\", expected an unsigned integer");

  auto arr = *json::parse(R"(["x", null, true])");
  // Fields reads an array by index and an object by name, so each getter takes both. The array
  // length must match the expected count: three items pass for 3 and fail for 4.
  auto f = json::Fields::of(arr, 3);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->string(0, "a"), "x");
  EXPECT_FALSE(f->opt_string(1, "b")->has_value());
  EXPECT_TRUE(*f->boolean(2, "c"));
  EXPECT_FALSE(json::Fields::of(arr, 4));
  EXPECT_FALSE(json::Fields::of(arr, 3, /*allow_array=*/false));
  auto obj = *json::parse(R"({"a":"x"})");
  EXPECT_EQ(json::Fields::of(obj, 3)->string(2, "c").error().text(), "missing field `c`");
}

#include "support/test_support.hpp"

TEST(ListMonitors, RealServerOrTheDefaultDisplay) {
  {
    test::ScopedEnv env;
    env.unset("DISPLAY").unset("WAYLAND_DISPLAY").set("XDG_SESSION_TYPE", "x11");
    auto list = agent::desktop_environment().list_monitors();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], capture::default_display());
  }
  {
    test::ScopedEnv env;
    env.set("WAYLAND_DISPLAY", "wayland-0").set("XDG_SESSION_TYPE", "wayland").set("DISPLAY", ":0");
    EXPECT_EQ(agent::desktop_environment().list_monitors(),
              std::vector<capture::MonitorInfo>{capture::default_display()});
  }
  test::Xvfb x("1024x768x24");
  test::ScopedEnv env;
  env.set("DISPLAY", x.display()).unset("WAYLAND_DISPLAY").set("XDG_SESSION_TYPE", "x11");
  auto list = agent::desktop_environment().list_monitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].width, 1024u);
  EXPECT_EQ(list[0].height, 768u);
  EXPECT_TRUE(list[0].is_primary);
}
