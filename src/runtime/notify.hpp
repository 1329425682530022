#pragma once
// A single-permit notifier: notify_one wakes one waiter, or, when nobody waits, leaves one permit so that
// the next wait returns at once. Further signals while a permit is pending are not counted.
#include <memory>

#include "runtime/wait_list.hpp"

namespace kiv::runtime {

class Notify {
  struct State : detail::WaitList {
    bool permit = false;
  };

 public:
  Notify() : s_(std::make_shared<State>()) {}

  void notify_one() {
    std::unique_lock lk(s_->mutex);
    if (auto w = s_->pop_locked()) {
      lk.unlock();
      detail::resume(std::move(*w), {});
    } else {
      s_->permit = true;
    }
  }

  // Completes when notified; a cancelled wait consumes no permit.
  Task<void> notified() {
    auto s = s_;
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
        [s](auto handler) {
          std::unique_lock lk(s->mutex);
          if (s->permit) {
            s->permit = false;
            lk.unlock();
            detail::resume(detail::WaitHandler(std::move(handler)), {});
          } else {
            s->push_locked(std::move(handler));
          }
        },
        asio::use_awaitable);
    // Bound to a name first: GCC 12 may destroy a temporary of a co_await expression twice.
    co_await std::move(op);
  }

  bool permit_pending() const {
    std::lock_guard lk(s_->mutex);
    return s_->permit;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kiv::runtime
