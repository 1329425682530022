#pragma once
// What replays the technician's input on this desktop: the injector interface (the platform's implementation
// lives in src/platform), the mapping of normalised positions onto the session's monitors, and the lock that
// keeps a release from interleaving with a half-applied message.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/monitor_info.hpp"
#include "common/result.hpp"
#include "input/input_message.hpp"

namespace kiv::input {

inline constexpr std::string_view kInputTarget = "kiv_zuvu_agent::input::linux_x11";

// Where positions go when the message names a monitor the list does not have.
struct InjectGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
inline constexpr InjectGeometry kDefaultInjectGeometry{0, 0, 1920, 1080};
// One wheel notch per 100 accumulated units; 33 to 99 count as one; at most 10 per axis and message.
inline constexpr std::int32_t kWheelNotchUnits = 100;
inline constexpr std::int32_t kWheelMinUnits = 33;
inline constexpr std::int64_t kWheelMaxNotches = 10;

// The root position of a normalised point (0..1 on each axis, clamped) on monitor `monitor_index` of `monitors`.
std::pair<std::int16_t, std::int16_t> map_pointer(const std::vector<capture::MonitorInfo>& monitors,
                                                  std::uint64_t monitor_index, double x, double y);

// Everything pressed through an injector is remembered so that the session's end can release it: no key and no
// mouse button stays down on the customer's desktop.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual Result<void> apply_input_message(const InputMessage& message,
                                           const std::vector<capture::MonitorInfo>& monitors) = 0;
  // Releases every key and mouse button pressed through the injector and not released since.
  virtual void release_held_keys() = 0;
};

// Opens the desktop's injector; an error says why remote control is unavailable.
using InjectorOpener = std::function<Result<std::unique_ptr<InputInjector>>()>;

// The injector of a session: the opener's, or an empty one (every operation does nothing) after the WARN line
// "Remote control unavailable on this desktop: {}" when it fails or there is no opener.
std::unique_ptr<InputInjector> open_injector_or_empty(const InjectorOpener& open);

// The session's injector behind its own mutex, held for the whole of one message or one release, so that a
// release never interleaves with a half-applied message.
class LockedInjector final : public InputInjector {
 public:
  explicit LockedInjector(std::unique_ptr<InputInjector> injector) : injector_(std::move(injector)) {}
  Result<void> apply_input_message(const InputMessage& message,
                                   const std::vector<capture::MonitorInfo>& monitors) override {
    std::lock_guard lk(mutex_);
    if (!injector_) return ok();
    return injector_->apply_input_message(message, monitors);
  }
  void release_held_keys() override {
    std::lock_guard lk(mutex_);
    if (injector_) injector_->release_held_keys();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<InputInjector> injector_;
};

}  // namespace kiv::input
