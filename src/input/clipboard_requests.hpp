#pragma once
// The request queue of a session's clipboard thread: many senders, one receiver (the thread), never blocking a
// sender. The thread waits on the queue's file descriptor together with its X connection, so it keeps serving
// other programs' pastes while it waits for work.
//
// Echo suppression lives in the thread: it keeps the reference text (the last text known to both ends) and
// decides each poll against it in the order of the requests. A text set from the viewer becomes the reference
// when it is applied, so the next poll does not send it back; a local text read while a set from the viewer is
// queued or being applied (the set generation moved on during the read) is stale and is not reported.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kiv::input {

struct ClipboardPoll {
  enum class Kind {
    NoText,     // no clipboard, no owner, no text form, or the read failed
    Unchanged,  // the text is the reference (or just became it)
    Changed,    // a local change: `text` is the new reference and is to be sent
  };
  Kind kind = Kind::NoText;
  std::string text;
};

// A one-shot answer; the asker may stop waiting, and then the thread leaves its reference as it was.
class PollReply {
 public:
  // Waits at most `timeout`; nullopt when no answer came in time (the reply is then abandoned).
  std::optional<ClipboardPoll> wait_for(std::chrono::milliseconds timeout);
  // The thread's side: false when the asker stopped waiting (nothing is delivered then).
  bool deliver(ClipboardPoll poll);
  bool abandoned();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<ClipboardPoll> value_;
  bool abandoned_ = false;
};

struct SetClipboardText {
  std::string text;
};
struct PollClipboard {
  // Makes the text read now the reference without reporting it (the first read, or after sync was off).
  bool reset = false;
  std::shared_ptr<PollReply> reply;
};
using ClipboardRequest = std::variant<SetClipboardText, PollClipboard>;

namespace detail {
struct ClipboardQueueState;
}

class ClipboardRequestSender {
 public:
  ClipboardRequestSender() = default;
  ClipboardRequestSender(const ClipboardRequestSender& o);
  ClipboardRequestSender(ClipboardRequestSender&& o) noexcept;
  ClipboardRequestSender& operator=(ClipboardRequestSender o) noexcept;
  ~ClipboardRequestSender();

  // False when the thread is gone.
  bool send(ClipboardRequest request) const;
  bool set_text(std::string text) const { return send(SetClipboardText{std::move(text)}); }
  // Queues a poll and blocks the caller (never a runtime worker) for at most `timeout`: nullopt when the queue
  // is closed or no answer came in time.
  std::optional<ClipboardPoll> poll(bool reset, std::chrono::milliseconds timeout) const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend std::pair<ClipboardRequestSender, class ClipboardRequestReceiver> clipboard_request_queue();
  explicit ClipboardRequestSender(std::shared_ptr<detail::ClipboardQueueState> s);
  void release();
  std::shared_ptr<detail::ClipboardQueueState> s_;
};

class ClipboardRequestReceiver {
 public:
  ClipboardRequestReceiver() = default;
  ClipboardRequestReceiver(ClipboardRequestReceiver&&) noexcept = default;
  ClipboardRequestReceiver& operator=(ClipboardRequestReceiver&&) noexcept = default;
  ~ClipboardRequestReceiver();

  // Readable when a request is queued or the last sender is gone.
  int wait_fd() const;
  // The next request, if one is queued.
  std::optional<ClipboardRequest> try_pop();
  // True once every sender is gone and nothing is queued.
  bool finished() const;
  // Sets queued or in flight: the count of set requests sent so far.
  std::uint64_t sets_sent() const;

 private:
  friend std::pair<ClipboardRequestSender, ClipboardRequestReceiver> clipboard_request_queue();
  explicit ClipboardRequestReceiver(std::shared_ptr<detail::ClipboardQueueState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ClipboardQueueState> s_;
};

std::pair<ClipboardRequestSender, ClipboardRequestReceiver> clipboard_request_queue();

}  // namespace kiv::input
