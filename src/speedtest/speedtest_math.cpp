#include "speedtest/speedtest_math.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::speedtest {

double seconds_between(Clock::time_point a, Clock::time_point b) {
  if (b <= a) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  auto whole = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(frac) / 1'000'000'000.0;
}

double clamp_fraction(double f) {
  if (!(f >= 0.0)) return 0.0;  // NaN as well
  if (f > 1.0) return 1.0;
  return f;
}

// Samples must be in order of measurement, since jitter compares neighbours: 20, 26, 23 give ping
// 20 and jitter (6 + 3) / 2 = 4.5.
PingStats ping_stats(const std::vector<double>& s) {
  PingStats p;
  if (s.empty()) return p;
  p.ping_ms = *std::min_element(s.begin(), s.end());
  if (s.size() >= 2) {
    double sum = 0.0;
    for (std::size_t k = 1; k < s.size(); ++k) sum += std::fabs(s[k] - s[k - 1]);
    p.jitter_ms = sum / static_cast<double>(s.size() - 1);
  }
  return p;
}

std::optional<std::string> header_value(const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n != name) continue;
    // An unusable first match ends the search; a later header of the same name is not tried.
    if (v.empty()) return std::nullopt;
    for (unsigned char c : v)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

SpeedTestServer server_from_headers(const std::vector<std::pair<std::string, std::string>>& h) {
  SpeedTestServer s;
  s.ip = header_value(h, "cf-meta-ip");
  s.city = header_value(h, "cf-meta-city");
  s.country = header_value(h, "cf-meta-country");
  s.colo = header_value(h, "cf-meta-colo");
  s.asn = header_value(h, "cf-meta-asn");
  if (!s.colo) {
    if (auto ray = header_value(h, "cf-ray")) {
      auto dash = ray->rfind('-');
      // An empty tail counts as absent, as an empty header does.
      if (dash != std::string::npos && dash + 1 < ray->size()) s.colo = ray->substr(dash + 1);
    }
  }
  return s;
}

ThroughputMeter::ThroughputMeter(Clock::time_point start, double length_s, MeterConstants k)
    : start_(start), length_s_(length_s), k_(k), prev_t_(start) {}

void ThroughputMeter::begin_ticks(Clock::time_point now) {
  prev_t_ = now;
  prev_bytes_ = 0;
  smoothed_ = 0.0;
}

ThroughputMeter::Tick ThroughputMeter::tick(Clock::time_point t, std::uint64_t total) {
  double elapsed = seconds_between(start_, t);
  // Set once, at the first tick at or past the warm-up.
  if (!baseline_ && elapsed >= k_.warmup_s) baseline_ = total;
  // The lower bound keeps two ticks at one instant from dividing by zero.
  double dt = std::max(seconds_between(prev_t_, t), k_.min_divisor_s);
  // A counter never goes back; the guard keeps a misuse from wrapping around.
  std::uint64_t delta = total >= prev_bytes_ ? total - prev_bytes_ : 0;
  // Bytes to megabits per second: 5,000,000 bytes in 0.2 s give 200.
  double rate = static_cast<double>(delta) * 8.0 / dt / 1'000'000.0;
  // Zero stands for no rate yet, so the first nonzero rate is taken whole. After that 100 followed
  // by 200 gives 70 + 60 = 130.
  if (smoothed_ == 0.0)
    smoothed_ = rate;
  else
    smoothed_ = 0.7 * smoothed_ + 0.3 * rate;
  prev_t_ = t;
  prev_bytes_ = total;
  return {elapsed / length_s_, smoothed_};
}

Result<double> ThroughputMeter::finish(Clock::time_point t, std::uint64_t total, std::string_view phase) const {
  double elapsed = seconds_between(start_, t);
  std::uint64_t bytes = total;
  double seconds = elapsed;
  // A phase of 10 s with 120 MB, 20 MB of them at the baseline, yields 100 MB over 8.5 s, about 94
  // Mbps. A phase too short for this is averaged from its start.
  if (elapsed > k_.warmup_threshold_s && baseline_) {
    bytes = total >= *baseline_ ? total - *baseline_ : 0;
    seconds = elapsed - k_.warmup_s;
  }
  // Tests the whole total, so a transfer that stalled after the warm-up gives 0 Mbps and no error.
  if (total == 0) return make_error("The {} test could not transfer any data.", phase);
  return static_cast<double>(bytes) * 8.0 / std::max(seconds, k_.min_divisor_s) / 1'000'000.0;
}

}  // namespace kiv::speedtest
