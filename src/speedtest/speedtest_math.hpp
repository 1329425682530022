#pragma once
// The speed test's arithmetic, free of clocks and sockets: the instants come from the caller, so tests drive
// it with instants of their own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kiv::speedtest {

using Clock = std::chrono::steady_clock;

struct SpeedTestServer {
  std::optional<std::string> ip, city, country, colo, asn;
};

struct PingStats {
  double ping_ms = 0.0;
  double jitter_ms = 0.0;
};

// (b - a) in seconds as a 64-bit float; a negative difference counts as zero.
double seconds_between(Clock::time_point a, Clock::time_point b);
// Below 0 becomes 0, above 1 becomes 1.
double clamp_fraction(double f);

// The smallest sample, and the mean absolute difference of consecutive samples (0 with fewer than two).
PingStats ping_stats(const std::vector<double>& samples);

// A header value counts when present, not empty, and made only of visible ASCII and tabs; the first header of
// that name in `headers` (names in lower case) is the one read.
std::optional<std::string> header_value(const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view name);
// The server record of the first ping response; colo falls back to what follows the last hyphen of cf-ray.
SpeedTestServer server_from_headers(const std::vector<std::pair<std::string, std::string>>& headers);

struct MeterConstants {
  double warmup_s = 1.5;            // excluded from the result
  double warmup_threshold_s = 2.0;  // elapsed time above which the warm-up is excluded
  double min_divisor_s = 0.001;
};

// The measuring side of one throughput phase: fed the instant and the byte count at each tick and at the end.
class ThroughputMeter {
 public:
  ThroughputMeter(Clock::time_point start, double length_s, MeterConstants k = {});
  // After the workers were started: the previous tick is `now` with 0 bytes.
  void begin_ticks(Clock::time_point now);
  struct Tick {
    double fraction;  // elapsed / length, not clamped
    double smoothed;  // the live rate in Mbps
  };
  Tick tick(Clock::time_point t, std::uint64_t total);
  // The phase's Mbps, or "The {} test could not transfer any data." when nothing at all was counted.
  Result<double> finish(Clock::time_point t, std::uint64_t total, std::string_view phase) const;

  const std::optional<std::uint64_t>& baseline() const { return baseline_; }

 private:
  Clock::time_point start_;
  double length_s_;
  MeterConstants k_;
  std::optional<std::uint64_t> baseline_;
  Clock::time_point prev_t_;
  std::uint64_t prev_bytes_ = 0;
  double smoothed_ = 0.0;
};

}  // namespace kiv::speedtest
