/*
 * Translates browser key names into Linux key codes, and from those into X key codes. Letters,
 * digits and function keys are computed from the name, and the remaining keys come from a table
 * searched in order. A name that matches none of these gives no value, so the caller can tell an
 * unknown key from a real code.
 */
#include "input/key_map.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace kiv::input {

namespace {

// Linux key codes of "KeyA" ... "KeyZ".
constexpr std::array<std::uint16_t, 26> kLetters = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// Two names may share a code, as MetaLeft and OSLeft do, but a name should appear once because the
// search stops at the first match.
constexpr std::pair<std::string_view, std::uint16_t> kOther[] = {
    {"Escape", 1},        {"Minus", 12},         {"Equal", 13},          {"Backspace", 14},      {"Tab", 15},
    {"BracketLeft", 26},  {"BracketRight", 27},  {"Enter", 28},          {"ControlLeft", 29},    {"Semicolon", 39},
    {"Quote", 40},        {"Backquote", 41},     {"ShiftLeft", 42},      {"Backslash", 43},      {"Comma", 51},
    {"Period", 52},       {"Slash", 53},         {"ShiftRight", 54},     {"NumpadMultiply", 55}, {"AltLeft", 56},
    {"Space", 57},        {"CapsLock", 58},      {"NumLock", 69},        {"ScrollLock", 70},     {"Numpad7", 71},
    {"Numpad8", 72},      {"Numpad9", 73},       {"NumpadSubtract", 74}, {"Numpad4", 75},        {"Numpad5", 76},
    {"Numpad6", 77},      {"NumpadAdd", 78},     {"Numpad1", 79},        {"Numpad2", 80},        {"Numpad3", 81},
    {"Numpad0", 82},      {"NumpadDecimal", 83}, {"IntlBackslash", 86},  {"NumpadEnter", 96},    {"ControlRight", 97},
    {"NumpadDivide", 98}, {"PrintScreen", 99},   {"AltRight", 100},      {"Home", 102},          {"ArrowUp", 103},
    {"PageUp", 104},      {"ArrowLeft", 105},    {"ArrowRight", 106},    {"End", 107},           {"ArrowDown", 108},
    {"PageDown", 109},    {"Insert", 110},       {"Delete", 111},        {"Pause", 119},         {"MetaLeft", 125},
    {"OSLeft", 125},      {"MetaRight", 126},    {"OSRight", 126},       {"ContextMenu", 127},
};

// The decimal number after `prefix`, written without sign or leading zeros.
std::optional<unsigned> number_after(std::string_view code, std::string_view prefix) {
  // A bare prefix such as "F" has no number and is refused here.
  if (code.size() <= prefix.size() || code.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto digits = code.substr(prefix.size());
  // A lone "0" is accepted, which Digit0 needs, while "F05" is refused.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  unsigned n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole rest must be digits that fit an unsigned: "F5x" stops early and a huge number
  // reports an overflow.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::uint16_t> linux_key_code(std::string_view code) {
  if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z')
    return kLetters[static_cast<std::size_t>(code[3] - 'A')];
  // The digit row runs 1 to 9 and then 0, so Digit1 gives 2, Digit9 gives 10 and Digit0 gives 11.
  if (auto d = number_after(code, "Digit"); d && *d <= 9) return static_cast<std::uint16_t>(*d == 0 ? 11 : *d + 1);
  if (auto f = number_after(code, "F")) {
    // The function keys lie in separate ranges: F1 to F10 are 59 to 68, F11 and F12 are 87 and 88,
    // F13 to F24 are 183 to 194.
    if (*f >= 1 && *f <= 10) return static_cast<std::uint16_t>(58 + *f);
    if (*f == 11) return 87;
    if (*f == 12) return 88;
    if (*f >= 13 && *f <= 24) return static_cast<std::uint16_t>(183 + (*f - 13));
    return std::nullopt;
  }
  for (const auto& [name, key] : kOther)
    if (name == code) return key;
  return std::nullopt;
}

std::optional<std::uint8_t> x_key_code(std::string_view code) {
  auto k = linux_key_code(code);
  if (!k) return std::nullopt;
  // The largest code above is 194, so the sum is at most 202 and fits eight bits. KeyA, for
  // example, goes from 30 to 38.
  return static_cast<std::uint8_t>(*k + 8);
}

}  // namespace kiv::input
