#pragma once
// The UI's commands of the backend link: signing on the UI's behalf, and the support chat. Also the account
// link report that the messaging host's reader starts.
#include <optional>
#include <string>

#include "backend/backend_request.hpp"
#include "agent/state/agent_runtime.hpp"
#include "agent/commands/dispatcher.hpp"

namespace kiv::agent {

// Copies the backend URL and the device token under the runtime lock.
backend::CredentialsSource load_backend_credentials(SharedRuntime state);

runtime::Task<Result<json::Json>> support_messages(SharedRuntime state);
runtime::Task<Result<json::Json>> send_support_message(SharedRuntime state, std::string body,
                                                       std::optional<std::string> contact);
runtime::Task<void> report_isp_link(SharedRuntime state, std::optional<std::string> account);
// Starts report_isp_link as a task nobody waits for.
void spawn_isp_link_report(SharedRuntime state, std::optional<std::string> account);

CommandResult sign_request_ipc(shell::Invocation& inv);
CommandResult sign_socket_auth_ipc(shell::Invocation& inv);
runtime::Task<CommandResult> support_messages_ipc(RuntimeDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> send_support_message_ipc(RuntimeDeps deps, shell::Invocation& inv);

}  // namespace kiv::agent
