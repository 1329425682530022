#pragma once
// The receive side's jitter buffer for video. Every gap is asked for again (NACK, answered with RTX), and the
// wait for a missing packet follows the link: as long as the measured jitter spreads packets apart and a resend
// needs to come back (again, for a lost request or resend), no longer. Packets in order pass at once whatever
// the wait; it only decides how long the packets behind a gap are held before the gap is given up.
#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace kiv::rtc {

struct LinkMeasure {
  // The receive buffer's running mean of the change in transit time from one packet to the next.
  std::chrono::nanoseconds jitter{0};
  // The time from a retransmission request to its resend, once one has come back.
  std::optional<std::chrono::nanoseconds> resend_round_trip;
};

inline constexpr std::chrono::milliseconds kReceiveWaitFloor{50};
inline constexpr std::chrono::milliseconds kReceiveWaitCeiling{1000};
// How long a retransmission request may wait to go out: about the RTCP spacing of a receiving session. A missing
// packet is asked for again no sooner.
inline constexpr std::chrono::milliseconds kRequestTurn{30};
// Tries for one packet: the request or the resend may be lost as well.
inline constexpr int kResendRounds = 4;
// Until a resend has come back, its round trip is taken to be this.
inline constexpr std::chrono::milliseconds kAssumedResendRoundTrip{50};

// The wait for a missing packet on a link so measured, between `floor` and the ceiling.
std::chrono::milliseconds receive_wait(const LinkMeasure& m, std::chrono::milliseconds floor);

// What one video jitter buffer has measured (its "stats").
LinkMeasure measure_of(GstElement* jitterbuffer);

// Sets a video jitter buffer to ask again for every gap and to wait `wait` for a missing packet.
void configure_video_buffer(GstElement* jitterbuffer, std::chrono::milliseconds wait);
// A new wait for a buffer so set: the tries for a missing packet go on up to its end.
void set_receive_wait(GstElement* jitterbuffer, std::chrono::milliseconds wait);

}  // namespace kiv::rtc
