/*
 * Maps a normalised pointer position to a root pixel, and chooses the injector a session works
 * with. When the opener fails, the session gets an injector that accepts messages and does
 * nothing. The caller thus has an object to call either way.
 */
#include "input/input_injector.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "app_log/app_log.hpp"

namespace kiv::input {

namespace {

// Limits the value before the cast, because converting an out-of-range double to an integer is
// undefined: 40000 becomes 32767.
std::int16_t clamp16(double v) { return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)); }

}  // namespace

std::pair<std::int16_t, std::int16_t> map_pointer(const std::vector<capture::MonitorInfo>& monitors,
                                                  std::uint64_t monitor_index, double x, double y) {
  double mx = kDefaultInjectGeometry.x, my = kDefaultInjectGeometry.y, w = kDefaultInjectGeometry.width,
         h = kDefaultInjectGeometry.height;
  if (monitor_index < monitors.size()) {
    const auto& m = monitors[monitor_index];
    mx = m.x;
    my = m.y;
    w = m.width;
    h = m.height;
  }
  // The far edge must be the last pixel, hence the size minus one. On the default 1920x1080, (0.5,
  // 0.5) gives 959.5 and 539.5, rounded to (960, 540).
  double nx = std::min(std::max(x, 0.0), 1.0);
  double ny = std::min(std::max(y, 0.0), 1.0);
  // std::round rounds half away from zero.
  return {clamp16(std::round(nx * (w - 1) + mx)), clamp16(std::round(ny * (h - 1) + my))};
}

namespace {

// The injector of a desktop without remote control.
class EmptyInjector final : public InputInjector {
 public:
  Result<void> apply_input_message(const InputMessage&, const std::vector<capture::MonitorInfo>&) override {
    return ok();
  }
  void release_held_keys() override {}
};

}  // namespace

std::unique_ptr<InputInjector> open_injector_or_empty(const InjectorOpener& open) {
  auto inj = open ? open() : Result<std::unique_ptr<InputInjector>>(Error("no input injector on this desktop"));
  // Both an error and a success holding a null pointer end here; the message tells them apart.
  if (!inj || !*inj) {
    log::warn(kInputTarget, "Remote control unavailable on this desktop: {}",
              inj ? std::string("no input injector") : inj.error().chain());
    return std::make_unique<EmptyInjector>();
  }
  return std::move(*inj);
}

}  // namespace kiv::input
