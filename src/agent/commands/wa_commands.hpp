#pragma once
// The messaging bridge's commands: start the host, send it a line, save a file it hands over; and the bridge's
// view of the application, which start-up's set-up hook also uses.
#include <memory>

#include "agent/commands/dispatcher.hpp"
#include "shell/app.hpp"
#include "whatsapp/wa_host.hpp"

namespace kiv::agent {

// The bridge's view of the application: the shell's folders and version, "wa-msg" to every window, and the
// account link report on the agent's runtime state.
whatsapp::WaAppPtr make_wa_app(const shell::AppHandle& app, SharedRuntime state);

CommandResult wa_start_ipc(const WaDeps& deps, shell::Invocation& inv);
CommandResult wa_send_ipc(const WaDeps& deps, shell::Invocation& inv);
CommandResult wa_save_file_ipc(shell::Invocation& inv);

}  // namespace kiv::agent
