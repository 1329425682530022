#pragma once
// The session's clipboard thread: the only code that touches the X11 CLIPBOARD selection. It owns the selection
// after a text from the viewer is set (serving other programs' pastes, through INCR for large texts), reads the
// selection as UTF-8 text for the watcher's polls, and decides whether a local text is new.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "input/clipboard.hpp"
#include "input/clipboard_requests.hpp"

namespace kiv::platform::x11 {

// The library's own limits on one read of another program's selection.
inline constexpr std::chrono::milliseconds kClipboardReadLimit{1500};
// A selection larger than this is treated as having no text (the read would only hold memory).
inline constexpr std::size_t kClipboardReadMaxBytes = 64u << 20;
// An INCR transfer to a paster that stops taking chunks is dropped after this pause.
inline constexpr std::chrono::milliseconds kIncrSendIdleLimit{5000};

// A handle on the X11 clipboard: its own X connection and a hidden window.
class X11Clipboard {
 public:
  // Connects to the X server named by DISPLAY.
  static Result<std::unique_ptr<X11Clipboard>> open();
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // Owns CLIPBOARD with the text; other programs' requests are served from now on.
  Result<void> set_text(std::string text);
  // The selection as text: ours when we own it, else converted from its owner (UTF8_STRING, then STRING).
  // nullopt: no owner, no text form, too large, or the limit passed.
  std::optional<std::string> read_text();
  // True while we own the selection.
  bool owns_selection() const;

  // The connection's file descriptor, and the handling of whatever events are waiting (pastes, INCR steps,
  // the loss of the selection). False once the connection has failed.
  int fd() const;
  bool dispatch_pending();
  // How long the caller may wait before the next housekeeping (INCR time-outs).
  std::chrono::milliseconds next_timeout() const;

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The body of the clipboard thread: serves the requests strictly one at a time, in arrival order, and X events
// in between; returns when every sender is gone (releasing the handle). Without a handle it tries to open one
// again at each request; reads then answer no text and sets are dropped.
void run_clipboard_thread(input::ClipboardRequestReceiver requests);

// Starts run_clipboard_thread on a thread named "kiv-clipboard" and detaches it.
void start_clipboard_thread(input::ClipboardRequestReceiver requests);

// The desktop's clipboard as the clipboard sync sees it: a request queue and a clipboard thread serving it (the
// opener of the X11 desktop environment). The thread ends when the last holder lets go.
std::shared_ptr<input::Clipboard> open_x11_clipboard();

}  // namespace kiv::platform::x11
