#pragma once
// An unbounded first-in-first-out queue with many senders and one receiver. Sending never waits. The queue
// closes when the receiver is dropped or closed (sends fail from then on) and, for the receiver, when the
// last sender is gone and the queue is empty.
#include <deque>
#include <memory>
#include <optional>

#include "runtime/wait_list.hpp"

namespace kiv::runtime {

template <class T>
class UnboundedReceiver;

namespace detail {
template <class T>
struct ChannelState : WaitList {
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_open = true;
};
}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& o) : s_(o.s_) { acquire(); }
  UnboundedSender(UnboundedSender&& o) noexcept : s_(std::move(o.s_)) {}
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~UnboundedSender() { release(); }

  // False when the receiver is gone or closed; the item is then dropped.
  bool send(T item) const {
    if (!s_) return false;
    std::unique_lock lk(s_->mutex);
    if (!s_->receiver_open) return false;
    s_->items.push_back(std::move(item));
    auto w = s_->pop_locked();
    lk.unlock();
    if (w) detail::resume(std::move(*w), {});
    return true;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mutex);
    return !s_->receiver_open;
  }

  // Items sent and not yet taken by the receiver.
  std::size_t pending() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mutex);
    return s_->items.size();
  }

  bool same_channel(const UnboundedSender& o) const { return s_ == o.s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class UnboundedReceiver<T>;
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { acquire(); }
  void acquire() {
    if (!s_) return;
    std::lock_guard lk(s_->mutex);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    std::unique_lock lk(s_->mutex);
    std::optional<detail::WaitHandler> w;
    if (--s_->senders == 0) w = s_->pop_locked();
    lk.unlock();
    if (w) detail::resume(std::move(*w), {});
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~UnboundedReceiver() { close(); }

  // The next item, or nullopt once every sender is gone and the queue is empty (or after close()).
  Task<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lk(s->mutex);
        if (!s->items.empty()) {
          T v = std::move(s->items.front());
          s->items.pop_front();
          co_return v;
        }
        if (s->senders == 0 || !s->receiver_open) co_return std::nullopt;
      }
      auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
          [s](auto handler) {
            std::unique_lock lk(s->mutex);
            if (!s->items.empty() || s->senders == 0 || !s->receiver_open) {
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
  }

  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lk(s_->mutex);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  // Closes the queue: sends fail from now on and queued items are dropped.
  void close() {
    if (!s_) return;
    std::unique_lock lk(s_->mutex);
    s_->receiver_open = false;
    s_->items.clear();
    auto waiters = s_->take_all_locked();
    lk.unlock();
    for (auto& w : waiters) detail::resume(std::move(w), {});
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace kiv::runtime
