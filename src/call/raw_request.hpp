#pragma once
// The request rules of the raw-body call commands (call_push_audio, call_push_video): the media travel as the
// request body, their parameters in request headers. Pure: no state, no I/O.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kiv::call {

// Header names in lower case, as the shell's bridge hands them over.
using Headers = std::map<std::string, std::string>;

// A raw-body request: its headers, and its body, or nullopt when the body came as JSON.
struct RawRequest {
  Headers headers;
  std::optional<std::vector<std::uint8_t>> body;
};

// An optional "+", then one or more ASCII digits (leading zeros allowed), within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_decimal(std::string_view text);
// True when every character is visible ASCII (space to tilde) or a horizontal tab; the empty text is.
bool is_visible_ascii(std::string_view text);
// The header's value when the request carries it with a visible-ASCII value; nullopt counts as missing.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);
// The body as bytes of its own; "expected a binary body" for a JSON body.
Result<std::vector<std::uint8_t>> raw_body_bytes(RawRequest& request);

// "missing header {}" unless present.
Result<std::string_view> required_header(const Headers& headers, std::string_view name);

// The length of an I420 frame of width x height (w*h*3/2, integer division) when it fits in 64 bits.
std::optional<std::uint64_t> i420_frame_bytes(std::uint64_t width, std::uint64_t height);

// Whether the encoder takes a frame of this size unscaled (in effect: both sides even, at most 1920x1080).
bool is_encodable_size(std::uint64_t width, std::uint64_t height);

}  // namespace kiv::call
