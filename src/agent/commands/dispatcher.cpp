#include "agent/commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <unordered_map>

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
// above and adds its rows here under a heading of its own. Names must be unique: index() refuses a duplicate.
constexpr std::array kCommands = {
    // status_commands: what the UI polls
    async_command("get_agent_status", get_agent_status_ipc),
    async_command("get_device_token", get_device_token_ipc),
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
    async_command("respond_to_consent", respond_to_consent_ipc),
    async_command("disconnect_session", disconnect_session_ipc),
    sync_command("stash_session_secret", stash_session_secret_ipc),
    sync_command("session_secret", session_secret_ipc),
    sync_command("forget_session_secret", forget_session_secret_ipc),
    async_command("send_call_signal", send_call_signal_ipc),
    async_command("take_call_signals", take_call_signals_ipc),
    // reconnect_commands: pointing the agent at a backend
    async_command("reconnect_backend", reconnect_backend_ipc),
    // backend_commands: signing for the UI, the support chat
    sync_command("sign_request", sign_request_ipc),
    sync_command("sign_socket_auth", sign_socket_auth_ipc),
    async_command("support_messages", support_messages_ipc),
    async_command("send_support_message", send_support_message_ipc),
    // host_session_commands: the running host session
    async_command("toggle_clipboard_sync", toggle_clipboard_sync_ipc),
    async_command("respond_to_file_transfer", respond_to_file_transfer_ipc),
    // viewer_commands: the technician's receiving peers
    async_command("viewer_create", viewer_create_ipc),
    async_command("viewer_close", viewer_close_ipc),
    async_command("viewer_request_keyframe", viewer_request_keyframe_ipc),
    async_command("viewer_stats", viewer_stats_ipc),
    async_command("viewer_next_frame", viewer_next_frame_ipc),
    async_command("viewer_send", viewer_send_ipc),
    async_command("viewer_send_many", viewer_send_many_ipc),
    async_command("viewer_add_ice_candidate", viewer_add_ice_candidate_ipc),
    async_command("viewer_create_answer", viewer_create_answer_ipc),
    async_command("viewer_set_remote_description", viewer_set_remote_description_ipc),
    // call_commands: audio/video calls
    async_command("call_create", call_create_ipc),
    async_command("call_close", call_close_ipc),
    async_command("call_create_offer", call_create_offer_ipc),
    async_command("call_create_answer", call_create_answer_ipc),
    async_command("call_set_remote_description", call_set_remote_description_ipc),
    async_command("call_add_ice_candidate", call_add_ice_candidate_ipc),
    async_command("call_push_audio", call_push_audio_ipc),
    async_command("call_push_video", call_push_video_ipc),
    async_command("call_pull_audio", call_pull_audio_ipc),
    async_command("call_next_video_frame", call_next_video_frame_ipc),
    // wa_commands: the messaging bridge
    sync_command("wa_start", wa_start_ipc),
    sync_command("wa_send", wa_send_ipc),
    sync_command("wa_save_file", wa_save_file_ipc),
    // pdf_commands: the PDF tools' outside programs
    sync_command("pdf_capabilities", pdf_capabilities_ipc),
    async_command("html_to_pdf", html_to_pdf_ipc),
    async_command("ghostscript_pdf", ghostscript_pdf_ipc),
    async_command("office_to_pdf", office_to_pdf_ipc),
    // translation_commands: texts through the translation service
    async_command("translate_text", translate_text_ipc),
    // speedtest_commands: the speed test and its cancel
    async_command("speedtest_run", speedtest_run_ipc),
    sync_command("speedtest_cancel", speedtest_cancel_ipc),
};

const std::unordered_map<std::string_view, const CommandEntry*>& index() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const CommandEntry*> m;
    for (const auto& e : kCommands) {
      if (e.name.size() < kMinCommandName || e.name.size() > kMaxCommandName) panic::raise("command name out of range");
      if (!m.emplace(e.name, &e).second) panic::raise("duplicate command name");
    }
    return m;
  }();
  return map;
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  const auto& m = index();
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

bool dispatch_command(shell::Invocation& inv) {
  const CommandEntry* cmd = find_command(inv.name());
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

bool invoke_handler_shim(shell::Invocation& inv) { return dispatch_command(inv); }

}  // namespace kiv::agent
