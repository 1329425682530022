#pragma once
// get_agent_status and get_device_token: what the UI learns of the agent by polling.
#include <optional>
#include <string>
#include <vector>

#include "capture/monitor_info.hpp"
#include "agent/state/agent_runtime.hpp"
#include "agent/commands/dispatcher.hpp"
#include "host_session/file_transfer.hpp"

namespace kiv::agent {

inline constexpr const char* kDefaultRequestReason = "Technical support assistance";

struct PendingRequestView {
  std::string session_id;
  std::string agent_name;
  std::string agent_email;
  std::string organization_name;
  std::string reason;
  std::string expires_at;
  bool request_clipboard = false;
  bool request_file_transfer = false;
};

// One consistent copy of what the status shows, taken under the runtime lock.
struct AgentStatus {
  std::optional<std::string> kiv_id;
  std::string connection_state;
  std::string hostname;
  std::string os_version;
  bool is_elevated = false;
  std::vector<capture::MonitorInfo> monitors;
  std::string backend_url;
  std::optional<std::string> last_error;
  std::optional<ActiveSession> active_session;
  std::optional<PendingRequestView> pending_request;
  std::vector<host_session::PendingFile> pending_files;
};

// Copies the record (the caller holds the lock); the host name and OS text are left for the caller to add.
AgentStatus snapshot_agent_status(const AgentRuntime& rt);
// The compact JSON of the status, keys in their declared order.
std::string agent_status_json(const AgentStatus& status);

runtime::Task<std::string> get_agent_status(SharedRuntime state);
runtime::Task<std::optional<std::string>> get_device_token(SharedRuntime state);

runtime::Task<CommandResult> get_agent_status_ipc(RuntimeDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> get_device_token_ipc(RuntimeDeps deps, shell::Invocation& inv);

}  // namespace kiv::agent
