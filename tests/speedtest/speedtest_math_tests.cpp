// The speed test's arithmetic on instants the test chooses, and its records as JSON.
#include <gtest/gtest.h>

#include "speedtest/speedtest.hpp"
#include "speedtest/speedtest_math.hpp"

namespace kiv::speedtest {
namespace {

using std::chrono::milliseconds;
// Every instant below is this fixed one plus an offset and no clock is read, so the tests can
// compare doubles with exact equality.
const Clock::time_point T0{std::chrono::seconds(1000)};

TEST(PingStats, SmallestAndMeanAbsoluteDifference) {
  auto p = ping_stats({10, 12, 11});
  EXPECT_EQ(p.ping_ms, 10.0);
  // The steps between neighbours are |12 - 10| = 2 and |11 - 12| = 1, whose mean is 1.5.
  EXPECT_EQ(p.jitter_ms, 1.5);
  // One sample has no neighbour to differ from, so the jitter is 0 rather than a division by zero.
  EXPECT_EQ(ping_stats({7.25}).jitter_ms, 0.0);
  EXPECT_EQ(ping_stats({7.25}).ping_ms, 7.25);
  EXPECT_EQ(ping_stats({}).ping_ms, 0.0);
  // Order matters for the jitter, not for the minimum.
  EXPECT_EQ(ping_stats({11, 10, 12}).jitter_ms, 1.5);
  // The samples of the first case in rising order: both steps are 1.
  EXPECT_EQ(ping_stats({10, 11, 12}).jitter_ms, 1.0);
}

TEST(Durations, SecondsAndNegativeDifferences) {
  EXPECT_EQ(seconds_between(T0, T0 + milliseconds(1500)), 1.5);
  // The odd last nanosecond would be lost if the difference were cut to milliseconds or
  // microseconds.
  EXPECT_EQ(seconds_between(T0, T0 + std::chrono::nanoseconds(2'000'000'001)), 2.0 + 1.0 / 1'000'000'000.0);
  EXPECT_EQ(seconds_between(T0 + milliseconds(1), T0), 0.0);
  EXPECT_EQ(clamp_fraction(-0.1), 0.0);
  EXPECT_EQ(clamp_fraction(1.05), 1.0);
  EXPECT_EQ(clamp_fraction(0.25), 0.25);
}

// A value counts only if it is non-empty and made of printable ASCII or tabs; otherwise the field
// stays unset. The colo comes from cf-meta-colo when that is usable, else from what follows the
// last dash of cf-ray, so "0123-456-FRA" gives "FRA".
TEST(ServerRecord, HeaderRules) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    H headers;
    std::optional<std::string> city, colo;
  };
  std::vector<Case> cases = {
      {{{"cf-meta-city", "Amsterdam"}, {"cf-meta-colo", "AMS"}}, "Amsterdam", "AMS"},
      {{}, std::nullopt, std::nullopt},
      {{{"cf-meta-city", ""}}, std::nullopt, std::nullopt},
      {{{"cf-meta-city", "Z\xC3\xBCrich"}}, std::nullopt, std::nullopt},
      {{{"cf-meta-city", "New\tYork"}}, "New\tYork", std::nullopt},
      {{{"cf-meta-city", "a\x7F"}}, std::nullopt, std::nullopt},
      {{{"cf-meta-city", " x ~"}}, " x ~", std::nullopt},
      {{{"cf-ray", "0123456789abcdef-AMS"}}, std::nullopt, "AMS"},
      {{{"cf-ray", "0123-456-FRA"}}, std::nullopt, "FRA"},
      {{{"cf-ray", "0123456789abcdef"}}, std::nullopt, std::nullopt},
      {{{"cf-ray", "0123456789abcdef-"}}, std::nullopt, std::nullopt},
      {{{"cf-ray", "abc-"}}, std::nullopt, std::nullopt},
      {{{"cf-ray", "-"}}, std::nullopt, std::nullopt},
      {{{"cf-meta-colo", ""}, {"cf-ray", "x-LHR"}}, std::nullopt, "LHR"},
      {{{"cf-meta-colo", "\xC3\xA9"}, {"cf-ray", "x-LHR"}}, std::nullopt, "LHR"},
      {{{"cf-meta-colo", "CDG"}, {"cf-ray", "x-LHR"}}, std::nullopt, "CDG"},
      {{{"cf-ray", "x-\xC3\xA9"}}, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto s = server_from_headers(cases[i].headers);
    EXPECT_EQ(s.city, cases[i].city) << i;
    EXPECT_EQ(s.colo, cases[i].colo) << i;
  }
}

TEST(ThroughputMeter, TicksSmoothAndExcludeTheWarmUp) {
  ThroughputMeter m(T0, 3.0);
  m.begin_ticks(T0);
  // 1,000,000 bytes in the first 200 ms: 40 Mbit/s.
  auto a = m.tick(T0 + milliseconds(200), 1'000'000);
  // The first tick has no earlier average to blend with, so its own rate is the smoothed value.
  EXPECT_EQ(a.smoothed, 1'000'000 * 8.0 / 0.2 / 1e6);
  EXPECT_EQ(a.fraction, 0.2 / 3.0);
  auto b = m.tick(T0 + milliseconds(400), 1'500'000);
  double r2 = 500'000 * 8.0 / (0.4 - 0.2) / 1e6;
  // The new rate is 20 Mbit/s, so the smoothed value moves from 40 to 0.7 * 40 + 0.3 * 20 = 34.
  EXPECT_EQ(b.smoothed, 0.7 * a.smoothed + 0.3 * r2);
  EXPECT_FALSE(m.baseline());
  // Still inside the 1.5 s warm-up; the tick at 1.6 s is the first past it and fixes the baseline
  // at its byte total.
  m.tick(T0 + milliseconds(1400), 4'000'000);
  EXPECT_FALSE(m.baseline());
  m.tick(T0 + milliseconds(1600), 5'000'000);
  ASSERT_TRUE(m.baseline());
  EXPECT_EQ(*m.baseline(), 5'000'000u);
  // A late tick: its fraction is above 1 (the event clamps it).
  EXPECT_GT(m.tick(T0 + milliseconds(3100), 9'000'000).fraction, 1.0);
  auto r = m.finish(T0 + milliseconds(3100), 9'000'000, "download");
  ASSERT_TRUE(r);
  // The bytes count from the baseline tick but the time from the end of the warm-up: 4,000,000
  // bytes over 1.6 s is 20 Mbit/s.
  EXPECT_EQ(*r, (9'000'000 - 5'000'000) * 8.0 / (3.1 - 1.5) / 1e6);
}

TEST(ThroughputMeter, ShortPhasesCountEverything) {
  ThroughputMeter m(T0, 2.0);
  m.begin_ticks(T0);
  m.tick(T0 + milliseconds(1600), 800'000);  // baseline taken, but elapsed never exceeds 2.0
  auto r = m.finish(T0 + milliseconds(2000), 1'000'000, "upload");
  ASSERT_TRUE(r);
  // All bytes over the full 2 s give 4 Mbit/s; leaving out the warm-up would give 200,000 bytes
  // over 0.5 s, or 3.2.
  EXPECT_EQ(*r, 1'000'000 * 8.0 / 2.0 / 1e6);
}

TEST(ThroughputMeter, DataOnlyInTheWarmUpIsZeroAndNoDataIsAnError) {
  ThroughputMeter m(T0, 3.0);
  m.begin_ticks(T0);
  m.tick(T0 + milliseconds(1000), 700'000);
  m.tick(T0 + milliseconds(1600), 700'000);
  // The total equals the baseline, so nothing is left to count, yet bytes did move: a valid result
  // of zero, not an error.
  auto r = m.finish(T0 + milliseconds(3000), 700'000, "download");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0.0);

  ThroughputMeter none(T0, 3.0);
  none.begin_ticks(T0);
  none.tick(T0 + milliseconds(1600), 0);
  // With a total of zero the phase fails, and the phase name passed here ends up in the message.
  auto e = none.finish(T0 + milliseconds(3000), 0, "upload");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "The upload test could not transfer any data.");
}

TEST(ThroughputMeter, SmallestDivisor) {
  ThroughputMeter m(T0, 1.0);
  m.begin_ticks(T0 + milliseconds(5));
  // A tick at the previous instant (or before it) divides by 1 ms.
  EXPECT_EQ(m.tick(T0 + milliseconds(5), 1000).smoothed, 1000 * 8.0 / 0.001 / 1e6);
  // No time has elapsed at T0, so the same 1 ms floor applies and 1000 bytes read as 8 Mbit/s.
  EXPECT_EQ(*m.finish(T0, 1000, "download"), 1000 * 8.0 / 0.001 / 1e6);
}

TEST(Records, KeyOrderNullsAndFullPrecision) {
  SpeedTestResult r;
  r.ping_ms = 0.1 + 0.2;
  r.jitter_ms = 1.0 / 3.0;
  r.download_mbps = 123.456789012345678;
  r.upload_mbps = 0.0;
  r.server.ip = "203.0.113.7";
  // Set but empty, so it is written as "", while the server fields left unset become null.
  r.server.colo = "";
  auto text = json::dump(to_json(r));
  EXPECT_EQ(text,
            "{\"pingMs\":0.30000000000000004,\"jitterMs\":0.3333333333333333,\"downloadMbps\":123.45678901234568,"
            "\"uploadMbps\":0.0,\"server\":{\"ip\":\"203.0.113.7\",\"city\":null,\"country\":null,\"colo\":\"\","
            "\"asn\":null}}");
  auto back = json::Json::parse(text);
  // The printed digits are enough to read back exactly the same double.
  EXPECT_EQ(back["downloadMbps"].get<double>(), r.download_mbps);

  std::vector<SpeedTestProgress> got;
  ProgressSink sink = [&](const SpeedTestProgress& p) { got.push_back(p); };
  // Fractions outside 0 to 1 are clamped before the sink sees them, here 1.2 to 1.0 and below -0.5
  // to 0.0; the value passes unchanged.
  emit_speedtest_progress(sink, "download", 1.2, 5.5);
  emit_speedtest_progress(sink, "ping", -0.5, 1.0 / 7.0);
  ProgressSink failing = [](const SpeedTestProgress&) { throw std::runtime_error("gone"); };
  // The sink's exception must not leave the call, or a lost listener would end the measurement.
  emit_speedtest_progress(failing, "ping", 0.5, 1.0);  // ignored
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::dump(to_json(got[0])), "{\"phase\":\"download\",\"fraction\":1.0,\"value\":5.5}");
  EXPECT_EQ(json::dump(to_json(got[1])), "{\"phase\":\"ping\",\"fraction\":0.0,\"value\":0.14285714285714285}");
}

}  // namespace
}  // namespace kiv::speedtest
