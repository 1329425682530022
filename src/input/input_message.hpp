#pragma once
// The technician's mouse and keyboard events as the "kiv-input" channel carries them: JSON objects tagged by
// "type", or the array form ["<type>", field, field, ...] with the fields in declaration order.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace kiv::input {

struct MouseMove {
  std::uint64_t monitor_index = 0;
  double x = 0;
  double y = 0;
  std::uint64_t seq = 0;
};

struct MouseButton {
  std::uint64_t monitor_index = 0;
  std::string button;  // "left", "middle", "right"
  std::string action;  // "down", "up", "dblclick"
  double x = 0;
  double y = 0;
  std::uint64_t seq = 0;
};

struct MouseWheel {
  std::uint64_t monitor_index = 0;
  std::int32_t delta_x = 0;
  std::int32_t delta_y = 0;
  double x = 0;
  double y = 0;
  std::uint64_t seq = 0;
};

// Only `code` and `action` have an effect; the rest is read and type-checked.
struct KeyEvent {
  std::string action;  // "down" or "up"
  std::uint16_t vk_code = 0;
  std::string code;  // W3C UI Events code name ("KeyA", "ShiftLeft", ...)
  bool extended = false;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  std::uint64_t seq = 0;
};

struct ReleaseAllKeys {};

using InputMessage = std::variant<MouseMove, MouseButton, MouseWheel, KeyEvent, ReleaseAllKeys>;

// Reads one message. Every field is required, integers must be integer tokens in range, unknown keys are
// ignored, duplicate keys refused; white space may follow the value, nothing else. The error is the reader's
// text ("missing field `seq`", "unknown variant `x`, expected one of ...").
Result<InputMessage> read_input_message(std::string_view text);

}  // namespace kiv::input
