#pragma once
// A clipboard for tests: an in-memory text with the reference-text rule of the real one (a text the viewer set,
// or the text read by a reset poll, is not reported as a change), and a record of the texts it was given.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input/clipboard.hpp"

namespace kiv::input {

class FakeClipboard final : public Clipboard {
 public:
  bool set_text(std::string text) override {
    std::lock_guard lk(mutex_);
    sets_.push_back(text);
    local_ = text;
    reference_ = std::move(text);
    return true;
  }
  std::optional<ClipboardPoll> poll(bool reset, std::chrono::milliseconds) override {
    std::lock_guard lk(mutex_);
    ++polls_;
    if (!local_) return ClipboardPoll{ClipboardPoll::Kind::NoText, {}};
    if (reset || reference_ == local_) {
      reference_ = local_;
      return ClipboardPoll{ClipboardPoll::Kind::Unchanged, {}};
    }
    reference_ = local_;
    return ClipboardPoll{ClipboardPoll::Kind::Changed, *local_};
  }

  // Another program of the desktop copied `text`.
  void copy_locally(std::string text) {
    std::lock_guard lk(mutex_);
    local_ = std::move(text);
  }
  std::vector<std::string> sets() const {
    std::lock_guard lk(mutex_);
    return sets_;
  }
  int polls() const {
    std::lock_guard lk(mutex_);
    return polls_;
  }

  // An opener that hands out this clipboard.
  static ClipboardOpener opener(std::shared_ptr<FakeClipboard> clipboard) {
    return [clipboard]() -> std::shared_ptr<Clipboard> { return clipboard; };
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> local_;
  std::optional<std::string> reference_;
  std::vector<std::string> sets_;
  int polls_ = 0;
};

}  // namespace kiv::input
