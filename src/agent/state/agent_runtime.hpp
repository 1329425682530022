#pragma once
// The agent's live state, shared behind one FIFO asynchronous mutex.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/monitor_info.hpp"
#include "agent/state/agent_config.hpp"
#include "agent/state/session_state.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "signaling_client/signaling_sender.hpp"

namespace kiv::agent {

// The texts connection_state_text gives.
namespace connection_state {
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kPendingConsent = "pending_consent";
inline constexpr const char* kInSession = "in_session";
}  // namespace connection_state

enum class NoLink { connecting, offline };

struct AgentRuntime {
  PersistedAgentConfig config;
  std::vector<capture::MonitorInfo> monitors;
  std::optional<std::string> last_error;
  // The signaling link while it is up ("online"); without it, whether the agent is still connecting (at start and
  // after a change of backend) or went offline (the registration or the link failed).
  std::optional<signaling_client::SignalingSender> signaling;
  NoLink without_link = NoLink::connecting;
  SessionState session;
};

// The status text of the record: the session's phase, else the link's.
std::string_view connection_state_text(const AgentRuntime& rt);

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
