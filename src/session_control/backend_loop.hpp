#pragma once
// The backend main task: registers the device, keeps the signaling link with its login and heartbeat, hands
// session events to their handler, ends a session whose peer is gone, and starts over when the link ends or a
// reconnect is requested.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state/agent_runtime.hpp"
#include "backend/link_timings.hpp"
#include "capture/monitor_info.hpp"
#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "runtime/runtime.hpp"
#include "signaling_client/signaling_client.hpp"

namespace kiv::session_control {

inline constexpr std::string_view kTerminateReasonPeerLost = "Connection to the support agent was lost";

// Handles one session event of the link (start-up passes session_events' handler).
using SessionEventHandler =
    std::function<runtime::Task<void>(signaling_client::SignalingEvent, agent::SharedRuntime, agent::PeerClosedTx)>;
// Closes a host session that the loop ends (start-up passes host_session::close_host_session).
using HostSessionCloser = std::function<runtime::Task<void>(std::shared_ptr<host_session::HostSession>)>;

// What start-up hands the loop when it builds it. Without a handler, session events are ignored (as events of
// unknown names are); without a closer, a host session the loop ends is dropped.
struct BackendLoopConfig {
  backend::LinkTimings timings;
  SessionEventHandler handle_event;
  HostSessionCloser close_host_session;
};

// Tells the backend that a session ended ("session:terminate" with the reason); a closed link drops it.
void emit_session_terminate(const signaling_client::SignalingSender& link, std::string_view reason,
                            const std::string& session_id);

// The monitors as the backend payloads carry them (keys in ascending order).
json::Json monitors_to_json(const std::vector<capture::MonitorInfo>& monitors);

// The registration body, compact, keys in ascending order.
std::string device_registration_body(const std::string& hardware_fingerprint, const std::string& hostname,
                                     const std::vector<capture::MonitorInfo>& monitors,
                                     const std::string& organization_slug);

struct RegisterDeviceResponse {
  std::string device_id;
  std::string kiv_id;
  std::string device_token;
};
// An object with the three keys (others ignored, none twice) or an array of the three strings in order;
// only white space may follow.
Result<RegisterDeviceResponse> parse_register_device_response(std::string_view body);

// One registration exchange with the backend at `backend_url`, bounded by the request limit.
runtime::Task<Result<RegisterDeviceResponse>> register_device(std::string backend_url, std::string body,
                                                              std::chrono::milliseconds timeout);

// Never completes. `stop`, for tests only, ends it.
runtime::Task<void> run_backend_loop(agent::SharedRuntime runtime, agent::PeerClosedTx peer_closed_tx,
                                     agent::PeerClosedRx peer_closed_rx, agent::ReconnectNotify reconnect,
                                     BackendLoopConfig config,
                                     std::shared_ptr<signaling_client::LinkStop> stop = nullptr);

// Starts run_backend_loop as a detached task on the runtime.
void spawn_backend_loop(agent::SharedRuntime runtime, agent::PeerClosedTx peer_closed_tx,
                        agent::PeerClosedRx peer_closed_rx, agent::ReconnectNotify reconnect, BackendLoopConfig config);

}  // namespace kiv::session_control
