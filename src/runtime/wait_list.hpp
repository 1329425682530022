#pragma once
// A first-in-first-out list of suspended tasks, the base of the runtime's mutex, notifier and queues.
// A waiter is resumed on its own executor; a waiter whose operation is cancelled (a lost `||` branch, a
// cancelled task) leaves the list and resumes with operation_aborted.
#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"

namespace kiv::runtime::detail {

// A suspended operation's handler with the executor it resumes on.
struct WaitHandler {
  template <class Handler>
  explicit WaitHandler(Handler&& h)
      : executor(asio::get_associated_executor(h, runtime::executor())), handler(std::forward<Handler>(h)) {}
  Executor executor;
  asio::any_completion_handler<void(ErrorCode)> handler;
};

inline void resume(WaitHandler w, ErrorCode ec) {
  auto ex = w.executor;
  asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

// State shared with the cancellation handlers; users hold it through a shared_ptr.
class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  std::mutex mutex;

  // With `mutex` held: adds a waiter. The handler's cancellation slot, when connected, removes it again.
  template <class Handler>
  void push_locked(Handler&& handler) {
    std::uint64_t id = next_id_++;
    WaitHandler wh(std::forward<Handler>(handler));
    // The type-erased handler puts its own state into the original slot: listen on the slot it offers.
    auto slot = wh.handler.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([w = weak_from_this(), id](asio::cancellation_type) {
        if (auto self = w.lock()) self->cancel(id);
      });
    }
    waiters_.push_back({id, std::move(wh)});
  }

  // With `mutex` held: takes the oldest waiter.
  std::optional<WaitHandler> pop_locked() {
    if (waiters_.empty()) return std::nullopt;
    auto h = std::move(waiters_.front().handler);
    waiters_.pop_front();
    return h;
  }

  bool empty_locked() const { return waiters_.empty(); }

  // With `mutex` held: takes every waiter.
  std::deque<WaitHandler> take_all_locked() {
    std::deque<WaitHandler> out;
    for (auto& w : waiters_) out.push_back(std::move(w.handler));
    waiters_.clear();
    return out;
  }

 private:
  void cancel(std::uint64_t id) {
    std::unique_lock lk(mutex);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        auto h = std::move(it->handler);
        waiters_.erase(it);
        lk.unlock();
        resume(std::move(h), asio::error::operation_aborted);
        return;
      }
    }
  }

  struct Waiter {
    std::uint64_t id;
    WaitHandler handler;
  };
  std::deque<Waiter> waiters_;
  std::uint64_t next_id_ = 1;
};

}  // namespace kiv::runtime::detail
