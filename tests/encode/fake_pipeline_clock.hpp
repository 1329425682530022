#pragma once
// A pipeline clock on which time moves only when the code under test sleeps or the test advances it.
#include <chrono>

#include "encode/pipeline_clock.hpp"

namespace kiv::test {

class FakePipelineClock final : public encode::PipelineClock {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point now() override { return t_; }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(t_ - base_));
  }
  void sleep_for(std::chrono::nanoseconds d) override { t_ += d; }
  void advance(std::chrono::nanoseconds d) { t_ += d; }
  double seconds() const { return std::chrono::duration<double>(t_ - base_).count(); }
  Clock::time_point base() const { return base_; }

 private:
  Clock::time_point base_ = Clock::time_point(std::chrono::hours(1000));
  Clock::time_point t_ = base_;
};

}  // namespace kiv::test
