#pragma once
// A scripted desktop capturer for tests: a monitor list and a script that answers each grab, so the screen
// stream and the session's control handling run without an X server.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/desktop_capturer.hpp"

namespace kiv::capture {

// The desktop a fake capturer shows; shared between the test and the capturer the pipeline owns.
struct FakeDesktop {
  std::mutex mutex;
  std::vector<MonitorInfo> monitors;
  std::size_t selected = 0;
  std::atomic<int> grabs{0};
  std::atomic<int> opens{0};
  // Answers one grab (called under `mutex`); empty: a fresh picture of the selected monitor each time.
  std::function<Result<GrabOutcome>(FakeDesktop&)> script;
};

// A width x height BGRx picture, every pixel `bgrx` (byte 3 forced to 255).
inline CapturedFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint32_t bgrx) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  bgrx |= 0xFF000000u;
  for (std::size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], &bgrx, 4);
  CapturedFrame f;
  f.bytes = std::make_shared<const FrameBytes>(std::move(px));
  f.width = width;
  f.height = height;
  f.stride = width * 4;
  return f;
}

class FakeDesktopCapturer final : public DesktopCapturer {
 public:
  explicit FakeDesktopCapturer(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}

  Result<void> select_monitor(std::size_t index) override {
    std::lock_guard lk(desktop_->mutex);
    if (index >= desktop_->monitors.size()) return make_error("no display {}", index);
    desktop_->selected = index;
    return ok();
  }
  std::vector<MonitorInfo> monitors() const override {
    std::lock_guard lk(desktop_->mutex);
    return desktop_->monitors;
  }
  Result<GrabOutcome> grab(std::uint32_t) override {
    std::lock_guard lk(desktop_->mutex);
    const int n = desktop_->grabs.fetch_add(1);
    if (desktop_->script) return desktop_->script(*desktop_);
    if (desktop_->monitors.empty()) return Error("no monitor");
    const auto& m = desktop_->monitors[desktop_->selected];
    return GrabOutcome(solid_frame(m.width, m.height, static_cast<std::uint32_t>(n) * 0x010203u));
  }

  // An opener of capturers over `desktop`.
  static DesktopCapturerOpener opener(std::shared_ptr<FakeDesktop> desktop) {
    return [desktop]() -> Result<std::unique_ptr<DesktopCapturer>> {
      desktop->opens.fetch_add(1);
      return std::unique_ptr<DesktopCapturer>(std::make_unique<FakeDesktopCapturer>(desktop));
    };
  }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
};

}  // namespace kiv::capture
