#pragma once
// The ICE timing log of a peer: when each local candidate, ICE state change and candidate-pair selection
// happened after the peer's start. INFO lines under kiv_zuvu_agent::ice_log.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtc/peer_connection.hpp"

namespace kiv::rtc::ice_log {

using Instant = std::chrono::steady_clock::time_point;
inline constexpr std::string_view kTarget = "kiv_zuvu_agent::ice_log";

// Whole milliseconds from `start` to now; 0 when the clock reads earlier.
std::uint64_t ms_since(Instant start);

// Installs the selected-pair and ICE-state handlers ("[label] ICE selected pair after N ms: ...",
// "[label] ICE state S after N ms"), replacing earlier handlers of those kinds.
void attach_ice_logging(rtc::PeerConnection& pc, std::string label, Instant start);

// "[label] local candidate after N ms: candidate"
void log_local_candidate(std::string_view label, Instant start, std::string_view candidate);
inline void log_local_candidate(std::string_view label, Instant start, const rtc::IceCandidateInit& c) {
  log_local_candidate(label, start, c.candidate);
}
// "[label] remote candidate: candidate"
void log_remote_candidate(std::string_view label, std::string_view candidate);
inline void log_remote_candidate(std::string_view label, const rtc::IceCandidateInit& c) {
  log_remote_candidate(label, c.candidate);
}

}  // namespace kiv::rtc::ice_log
