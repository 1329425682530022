#include "encode/key_frame_scheduler.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "encode/fake_pipeline_clock.hpp"

using namespace kiv;
using namespace kiv::encode;
using namespace std::chrono_literals;

namespace {

enum class Grab { fresh, unchanged };
enum class Outcome { sent, skipped, failed };

// What happens in one round of the loop, at `ms` since the stream began.
struct Round {
  Grab grab = Grab::fresh;
  bool request = false;         // a request raised before the round
  bool request_in_grab = false; // one raised while the screen is grabbed
  bool source_changed = false;  // a monitor switch at the round's start
  Outcome outcome = Outcome::sent;
};

struct Case {
  std::string name;
  int until_ms;
  std::function<Round(int ms)> script;
  std::vector<int> keys;     // rounds whose picture is forced to a key frame
  std::vector<int> encoded;  // rounds that encode a picture; empty: every round
};

struct Trace {
  std::vector<int> keys, encoded;
};

// The loop's use of the scheduler, one round every 100 ms: 0.5 s and 10 s fall on rounds.
Trace run(const Case& c) {
  test::FakePipelineClock clock;
  std::atomic<bool> requested{true};  // as a stream starts
  KeyFrameScheduler keys(clock, requested);
  bool cached = false;
  Trace trace;
  for (int ms = 0; ms <= c.until_ms; ms += 100, clock.advance(100ms)) {
    const Round r = c.script(ms);
    if (r.source_changed) {
      cached = false;
      keys.source_changed();
    }
    if (r.request) requested = true;
    keys.begin_round();
    bool encode = false;
    if (r.grab == Grab::fresh) {
      cached = true;
      encode = true;
    } else {
      encode = cached && keys.encode_unchanged();
    }
    if (r.request_in_grab) requested = true;
    if (!encode) continue;
    trace.encoded.push_back(ms);
    if (keys.take_key_frame()) trace.keys.push_back(ms);
    switch (r.outcome) {
      case Outcome::sent:
        keys.picture_sent();
        break;
      case Outcome::skipped:
        keys.picture_skipped();
        break;
      case Outcome::failed:
        keys.picture_failed();
        break;
    }
  }
  return trace;
}

Round fresh() { return {}; }
// A still screen after its first picture.
Round still(int ms) { return {.grab = ms == 0 ? Grab::fresh : Grab::unchanged}; }

}  // namespace

TEST(KeyFrameScheduler, Cases) {
  const std::vector<Case> cases = {
      {"changing screen: the first picture, then every 10 s", 21000, [](int) { return fresh(); }, {0, 10000, 20000},
       {}},
      {"still screen: only the refresh sends the cached picture", 21000, still, {0, 10000, 20000},
       {0, 10000, 20000}},
      {"request long after the last key frame: served in its round", 2000,
       [](int ms) { return Round{.request = ms == 1200}; }, {0, 1200}, {}},
      {"request 0.2 s after a key frame: held back to 0.5 s", 2000,
       [](int ms) { return Round{.request = ms == 200}; }, {0, 500}, {}},
      {"a request every round: key frames 0.5 s apart", 2000, [](int) { return Round{.request = true}; },
       {0, 500, 1000, 1500, 2000}, {}},
      {"request during the grab inside the spacing: deferred to 0.5 s", 2000,
       [](int ms) { return Round{.request_in_grab = ms == 300}; }, {0, 500}, {}},
      {"request during the grab past the spacing: served in its round", 2000,
       [](int ms) { return Round{.request_in_grab = ms == 1300}; }, {0, 1300}, {}},
      {"request on a still screen: the cached picture again, as a key frame", 5000,
       [](int ms) {
         Round r = still(ms);
         r.request = ms == 3000;
         return r;
       },
       {0, 3000}, {0, 3000}},
      {"early request on a still screen: sent once the spacing allows", 2000,
       [](int ms) {
         Round r = still(ms);
         r.request = ms == 200;
         return r;
       },
       {0, 500}, {0, 500}},
      {"picture the rate control skipped: encoded again each round until sent", 3000,
       [](int ms) {
         Round r{.grab = ms == 0 || ms == 1000 ? Grab::fresh : Grab::unchanged};
         if (ms >= 1000 && ms < 1300) r.outcome = Outcome::skipped;
         return r;
       },
       {0}, {0, 1000, 1100, 1200, 1300}},
      {"a failed encode of a skipped picture ends its retries", 3000,
       [](int ms) {
         Round r{.grab = ms == 0 || ms == 1000 ? Grab::fresh : Grab::unchanged};
         if (ms == 1000) r.outcome = Outcome::skipped;
         if (ms == 1100) r.outcome = Outcome::failed;
         return r;
       },
       {0}, {0, 1000, 1100}},
      {"monitor switch: a key frame, and the old monitor's skipped picture is dropped", 3000,
       [](int ms) {
         Round r{.grab = ms == 0 || ms == 1000 || ms == 1200 ? Grab::fresh : Grab::unchanged};
         if (ms == 1000) r.outcome = Outcome::skipped;
         r.source_changed = ms == 1100;
         return r;
       },
       {0, 1200}, {0, 1000, 1200}},
      {"monitor switch inside the spacing: the key frame waits for 0.5 s", 2000,
       [](int ms) { return Round{.source_changed = ms == 100}; }, {0, 500}, {}},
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
