#pragma once
// The UI's commands on the running host session: clipboard sync on or off, and the user's answer to an offered
// file. Both reply null, also when no session runs.
#include "agent/commands/dispatcher.hpp"

namespace kiv::agent {

runtime::Task<CommandResult> toggle_clipboard_sync_ipc(RuntimeDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> respond_to_file_transfer_ipc(RuntimeDeps deps, shell::Invocation& inv);

}  // namespace kiv::agent
