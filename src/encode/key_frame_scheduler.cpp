#include "encode/key_frame_scheduler.hpp"

namespace kiv::encode {

KeyFrameScheduler::KeyFrameScheduler(PipelineClock& clock, std::atomic<bool>& requested)
    : clock_(clock), requested_(requested), last_key_frame_(clock.now() - kKeyframeRefreshInterval) {}

bool KeyFrameScheduler::spacing_ok() const { return clock_.now() - last_key_frame_ >= kKeyframeMinSpacing; }

void KeyFrameScheduler::begin_round() {
  const auto since_key = clock_.now() - last_key_frame_;
  periodic_ = since_key >= kKeyframeRefreshInterval;
  const bool held = since_key < kKeyframeMinSpacing && requested_.exchange(false);
  if (held || deferred_) {
    if (spacing_ok()) {
      requested_.store(true);
      deferred_ = false;
    } else {
      deferred_ = true;
    }
  }
}

void KeyFrameScheduler::source_changed() {
  unsent_ = false;
  request();
}

bool KeyFrameScheduler::encode_unchanged() const { return unsent_ || periodic_ || (requested_.load() && spacing_ok()); }

bool KeyFrameScheduler::take_key_frame() {
  // A request that came in after begin_round waits for the spacing too (the next round defers it), so forced key
  // frames from requests stay at least kKeyframeMinSpacing apart.
  const bool force = (spacing_ok() && requested_.exchange(false)) || periodic_;
  if (force) last_key_frame_ = clock_.now();
  return force;
}

}  // namespace kiv::encode
