#pragma once
// Standard Base64 (RFC 4648, "+" and "/", "=" padding): the form in which documents and sealed messages
// cross the program's boundaries.
#include <optional>
#include <string>
#include <string_view>

namespace kiv::base64 {

std::string encode(std::string_view bytes);
// Canonical "=" padding only: whole groups of four, no other characters, and zero bits after the last symbol
// (what decodes encodes back to the very same text); nullopt otherwise.
std::optional<std::string> decode_strict(std::string_view text);

}  // namespace kiv::base64
