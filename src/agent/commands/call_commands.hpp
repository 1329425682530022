#pragma once
// The UI's commands on its calls: create and close, negotiation (either end may offer), local media pushed as
// raw bodies (PCM and I420 with their parameters in request headers), remote media pulled by long poll. All
// asynchronous; the registry is handed over with the table.
#include "agent/commands/dispatcher.hpp"

namespace kiv::agent {

runtime::Task<CommandResult> call_create_ipc(CallDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> call_close_ipc(CallDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> call_create_offer_ipc(CallDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> call_create_answer_ipc(CallDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> call_set_remote_description_ipc(CallDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> call_add_ice_candidate_ipc(CallDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> call_push_audio_ipc(CallDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> call_push_video_ipc(CallDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> call_pull_audio_ipc(CallDeps deps, shell::Invocation& inv);
runtime::Task<CommandResult> call_next_video_frame_ipc(CallDeps deps, shell::Invocation& inv);

}  // namespace kiv::agent
