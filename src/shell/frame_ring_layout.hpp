#pragma once
// What the program and its web-process extension agree on for the frame ring: the names of their messages,
// the ring's shape and the checks each side makes on what the other sends (the page's slot acks, the ring
// and frame messages). Plain C++ only: the extension, which links no part of the shell, includes it too.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::shell::frame_ring {

// Program -> extension: the ring's memfd with "(uuu)" = generation, slot count, slot size.
inline constexpr const char* kRingMessage = "kiv-frame-ring";
// Program -> extension: one reply in a slot, "(uuut)" = generation, slot, length, token.
inline constexpr const char* kFrameMessage = "kiv-frame";
// Program -> extension: the answer of a frame call the page made through kCallHandler,
// "(tusuuu@ay)" = call token, kind (CallReply), text, generation, slot, length, inline bytes.
inline constexpr const char* kCallReplyMessage = "kiv-frame-call-reply";
// Page -> program: the script message handler through which the page gives a slot back ("<generation>:<slot>").
inline constexpr const char* kAckHandler = "kivFrameAck";
// Page -> program: a call of a frame command, {"cmd": name, "args": object, "token": number}, once the
// extension has mapped the page's ring; its answer comes back as a kCallReplyMessage.
inline constexpr const char* kCallHandler = "kivFrameCall";

// How a frame call is answered: a JSON text, an error text, bytes in a slot of the ring, no bytes (nothing new,
// or a frame dropped), or bytes inside the message itself (no ring fits them).
enum class CallReply : std::uint32_t { json = 0, error = 1, slot = 2, empty = 3, inline_bytes = 4 };
// The content type of a scheme reply whose bytes travel through the ring; its body is the token.
inline constexpr std::string_view kSlotReplyType = "application/x-kiv-frame-slot";

inline constexpr std::uint32_t kSlotCount = 3;
// Replies below this size go through the scheme: it moves them in a few reads.
inline constexpr std::size_t kMinRingBytes = 64 * 1024;
// The first slot size holds a 1080p frame packet; a larger reply grows the slots up to the largest frame
// packet a host may send (64 MiB) plus its header.
inline constexpr std::size_t kInitialSlotBytes = 4u << 20;
inline constexpr std::size_t kMaxSlotBytes = (64u << 20) + 4096;

struct Ack {
  std::uint32_t generation = 0;
  std::uint32_t slot = 0;
};

namespace detail {
inline std::optional<std::uint32_t> decimal_u32(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace detail

// "<generation>:<slot>" in plain decimal digits; nothing else is an ack.
inline std::optional<Ack> parse_ack(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto g = detail::decimal_u32(text.substr(0, colon));
  auto s = detail::decimal_u32(text.substr(colon + 1));
  if (!g || !s) return std::nullopt;
  return Ack{*g, *s};
}

// True when a ring of `count` slots of `slot_size` bytes is one the program makes and fits a file of
// `file_size` bytes (no product overflows).
inline bool layout_ok(std::uint32_t count, std::uint64_t slot_size, std::uint64_t file_size) {
  if (count == 0 || count > 16 || slot_size == 0 || slot_size > kMaxSlotBytes) return false;
  return file_size >= std::uint64_t(count) * slot_size;
}

// True when `length` bytes at slot `slot` lie inside the ring.
inline bool frame_ok(std::uint32_t count, std::uint64_t slot_size, std::uint32_t slot, std::uint64_t length) {
  return slot < count && length <= slot_size;
}

}  // namespace kiv::shell::frame_ring
