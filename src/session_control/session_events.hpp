#pragma once
// The one place where the backend's session events change the agent's state: connection requests for the UI,
// the host session started once the backend confirms an approved request, the viewer's answer and candidates
// fed into the host peer, and sessions ended when the backend declares them expired or terminated.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "agent/state/agent_runtime.hpp"
#include "rtc/ice_setup.hpp"
#include "runtime/runtime.hpp"
#include "session_control/backend_loop.hpp"
#include "signaling_client/signaling_client.hpp"
#include "host_session/host_session.hpp"

namespace kiv::session_control {

inline constexpr std::chrono::seconds kViewerConnectTimeout{60};
inline constexpr std::string_view kTerminateReasonStartFailed = "The remote desk could not start sharing its screen";

// An object (any key order, unknown keys ignored) or an array of the nine values in order.
Result<agent::ConnectionRequestPayload> read_connection_request(const json::Json& data);
Result<agent::RequestedPermissions> read_requested_permissions(const json::Json& v);

// The "session:approved" data: its ICE servers (one server of the default STUN URL when the key is absent or
// unreadable; none for an empty list) and the relay-only flag (only a JSON true counts).
struct ApprovedData {
  std::vector<rtc::IceServerConfig> ice_servers;
  bool enforce_turn_relay = false;
};
// `duplicated_in`: JSON pointers into data of objects that gave a key twice; one inside "iceServers" makes the list
// unreadable.
ApprovedData read_approved_data(const json::Json& data, const std::vector<std::string>& duplicated_in = {});

// The viewer's answer under "sdp" of "webrtc:answer": "type" a text or an object with the type as its single
// key ("offer", "pranswer", "answer", "rollback" or "Unspecified"), "sdp" a text.
Result<rtc::SessionDescription> read_signaling_description(const json::Json& v);
// A remote candidate under "candidate" of "webrtc:ice_candidate": the record, or an array of its four values.
Result<rtc::IceCandidateInit> read_signaling_candidate(const json::Json& v);

// What the handler uses beside the runtime: start-up passes the defaults (and the host session's channel
// handlers), tests shorten the watchdog and steer the host session.
struct SessionEventConfig {
  std::chrono::milliseconds viewer_connect_timeout = kViewerConnectTimeout;
  // The agent's part of every host session's start (desktop, channel handlers, rules); the approved request
  // gives the rest.
  host_session::HostSessionSetup host;
};

runtime::Task<void> handle_signaling_event(std::string name, json::Json data, agent::SharedRuntime runtime,
                                           agent::PeerClosedTx peer_closed_tx, SessionEventConfig config,
                                           std::vector<std::string> duplicated_in = {});

// The handler as the backend loop takes it.
SessionEventHandler session_event_handler(SessionEventConfig config);

// Posts the session on the peer-closed queue when its viewer has not connected after `timeout`.
runtime::Task<void> watch_viewer_connection(std::string session_id, std::weak_ptr<host_session::HostSession> session,
                                            agent::PeerClosedTx peer_closed_tx, std::chrono::milliseconds timeout);

}  // namespace kiv::session_control
