#pragma once
// The user's clipboard text as the shell hands it to a page: a read on a call, and a watch that sends each
// change of the selection to the windows that asked for it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/strict_json.hpp"
#include "shell/invocation.hpp"

namespace kiv::shell {

// The longest text (UTF-8 bytes) a page is given; a longer one is reported by its size alone.
inline constexpr std::size_t kClipboardTextMaxBytes = 65536;

// What a page gets of the selection's text (nullopt: none): {"text": text or null, "bytes": its UTF-8 size}. The
// bytes are decoded as UTF-8 with each invalid sequence replaced by U+FFFD; "text" is null for no text, an empty
// one and one above kClipboardTextMaxBytes.
json::OJson clipboard_text_payload(const std::optional<std::string>& raw);

// Makes `text` the CLIPBOARD selection's text (main thread); false, and nothing changes, for an empty text or one
// above kClipboardTextMaxBytes.
bool write_clipboard_text(const std::string& text);

// One window's watch: the channel its page gave.
struct ClipboardWatch {
  std::string label;
  Channel channel;
};

// The watches and the read in flight (main thread).
struct ClipboardState {
  std::vector<ClipboardWatch> watches;
  unsigned long owner_handler = 0;  // the "owner-change" handler while a window watches
  bool reading = false;
  bool changed = false;  // the selection changed since the last read began
};

}  // namespace kiv::shell
