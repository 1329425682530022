/*
 * Carries clipboard requests from many senders to one receiver through a mutex-guarded deque, with
 * an eventfd the receiver can wait on beside other descriptors. Senders queue a request and
 * signal; the receiver pops one at a time, and a poll is answered through a shared reply object on
 * which the asker blocks. Closing works from both ends: the last sender's exit wakes the receiver,
 * and the receiver's exit makes later sends return false.
 */
#include "input/clipboard_requests.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

#include "input/clipboard.hpp"

namespace kiv::input {

namespace detail {
struct ClipboardQueueState {
  std::mutex mutex;
  std::deque<ClipboardRequest> items;
  std::size_t senders = 0;
  bool receiver_open = true;
  std::uint64_t sets_sent = 0;
  int fd = -1;

  ClipboardQueueState() {
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::runtime_error("eventfd failed");
  }
  ~ClipboardQueueState() { ::close(fd); }
  // A non-zero counter is enough to make the descriptor readable, so several wakes may merge into
  // one. Because the descriptor is non-blocking, a write to a full counter fails instead of
  // stalling the sender, and the descriptor is readable then anyway.
  void wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};
}  // namespace detail

std::optional<ClipboardPoll> PollReply::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mutex_);
  if (!cv_.wait_for(lk, timeout, [&] { return value_.has_value() || abandoned_; }) || !value_) {
    // Set under the same lock deliver takes, so a late answer is refused and the thread learns
    // that the asker did not get it.
    abandoned_ = true;
    return std::nullopt;
  }
  return std::move(value_);
}

bool PollReply::deliver(ClipboardPoll poll) {
  std::lock_guard lk(mutex_);
  if (abandoned_) return false;
  value_ = std::move(poll);
  cv_.notify_all();
  return true;
}

bool PollReply::abandoned() {
  std::lock_guard lk(mutex_);
  return abandoned_;
}

ClipboardRequestSender::ClipboardRequestSender(std::shared_ptr<detail::ClipboardQueueState> s) : s_(std::move(s)) {
  std::lock_guard lk(s_->mutex);
  ++s_->senders;
}

ClipboardRequestSender::ClipboardRequestSender(const ClipboardRequestSender& o) : s_(o.s_) {
  if (!s_) return;
  std::lock_guard lk(s_->mutex);
  ++s_->senders;
}

// The count moves with the pointer: the source is left null, its release does nothing, and senders
// stays unchanged.
ClipboardRequestSender::ClipboardRequestSender(ClipboardRequestSender&& o) noexcept : s_(std::move(o.s_)) {}

ClipboardRequestSender& ClipboardRequestSender::operator=(ClipboardRequestSender o) noexcept {
  std::swap(s_, o.s_);
  return *this;
}

ClipboardRequestSender::~ClipboardRequestSender() { release(); }

void ClipboardRequestSender::release() {
  if (!s_) return;
  bool last = false;
  {
    std::lock_guard lk(s_->mutex);
    last = --s_->senders == 0;
  }
  if (last) s_->wake();
  s_.reset();
}

bool ClipboardRequestSender::send(ClipboardRequest request) const {
  if (!s_) return false;
  {
    std::lock_guard lk(s_->mutex);
    if (!s_->receiver_open) return false;
    // Counted under the lock that queues the item, so the receiver cannot pop a set that sets_sent
    // does not yet include.
    if (std::holds_alternative<SetClipboardText>(request)) ++s_->sets_sent;
    s_->items.push_back(std::move(request));
  }
  s_->wake();
  return true;
}

std::optional<ClipboardPoll> ClipboardRequestSender::poll(bool reset, std::chrono::milliseconds timeout) const {
  auto reply = std::make_shared<PollReply>();
  if (!send(PollClipboard{reset, reply})) return std::nullopt;
  return reply->wait_for(timeout);
}

ClipboardRequestReceiver::~ClipboardRequestReceiver() {
  if (!s_) return;
  std::lock_guard lk(s_->mutex);
  s_->receiver_open = false;
  s_->items.clear();
}

int ClipboardRequestReceiver::wait_fd() const { return s_ ? s_->fd : -1; }

std::optional<ClipboardRequest> ClipboardRequestReceiver::try_pop() {
  if (!s_) return std::nullopt;
  std::uint64_t drained = 0;
  // Drained before the queue is looked at: a request queued after this read signals again, whereas
  // draining last could swallow its wake and leave it waiting.
  [[maybe_unused]] auto n = ::read(s_->fd, &drained, sizeof drained);
  std::lock_guard lk(s_->mutex);
  if (s_->items.empty()) return std::nullopt;
  ClipboardRequest r = std::move(s_->items.front());
  s_->items.pop_front();
  // More work stays signalled for the next wait.
  if (!s_->items.empty()) s_->wake();
  return r;
}

bool ClipboardRequestReceiver::finished() const {
  if (!s_) return true;
  std::lock_guard lk(s_->mutex);
  // Both conditions are needed, since requests queued before the last sender left are still to be
  // served.
  return s_->senders == 0 && s_->items.empty();
}

std::uint64_t ClipboardRequestReceiver::sets_sent() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->mutex);
  return s_->sets_sent;
}

std::pair<ClipboardRequestSender, ClipboardRequestReceiver> clipboard_request_queue() {
  auto s = std::make_shared<detail::ClipboardQueueState>();
  return {ClipboardRequestSender(s), ClipboardRequestReceiver(s)};
}

}  // namespace kiv::input

namespace kiv::input {

namespace {

class QueuedClipboard final : public Clipboard {
 public:
  explicit QueuedClipboard(ClipboardRequestSender requests) : requests_(std::move(requests)) {}
  bool set_text(std::string text) override { return requests_.set_text(std::move(text)); }
  std::optional<ClipboardPoll> poll(bool reset, std::chrono::milliseconds timeout) override {
    return requests_.poll(reset, timeout);
  }

 private:
  ClipboardRequestSender requests_;
};

}  // namespace

std::shared_ptr<Clipboard> clipboard_over_queue(ClipboardRequestSender requests) {
  return std::make_shared<QueuedClipboard>(std::move(requests));
}

}  // namespace kiv::input
