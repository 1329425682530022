#include "encode/key_frame_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "encode/fake_pipeline_clock.hpp"

using namespace kiv;
using namespace kiv::encode;
using namespace std::chrono_literals;

namespace {

bool at(const std::vector<int>& rounds, int ms) { return std::find(rounds.begin(), rounds.end(), ms) != rounds.end(); }

// A stream's rounds, one every 100 ms so that 0.5 s and 10 s fall on rounds; the times are in ms from its start.
struct Case {
  const char* name;
  int until_ms;
  // Still screen: a new picture only at 0 and at `changes`; else one every round.
  bool still = false;
  std::vector<int> changes{};
  std::vector<int> requests{};          // raised before the round
  std::vector<int> requests_in_grab{};  // raised while the screen is grabbed
  std::vector<int> switches{};          // a monitor switch at the round's start
  std::vector<int> skipped{};           // the rate control skips the round's picture
  std::vector<int> failed{};            // the round's encode fails
  // Expected: rounds whose picture is forced to a key frame, and rounds that encode (empty: every round).
  std::vector<int> keys{};
  std::vector<int> encoded{};
};

struct Trace {
  std::vector<int> keys, encoded;
};

// The loop's use of the scheduler.
Trace run(const Case& c) {
  test::FakePipelineClock clock;
  std::atomic<bool> requested{true};  // as a stream starts
  KeyFrameScheduler keys(clock, requested);
  bool cached = false;
  Trace trace;
  for (int ms = 0; ms <= c.until_ms; ms += 100, clock.advance(100ms)) {
    if (at(c.switches, ms)) {
      cached = false;
      keys.source_changed();
    }
    if (at(c.requests, ms)) requested = true;
    keys.begin_round();
    const bool fresh = !c.still || ms == 0 || at(c.changes, ms);
    if (fresh) cached = true;
    const bool encode = fresh || (cached && keys.encode_unchanged());
    if (at(c.requests_in_grab, ms)) requested = true;
    if (!encode) continue;
    trace.encoded.push_back(ms);
    if (keys.take_key_frame()) trace.keys.push_back(ms);
    if (at(c.skipped, ms)) {
      keys.picture_skipped();
    } else if (at(c.failed, ms)) {
      keys.picture_failed();
    } else {
      keys.picture_sent();
    }
  }
  return trace;
}

}  // namespace

TEST(KeyFrameScheduler, Cases) {
  const Case cases[] = {
      {.name = "changing screen: the first picture, then every 10 s", .until_ms = 21000, .keys = {0, 10000, 20000}},
      {.name = "still screen: only the refresh sends the cached picture",
       .until_ms = 21000,
       .still = true,
       .keys = {0, 10000, 20000},
       .encoded = {0, 10000, 20000}},
      {.name = "request long after the last key frame: served in its round",
       .until_ms = 2000,
       .requests = {1200},
       .keys = {0, 1200}},
      {.name = "request 0.2 s after a key frame: held back to 0.5 s",
       .until_ms = 2000,
       .requests = {200},
       .keys = {0, 500}},
      {.name = "a request every round: key frames 0.5 s apart",
       .until_ms = 2000,
       .requests = {100,  200,  300,  400,  500,  600,  700,  800,  900,  1000,
                    1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000},
       .keys = {0, 500, 1000, 1500, 2000}},
      {.name = "request during the grab inside the spacing: deferred to 0.5 s",
       .until_ms = 2000,
       .requests_in_grab = {300},
       .keys = {0, 500}},
      {.name = "request during the grab past the spacing: served in its round",
       .until_ms = 2000,
       .requests_in_grab = {1300},
       .keys = {0, 1300}},
      {.name = "request on a still screen: the cached picture again, as a key frame",
       .until_ms = 5000,
       .still = true,
       .requests = {3000},
       .keys = {0, 3000},
       .encoded = {0, 3000}},
      {.name = "early request on a still screen: sent once the spacing allows",
       .until_ms = 2000,
       .still = true,
       .requests = {200},
       .keys = {0, 500},
       .encoded = {0, 500}},
      {.name = "picture the rate control skipped: encoded again each round until sent",
       .until_ms = 3000,
       .still = true,
       .changes = {1000},
       .skipped = {1000, 1100, 1200},
       .keys = {0},
       .encoded = {0, 1000, 1100, 1200, 1300}},
      {.name = "a failed encode of a skipped picture ends its retries",
       .until_ms = 3000,
       .still = true,
       .changes = {1000},
       .skipped = {1000},
       .failed = {1100},
       .keys = {0},
       .encoded = {0, 1000, 1100}},
      {.name = "monitor switch: a key frame, and the old monitor's skipped picture is dropped",
       .until_ms = 3000,
       .still = true,
       .changes = {1000, 1200},
       .switches = {1100},
       .skipped = {1000},
       .keys = {0, 1200},
       .encoded = {0, 1000, 1200}},
      {.name = "monitor switch inside the spacing: the key frame waits for 0.5 s",
       .until_ms = 2000,
       .switches = {100},
       .keys = {0, 500}},
  };
  for (const auto& c : cases) {
    const Trace t = run(c);
    EXPECT_EQ(t.keys, c.keys) << c.name;
    if (c.encoded.empty()) {
      EXPECT_EQ(t.encoded.size(), static_cast<std::size_t>(c.until_ms / 100 + 1)) << c.name;
    } else {
      EXPECT_EQ(t.encoded, c.encoded) << c.name;
    }
  }
}
