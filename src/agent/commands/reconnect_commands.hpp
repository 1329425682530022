#pragma once
// reconnect_backend: points the agent at a backend (or the same one again) and starts over.
#include <string>

#include "common/result.hpp"
#include "agent/state/agent_runtime.hpp"
#include "agent/commands/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace kiv::agent {

// Stores the normalised URL (the built-in default when blank), forgets the registration, the last error, the
// link and the session, closes any host session (one still starting is closed when its start ends), saves
// agent-config.json and, only when that worked, wakes the backend main task. The runtime lock is held throughout.
runtime::Task<Result<void>> reconnect_backend(SharedRuntime state, ReconnectNotify notify, std::string backend_url);

runtime::Task<CommandResult> reconnect_backend_ipc(ReconnectDeps deps, shell::Invocation& inv);

}  // namespace kiv::agent
