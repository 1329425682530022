#pragma once
// The backend main task: registers the device, keeps the signaling link with its login and heartbeat, hands
// session events to their handler, ends a session whose peer is gone, and starts over when the link ends or a
// reconnect is requested.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/monitor_info.hpp"
#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "agent/state/agent_runtime.hpp"
#include "runtime/runtime.hpp"
#include "signaling_client/signaling_client.hpp"

namespace kiv::agent {

inline constexpr std::string_view kTerminateReasonPeerLost = "Connection to the support agent was lost";

// What the loop drives on the session side. The host-session code installs its own at start-up; until it does,
// session events are ignored (as events of unknown names are) and a host session is closed by dropping it.
struct SessionHooks {
  std::function<runtime::Task<void>(signaling_client::SignalingEvent, SharedRuntime, PeerClosedTx)> handle_signaling_event;
  std::function<runtime::Task<void>(std::shared_ptr<host_session::HostSession>)> close_host_session;
};
void set_session_hooks(SessionHooks hooks);
SessionHooks session_hooks();
// Closes a host session through the installed hook.
runtime::Task<void> close_host_session(std::shared_ptr<host_session::HostSession> session);
// Ends the record's session: forgets it and closes its host session through the hook (the caller holds the lock).
runtime::Task<void> end_host_session(AgentRuntime& rt);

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

// One registration exchange with the backend at `backend_url`.
runtime::Task<Result<RegisterDeviceResponse>> register_device(std::string backend_url, std::string body);

// Never completes. `stop`, for tests only, ends it.
runtime::Task<void> run_backend_loop(SharedRuntime runtime, PeerClosedTx peer_closed_tx, PeerClosedRx peer_closed_rx,
                                     ReconnectNotify reconnect, std::shared_ptr<signaling_client::LinkStop> stop = nullptr);

// Starts run_backend_loop as a detached task on the runtime.
void spawn_backend_loop(SharedRuntime runtime, PeerClosedTx peer_closed_tx, PeerClosedRx peer_closed_rx,
                        ReconnectNotify reconnect);

}  // namespace kiv::agent
