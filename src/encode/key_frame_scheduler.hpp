#pragma once
// When the screen stream sends a key frame, and when it encodes an unchanged screen again: at least every 10 s,
// on request (from the viewer, a monitor switch or a layout change) but never sooner than 0.5 s after the last
// forced one, and a picture the rate control skipped on each following round until one is sent.
#include <atomic>
#include <chrono>

#include "encode/pipeline_clock.hpp"

namespace kiv::encode {

inline constexpr std::chrono::milliseconds kKeyframeMinSpacing{500};
inline constexpr std::chrono::seconds kKeyframeRefreshInterval{10};

class KeyFrameScheduler {
 public:
  // `requested` is the stream's request flag, raised by others at any time and consumed here with a swap.
  KeyFrameScheduler(PipelineClock& clock, std::atomic<bool>& requested);

  // At the start of each round: notes whether the refresh is due and holds back a request that came too soon
  // after the last forced key frame, raising it again once the spacing has passed.
  void begin_round();
  // A key frame is wanted (a new picture source or layout).
  void request() { requested_.store(true); }
  // The source changed: the cached picture is gone, so nothing is left to send again, and a key frame is asked.
  void source_changed();

  // Whether a grab that found the screen unchanged encodes the cached picture again this round.
  bool encode_unchanged() const;
  // Just before a picture is encoded: whether it is forced to a key frame (consumes a request).
  bool take_key_frame();

  // What became of the encoded picture.
  void picture_sent() { unsent_ = false; }
  void picture_skipped() { unsent_ = true; }
  void picture_failed() { unsent_ = false; }

 private:
  bool spacing_ok() const;

  PipelineClock& clock_;
  std::atomic<bool>& requested_;
  std::chrono::steady_clock::time_point last_key_frame_;
  bool periodic_ = false;
  bool deferred_ = false;
  // The cached picture was skipped by the rate control and not sent since: it is encoded again on the following
  // rounds until one is sent, or else a large change reaches the viewer only with the next change or refresh.
  bool unsent_ = false;
};

}  // namespace kiv::encode
