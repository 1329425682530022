#pragma once
// The UI's commands on its viewers (receiving peers of a remote screen): create and close, negotiation,
// data-channel texts, frames by long poll, key-frame requests and statistics. All asynchronous; the registry
// is handed over with the table.
#include "agent/commands/dispatcher.hpp"

namespace kiv::agent {

runtime::Task<CommandResult> viewer_create_ipc(ViewerDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> viewer_close_ipc(ViewerDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> viewer_request_keyframe_ipc(ViewerDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> viewer_stats_ipc(ViewerDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> viewer_next_frame_ipc(ViewerDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> viewer_send_ipc(ViewerDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> viewer_send_many_ipc(ViewerDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> viewer_add_ice_candidate_ipc(ViewerDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> viewer_create_answer_ipc(ViewerDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> viewer_set_remote_description_ipc(ViewerDeps deps, shell::Invocation& inv);

}  // namespace kiv::agent
