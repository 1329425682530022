#pragma once
// A fair asynchronous mutex: waiters get the lock in their order of arrival, the lock may be held across
// co_await, and waiting suspends the task instead of blocking its thread.
#include <memory>
#include <optional>

#include "runtime/wait_list.hpp"

namespace kiv::runtime {

class AsyncMutex {
  struct State : detail::WaitList {
    bool locked = false;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    bool owns_lock() const { return s_ != nullptr; }
    // Releases the lock; the oldest waiter, if any, gets it directly.
    void unlock() {
      if (!s_) return;
      auto s = std::move(s_);
      std::unique_lock lk(s->mutex);
      if (auto next = s->pop_locked()) {
        lk.unlock();
        detail::resume(std::move(*next), {});
      } else {
        s->locked = false;
      }
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}

  Task<Guard> lock() {
    auto s = s_;
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
        [s](auto handler) {
          std::unique_lock lk(s->mutex);
          if (!s->locked) {
            s->locked = true;
            lk.unlock();
            detail::resume(detail::WaitHandler(std::move(handler)), {});
          } else {
            s->push_locked(std::move(handler));
          }
        },
        asio::use_awaitable);
    // Bound to a name first: GCC 12 may destroy a temporary of a co_await expression twice.
    co_await std::move(op);
    co_return Guard(s);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lk(s_->mutex);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

// A value behind an AsyncMutex. Users share it through std::shared_ptr and touch the value only through the
// guard that lock() gives.
template <class T>
class Locked {
 public:
  class Ref {
   public:
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }
    void unlock() { g_.unlock(); }

   private:
    friend class Locked;
    Ref(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    AsyncMutex::Guard g_;
    T* v_;
  };

  template <class... A>
  explicit Locked(A&&... a) : value_(std::forward<A>(a)...) {}

  Task<Ref> lock() {
    auto g = co_await m_.lock();
    co_return Ref(std::move(g), &value_);
  }
  std::optional<Ref> try_lock() {
    auto g = m_.try_lock();
    if (!g) return std::nullopt;
    return Ref(std::move(*g), &value_);
  }

 private:
  AsyncMutex m_;
  T value_;
};

}  // namespace kiv::runtime
