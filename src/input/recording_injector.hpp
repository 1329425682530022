#pragma once
// An injector for tests: it injects nothing and records what it was asked to do, so the input handling of a
// session is tested without an X server.
#include <memory>
#include <mutex>
#include <vector>

#include "capture/monitor_info.hpp"
#include "input/input_injector.hpp"
#include "input/input_message.hpp"

namespace kiv::input {

// What every injector of one opener was asked, in order; readable while the session runs.
class InjectorRecord {
 public:
  struct Applied {
    InputMessage message;
    std::vector<capture::MonitorInfo> monitors;
  };
  std::vector<Applied> applied() const {
    std::lock_guard lk(mutex_);
    return applied_;
  }
  int releases() const {
    std::lock_guard lk(mutex_);
    return releases_;
  }
  void add(Applied a) {
    std::lock_guard lk(mutex_);
    applied_.push_back(std::move(a));
  }
  void add_release() {
    std::lock_guard lk(mutex_);
    ++releases_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Applied> applied_;
  int releases_ = 0;
};

class RecordingInjector final : public InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<InjectorRecord> record) : record_(std::move(record)) {}
  Result<void> apply_input_message(const InputMessage& message,
                                   const std::vector<capture::MonitorInfo>& monitors) override {
    record_->add({message, monitors});
    return ok();
  }
  void release_held_keys() override { record_->add_release(); }

  // An opener whose injectors all record into `record`.
  static InjectorOpener opener(std::shared_ptr<InjectorRecord> record) {
    return [record]() -> Result<std::unique_ptr<InputInjector>> {
      return std::unique_ptr<InputInjector>(std::make_unique<RecordingInjector>(record));
    };
  }

 private:
  std::shared_ptr<InjectorRecord> record_;
};

}  // namespace kiv::input
