#pragma once
// The screen stream's time source, so tests can run the loop and its schedulers on a clock of their own.
#include <chrono>

namespace kiv::encode {

// Monotonic time, wall time and sleeping.
class PipelineClock {
 public:
  virtual ~PipelineClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};
PipelineClock& system_pipeline_clock();

}  // namespace kiv::encode
