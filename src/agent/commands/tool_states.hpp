#pragma once
// The application side of the messaging bridge and the tools' managed states: the bridge's view of the
// shell, its three commands, the set-up hook and the run-event callback.
#include <memory>

#include "agent/commands/dispatcher.hpp"
#include "shell/app.hpp"
#include "whatsapp/wa_host.hpp"

namespace kiv::agent {

// The bridge's view of the application: the shell's folders and version, "wa-msg" to every window, and the
// account link report on the agent's runtime state.
whatsapp::WaAppPtr make_wa_app(const shell::AppHandle& app);

CommandResult wa_start_ipc(shell::Invocation& inv);
CommandResult wa_send_ipc(shell::Invocation& inv);
CommandResult wa_save_file_ipc(shell::Invocation& inv);

// The shell's set-up hook: the bridge's autostart. It always succeeds.
void setup_app(shell::AppHandle& app);
// The shell's run-event callback: on the exit event the bridge's host is shut down; other events are ignored.
void handle_run_event(shell::AppHandle& app, shell::RunEvent event);

}  // namespace kiv::agent
