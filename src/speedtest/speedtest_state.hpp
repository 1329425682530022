#pragma once
// The speed test's process-wide state: whether a test runs, and the cancel request that a running test holds
// its own reference to.
#include <atomic>
#include <memory>

namespace kiv::speedtest {

struct SpeedTestState {
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> running{false};
};

}  // namespace kiv::speedtest
