#pragma once
// The UI's session commands: the user's answer to a technician's request, ending the session, the call-signal
// relay over the host session's control channel, and the UI's store of session secrets.
#include <string>
#include <vector>

#include "common/result.hpp"
#include "agent/state/agent_runtime.hpp"
#include "agent/commands/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace kiv::agent {

inline constexpr std::string_view kTerminateReasonCustomer = "Customer ended session";
// The answer to an approval that comes after the request's expiry.
inline constexpr std::string_view kRequestExpiredText =
    "This request has expired and can no longer be allowed. Ask the technician to send a new one.";

runtime::Task<Result<void>> respond_to_consent(SharedRuntime state, std::string session_id, bool approved,
                                               bool clipboard_approved, bool file_transfer_approved);
runtime::Task<void> disconnect_session(SharedRuntime state);

// `message` is the call signal's JSON text.
runtime::Task<Result<void>> send_call_signal(SharedRuntime state, std::string message);
runtime::Task<std::vector<std::string>> take_call_signals(SharedRuntime state);

runtime::Task<CommandResult> respond_to_consent_ipc(ConsentDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> disconnect_session_ipc(ConsentDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> send_call_signal_ipc(ConsentDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> take_call_signals_ipc(ConsentDeps deps, shell::Invocation& inv);
CommandResult stash_session_secret_ipc(const ConsentDeps& deps, shell::Invocation& inv);
CommandResult session_secret_ipc(const ConsentDeps& deps, shell::Invocation& inv);
CommandResult forget_session_secret_ipc(const ConsentDeps& deps, shell::Invocation& inv);

}  // namespace kiv::agent
