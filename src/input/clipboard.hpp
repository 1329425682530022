#pragma once
// The desktop's clipboard as the clipboard sync needs it: place the viewer's text, and poll for a local change.
// The platform's implementation lives in src/platform; the decision whether a local text is new (echo
// suppression) belongs to the implementation, so nothing the viewer sent is reported back to it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "input/clipboard_requests.hpp"

namespace kiv::input {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Queues the viewer's text for the local clipboard; it becomes the reference text once applied. Never blocks.
  // False when the clipboard is gone.
  virtual bool set_text(std::string text) = 0;
  // Asks whether the local text changed and waits at most `timeout` for the answer: blocks the caller (never a
  // runtime worker). `reset` makes the text read now the reference without reporting it. nullopt: no answer.
  virtual std::optional<ClipboardPoll> poll(bool reset, std::chrono::milliseconds timeout) = 0;
};

// Opens the desktop's clipboard for one session; never null.
using ClipboardOpener = std::function<std::shared_ptr<Clipboard>()>;

// A clipboard served by whoever holds the queue's receiver (the platform's clipboard thread).
std::shared_ptr<Clipboard> clipboard_over_queue(ClipboardRequestSender requests);

}  // namespace kiv::input
