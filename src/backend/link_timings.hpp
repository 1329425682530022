#pragma once
// The time limits and periods of the backend link, as one value handed to what uses them (the backend loop,
// the signaling client, the signed requests). Production passes the defaults below; tests pass shorter ones.
#include <chrono>

namespace kiv::backend {

struct LinkTimings {
  std::chrono::milliseconds request_timeout{15'000};            // each signed request and each registration
  std::chrono::milliseconds signaling_connect_timeout{15'000};  // WebSocket connect, TLS and upgrade
  std::chrono::milliseconds signaling_idle_timeout{70'000};     // any WebSocket message resets it
  std::chrono::milliseconds register_retry_delay{5'000};        // REGISTER_RETRY_DELAY
  std::chrono::milliseconds heartbeat_interval{20'000};         // HEARTBEAT_INTERVAL
  std::chrono::milliseconds reconnect_delay{3'000};             // RECONNECT_DELAY
};

// Whole seconds of a limit, as the log and error texts give it.
long long whole_seconds(std::chrono::milliseconds d);

}  // namespace kiv::backend
