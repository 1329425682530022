#pragma once
// The speed test: ping (12 requests), download and upload (six parallel workers each) against the speed-test
// service, live progress through a sink, and one test at a time per process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "runtime/runtime.hpp"
#include "speedtest/speedtest_math.hpp"
#include "speedtest/speedtest_state.hpp"

namespace kiv::speedtest {

// The production settings: the service origin of the build.
SpeedTestSettings default_settings();

struct SpeedTestResult {
  double ping_ms = 0.0;
  double jitter_ms = 0.0;
  double download_mbps = 0.0;
  double upload_mbps = 0.0;
  SpeedTestServer server;
};

struct SpeedTestProgress {
  std::string phase;  // "ping", "download" or "upload"
  double fraction = 0.0;
  double value = 0.0;
};

json::OJson to_json(const SpeedTestServer& s);
json::OJson to_json(const SpeedTestResult& r);
json::OJson to_json(const SpeedTestProgress& p);

// Receives each progress event; the application broadcasts it as "speedtest-progress".
using ProgressSink = std::function<void(const SpeedTestProgress&)>;

// Clamps the fraction and hands the event to the sink; a failing sink is ignored.
void emit_speedtest_progress(const ProgressSink& sink, std::string_view phase, double fraction, double value);

// One whole test: its result, or the error text of the step that failed.
runtime::Task<Result<SpeedTestResult>> run_speed_test(SpeedTestSettings settings, ProgressSink sink,
                                                      std::shared_ptr<std::atomic<bool>> cancel_requested);

struct PingOutcome {
  PingStats stats;
  SpeedTestServer server;
};
// The ping phase alone, on a client of its own.
runtime::Task<Result<PingOutcome>> run_ping_phase(SpeedTestSettings settings, ProgressSink sink,
                                                  std::shared_ptr<std::atomic<bool>> cancel_requested);

// The command: claims `running` ("A speed test is already running." when taken), clears the cancel request,
// runs the test and releases `running` whatever its outcome.
runtime::Task<Result<SpeedTestResult>> speedtest_run(std::shared_ptr<SpeedTestState> state, SpeedTestSettings settings,
                                                     ProgressSink sink);
// Sets the cancel request, running or not.
void speedtest_cancel(SpeedTestState& state);

}  // namespace kiv::speedtest
