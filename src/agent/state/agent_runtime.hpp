#pragma once
// The agent's live state, shared behind one FIFO asynchronous mutex.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/monitor_info.hpp"
#include "agent/state/agent_config.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "signaling_client/signaling_sender.hpp"

namespace kiv::host_session {
struct HostSession;
}

namespace kiv::agent {

// The texts stored in AgentRuntime::connection_state.
namespace connection_state {
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kPendingConsent = "pending_consent";
inline constexpr const char* kInSession = "in_session";
}  // namespace connection_state

struct RequestedPermissions {
  bool remote_control = false;
  bool clipboard = false;
  bool file_transfer = false;
};

// A technician's session request ("session:connection_request").
struct ConnectionRequestPayload {
  std::string session_id;
  std::string session_token;  // secret: never logged
  std::string agent_id;
  std::string agent_name;
  std::string agent_email;
  std::string organization_name;
  std::optional<std::string> reason;
  std::string expires_at;
  RequestedPermissions requested_permissions;
};

struct ApprovedRequest {
  ConnectionRequestPayload request;
  bool clipboard_approved = false;
  bool file_transfer_approved = false;
};

struct ActiveSession {
  std::string session_id;
  std::string agent_name;
  std::string agent_email;
  std::string organization_name;
  bool clipboard_enabled = false;
  bool file_transfer_enabled = false;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool uac_active = false;
  // Whether the technician's viewer has connected; until then the session is only starting.
  bool viewer_connected = false;
};

struct AgentRuntime {
  PersistedAgentConfig config;
  std::string connection_state = connection_state::kConnecting;
  std::vector<capture::MonitorInfo> monitors;
  std::optional<std::string> last_error;
  std::optional<ConnectionRequestPayload> pending_request;
  std::optional<ApprovedRequest> approved_request;
  std::optional<ActiveSession> active_session;
  std::optional<signaling_client::SignalingSender> signaling;
  std::shared_ptr<host_session::HostSession> host_session;
  // The session whose host session is being started (between "session:approved" and the end of its start).
  // Ending the session or giving up the link meanwhile (disconnect_session, reconnect_backend) clears it, and the
  // start then closes the new host session at once.
  std::optional<std::string> starting_session;
};

// The managed state: a shared handle to the record behind its mutex.
using SharedRuntime = std::shared_ptr<runtime::Locked<AgentRuntime>>;

SharedRuntime make_agent_runtime(PersistedAgentConfig config, std::vector<capture::MonitorInfo> monitors);

// The running host session, read under the lock (released again at once); null when there is none.
runtime::Task<std::shared_ptr<host_session::HostSession>> current_host_session(SharedRuntime state);

// The peer-closed queue: session ids of host sessions whose peer connection is gone.
using PeerClosedTx = runtime::UnboundedSender<std::string>;
using PeerClosedRx = runtime::UnboundedReceiver<std::string>;
// The reconnect notifier between reconnect_backend and the backend main task.
using ReconnectNotify = std::shared_ptr<runtime::Notify>;

}  // namespace kiv::agent
