#pragma once
// Clipboard sync over "kiv-clipboard": local text changes go to the viewer, the viewer's texts are placed on
// the local clipboard, and either side switches sync on or off. The watcher and the message handler use the
// desktop's clipboard (input/clipboard.hpp), which decides what counts as a local change (so nothing the viewer
// sent comes back to it).
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "input/clipboard.hpp"
#include "runtime/runtime.hpp"
#include "host_session/channel_send.hpp"
#include "host_session/channel_setup.hpp"

namespace kiv::host_session {

struct ClipboardToggle {
  bool enabled = false;
};
struct ClipboardText {
  std::string text;
  std::uint64_t timestamp = 0;  // milliseconds since 1970 on the sender's clock
};
using ClipboardMessage = std::variant<ClipboardToggle, ClipboardText>;

// Keys in any order, unknown keys ignored, every key required; a duplicate key, a wrong type, an unknown tag or
// anything but one JSON value (white space around it allowed) fails.
Result<ClipboardMessage> read_clipboard_message(std::string_view text);
// "type" first, then the keys in order; compact.
Result<std::string> write_clipboard_message(const ClipboardMessage& message);

inline constexpr std::chrono::milliseconds kClipboardPollInterval{800};
inline constexpr std::chrono::milliseconds kClipboardReadTimeout{2000};
// The longest local text (UTF-8 bytes) the watcher sends; its envelope must also fit in one message.
inline constexpr std::size_t kClipboardMaxBytes = 65536;

struct ClipboardTimings {
  std::chrono::milliseconds poll_interval = kClipboardPollInterval;
  std::chrono::milliseconds read_timeout = kClipboardReadTimeout;
};

// What the clipboard message handler of one session holds.
struct ClipboardContext {
  Flag sync;
  bool approved = false;                        // the user's clipboard approval for the session
  std::shared_ptr<input::Clipboard> clipboard;  // null: no local clipboard
};

void handle_clipboard_message(const ClipboardContext& ctx, std::string_view bytes);

// The watcher: polls the local clipboard every interval while sync is on and sends each local change, until
// the first poll after stop is requested. A text too large for one message is not sent (logged once per watcher).
runtime::Task<void> watch_local_clipboard(std::shared_ptr<input::Clipboard> clipboard, std::stop_token stop, Flag sync,
                                          TextSender send, ClipboardTimings timings = {});

// The session's clipboard installer: the desktop's clipboard, the watcher and the handler.
void install_clipboard_channel(ChannelSetup& setup);
// The same with the timings of the caller's choice (tests).
void install_clipboard_channel(ChannelSetup& setup, ClipboardTimings timings);

}  // namespace kiv::host_session
