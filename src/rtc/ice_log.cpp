/*
 * Writes a peer's ICE progress to the log, timed from an instant that the caller passes in. State
 * changes and pair selections arrive through handlers placed on the peer connection, while
 * candidates are logged by direct calls.
 */
#include "rtc/ice_log.hpp"

#include "app_log/app_log.hpp"

namespace kiv::rtc::ice_log {

std::uint64_t ms_since(Instant start) {
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void attach_ice_logging(rtc::PeerConnection& pc, std::string label, Instant start) {
  // The handler runs after this function has returned, so it holds its own copies of label and
  // start.
  pc.on_selected_candidate_pair_change([label, start](const rtc::CandidatePair& pair) {
    log::info(kTarget, "[{}] ICE selected pair after {} ms: {}", label, ms_since(start), pair.to_string());
  });
  pc.on_ice_connection_state_change([label, start](rtc::IceConnectionState s) {
    log::info(kTarget, "[{}] ICE state {} after {} ms", label, rtc::state_name(s), ms_since(start));
  });
}

void log_local_candidate(std::string_view label, Instant start, std::string_view candidate) {
  log::info(kTarget, "[{}] local candidate after {} ms: {}", label, ms_since(start), candidate);
}

void log_remote_candidate(std::string_view label, std::string_view candidate) {
  log::info(kTarget, "[{}] remote candidate: {}", label, candidate);
}

}  // namespace kiv::rtc::ice_log
