#pragma once
// Browser key codes (W3C UI Events "code" names) to Linux input event codes; the X key code is that + 8.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::input {

std::optional<std::uint16_t> linux_key_code(std::string_view code);
// linux_key_code + 8, or nullopt for a code the table does not know.
std::optional<std::uint8_t> x_key_code(std::string_view code);

}  // namespace kiv::input
