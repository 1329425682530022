/*
 * Forwards two choices of the UI's user to the running host session. Each adapter fetches the
 * shared runtime state, reads its arguments and only then asks current_host_session for the
 * session, so an argument error ends the command before any lookup. The session's own methods do
 * the work.
 */
#include "agent/commands/host_session_commands.hpp"

#include "agent/state/agent_runtime.hpp"
#include "host_session/host_session.hpp"

namespace kiv::agent {

runtime::Task<CommandResult> toggle_clipboard_sync_ipc(shell::Invocation& inv) {
  auto state = inv.state<runtime::Locked<AgentRuntime>>("state");
  if (!state) co_return state.error();
  auto enabled = inv.bool_arg("enabled");
  if (!enabled) co_return enabled.error();
  auto lookup = current_host_session(*state);
  auto host = co_await std::move(lookup);
  // The lookup may yield no session; the choice is then dropped rather than kept for a later one.
  if (host) {
    auto toggle = host->toggle_clipboard(*enabled);
    co_await std::move(toggle);
  }
  co_return shell::Body::null();
}

runtime::Task<CommandResult> respond_to_file_transfer_ipc(shell::Invocation& inv) {
  auto state = inv.state<runtime::Locked<AgentRuntime>>("state");
  if (!state) co_return state.error();
  auto transfer_id = inv.string_arg("transferId");
  if (!transfer_id) co_return transfer_id.error();
  auto accept = inv.bool_arg("accept");
  if (!accept) co_return accept.error();
  auto lookup = current_host_session(*state);
  auto host = co_await std::move(lookup);
  if (host) {
    // The transfer id is moved out of its result here, so it must not be read after this call.
    auto respond = host->answer_file_offer(std::move(*transfer_id), *accept);
    co_await std::move(respond);
  }
  co_return shell::Body::null();
}

}  // namespace kiv::agent
