#include "agent/commands/dispatcher.hpp"

#include <algorithm>
#include <exception>

#include "agent/commands/backend_commands.hpp"
#include "agent/commands/call_commands.hpp"
#include "agent/commands/consent_commands.hpp"
#include "agent/commands/host_session_commands.hpp"
#include "agent/commands/pdf_commands.hpp"
#include "agent/commands/reconnect_commands.hpp"
#include "agent/commands/small_commands.hpp"
#include "agent/commands/speedtest_commands.hpp"
#include "agent/commands/status_commands.hpp"
#include "agent/commands/translation_commands.hpp"
#include "agent/commands/viewer_commands.hpp"
#include "agent/commands/wa_commands.hpp"
#include "common/panic.hpp"

namespace kiv::agent {

namespace {

// The command table: one row per command, grouped by the file that implements the group. A new group (viewer,
// call, PDF tools, speed test, ...) adds its own <group>_commands.hpp/.cpp beside these, includes the header
// above, adds the part of CommandDeps it works on and its rows here under a heading of its own. Names must be
// unique: the constructor refuses a duplicate.
std::vector<CommandEntry> command_rows(const CommandDeps& deps) {
  const RuntimeDeps rt{deps.state.shared()};
  const ConsentDeps consent{deps.state.shared(), deps.secrets.shared()};
  const ReconnectDeps reconnect{deps.state.shared(), deps.reconnect.shared()};
  const ViewerDeps viewer{deps.viewers.shared()};
  const CallDeps calls{deps.calls.shared()};
  const WaDeps wa{deps.wa_host.shared(), deps.state.shared()};
  const SpeedTestDeps speed{deps.speedtest.shared()};
  return {
      // status_commands: what the UI polls
      async_command("get_agent_status", rt, get_agent_status_ipc),
      async_command("get_device_token", rt, get_device_token_ipc),
      // small_commands: the host system, links, files, platform stubs
      async_command("firewall_status", firewall_status_ipc),
      async_command("request_elevation_restart", request_elevation_restart_ipc),
      sync_command("open_log_folder", open_log_folder_ipc),
      sync_command("open_external", open_external_ipc),
      sync_command("save_to_downloads", save_to_downloads_ipc),
      sync_command("fix_firewall", fix_firewall_ipc),
      sync_command("dev_e2e_config", dev_e2e_config_ipc),
      sync_command("dev_log", dev_log_ipc),
      // consent_commands: the user's answer, ending the session, call signals, session secrets
      async_command("respond_to_consent", consent, respond_to_consent_ipc),
      async_command("disconnect_session", consent, disconnect_session_ipc),
      sync_command("stash_session_secret", consent, stash_session_secret_ipc),
      sync_command("session_secret", consent, session_secret_ipc),
      sync_command("forget_session_secret", consent, forget_session_secret_ipc),
      async_command("send_call_signal", consent, send_call_signal_ipc),
      async_command("take_call_signals", consent, take_call_signals_ipc),
      // reconnect_commands: pointing the agent at a backend
      async_command("reconnect_backend", reconnect, reconnect_backend_ipc),
      // backend_commands: signing for the UI, the support chat
      sync_command("sign_request", sign_request_ipc),
      sync_command("sign_socket_auth", sign_socket_auth_ipc),
      async_command("support_messages", rt, support_messages_ipc),
      async_command("send_support_message", rt, send_support_message_ipc),
      // host_session_commands: the running host session
      async_command("toggle_clipboard_sync", rt, toggle_clipboard_sync_ipc),
      async_command("respond_to_file_transfer", rt, respond_to_file_transfer_ipc),
      // viewer_commands: the technician's receiving peers
      async_command("viewer_create", viewer, viewer_create_ipc),
      async_command("viewer_close", viewer, viewer_close_ipc),
      async_command("viewer_request_keyframe", viewer, viewer_request_keyframe_ipc),
      async_command("viewer_stats", viewer, viewer_stats_ipc),
      async_command("viewer_next_frame", viewer, viewer_next_frame_ipc),
      async_command("viewer_send", viewer, viewer_send_ipc),
      async_command("viewer_send_many", viewer, viewer_send_many_ipc),
      async_command("viewer_add_ice_candidate", viewer, viewer_add_ice_candidate_ipc),
      async_command("viewer_create_answer", viewer, viewer_create_answer_ipc),
      async_command("viewer_set_remote_description", viewer, viewer_set_remote_description_ipc),
      // call_commands: audio/video calls
      async_command("call_create", calls, call_create_ipc),
      async_command("call_close", calls, call_close_ipc),
      async_command("call_create_offer", calls, call_create_offer_ipc),
      async_command("call_create_answer", calls, call_create_answer_ipc),
      async_command("call_set_remote_description", calls, call_set_remote_description_ipc),
      async_command("call_add_ice_candidate", calls, call_add_ice_candidate_ipc),
      async_command("call_push_audio", calls, call_push_audio_ipc),
      async_command("call_push_video", calls, call_push_video_ipc),
      async_command("call_pull_audio", calls, call_pull_audio_ipc),
      async_command("call_next_video_frame", calls, call_next_video_frame_ipc),
      // wa_commands: the messaging bridge
      sync_command("wa_start", wa, wa_start_ipc),
      sync_command("wa_send", wa, wa_send_ipc),
      sync_command("wa_save_file", wa_save_file_ipc),
      // pdf_commands: the PDF tools' outside programs
      sync_command("pdf_capabilities", pdf_capabilities_ipc),
      async_command("html_to_pdf", html_to_pdf_ipc),
      async_command("ghostscript_pdf", ghostscript_pdf_ipc),
      async_command("office_to_pdf", office_to_pdf_ipc),
      // translation_commands: texts through the translation service
      async_command("translate_text", translate_text_ipc),
      // speedtest_commands: the speed test and its cancel
      async_command("speedtest_run", speed, speedtest_run_ipc),
      sync_command("speedtest_cancel", speed, speedtest_cancel_ipc),
  };
}

}  // namespace

CommandTable::CommandTable(const CommandDeps& deps) : rows_(command_rows(deps)) {
  for (const auto& e : rows_) {
    if (e.name.size() < kMinCommandName || e.name.size() > kMaxCommandName) panic::raise("command name out of range");
    if (!index_.emplace(e.name, &e).second) panic::raise("duplicate command name");
  }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

bool CommandTable::dispatch(shell::Invocation& inv) const {
  const CommandEntry* cmd = find(inv.name());
  if (!cmd) return false;
  if (cmd->sync) {
    CommandResult r = Error("");
    try {
      r = cmd->sync(inv);
    } catch (...) {
      panic::report(std::current_exception());
      r = Error(fmt::format("command {} failed", inv.name()));
    }
    inv.reply().send(std::move(r));
    return true;
  }
  // The task owns the call from here; nobody awaits or cancels it, and it answers even when the page has
  // gone. An exception that escapes it is reported as a panic and the dropped reply answers with an error.
  runtime::spawn([call = std::move(inv), fn = cmd->async]() mutable -> runtime::Task<void> {
    CommandResult r = co_await fn(call);
    call.reply().send(std::move(r));
  });
  return true;
}

shell::InvokeHandler command_invoke_handler(std::shared_ptr<const CommandTable> table) {
  return [table = std::move(table)](shell::Invocation& inv) { return table->dispatch(inv); };
}

}  // namespace kiv::agent
