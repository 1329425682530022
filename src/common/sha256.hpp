#pragma once
// SHA-256, the one digest of the program's own checks (request signatures, file offers, the machine's
// fingerprint).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::sha256 {

std::array<std::uint8_t, 32> digest(std::string_view bytes);
// The digest in 64 lower-case hex digits.
std::string hex(std::string_view bytes);

}  // namespace kiv::sha256
