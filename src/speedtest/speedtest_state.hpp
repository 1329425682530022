#pragma once
// The speed test's process-wide state: the settings a test runs with, whether a test runs, and the cancel
// request that a running test holds its own reference to.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "speedtest/speedtest_math.hpp"

namespace kiv::speedtest {

// The test's constants. Production uses the defaults with the built-in service origin; tests shorten the
// phases and point it at a stand-in.
struct SpeedTestSettings {
  std::string base_url;  // an origin without a trailing slash
  int ping_requests = 12;
  std::chrono::milliseconds ping_timeout{5'000};
  double download_s = 10.0;
  double upload_s = 8.0;
  int workers = 6;
  std::chrono::milliseconds tick{200};
  MeterConstants meter;
  std::uint64_t download_request_bytes = 50'000'000;
  std::size_t upload_body_bytes = 1'000'000;
  std::chrono::milliseconds upload_hold{1'000};  // how long an unanswered upload sends before its bytes count
  std::chrono::milliseconds failed_request_pause{200};
  std::chrono::milliseconds connect_timeout{10'000};
  long max_idle_connections = 12;
  std::string user_agent = "KivConnect-SpeedTest/1.0";
};

struct SpeedTestState {
  // Filled before the shell starts (production: default_settings()) and only read afterwards.
  SpeedTestSettings settings;
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> running{false};
};

}  // namespace kiv::speedtest
