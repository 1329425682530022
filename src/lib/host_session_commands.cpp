/*
 * Answers two window commands that act on the current host session. Both check their arguments,
 * look up the session, and pass the request on if there is one. Without a session they still reply
 * with a null body, so the caller sees success.
 */
#include "lib/host_session_commands.hpp"

#include "lib/agent_runtime.hpp"
#include "webrtc_peer/clipboard_sync.hpp"
#include "webrtc_peer/file_transfer.hpp"
#include "webrtc_peer/host_session.hpp"

namespace kiv::lib {

// The invocation is held by reference and must stay alive until the coroutine has finished reading
// its arguments.
runtime::Task<CommandResult> toggle_clipboard_sync_ipc(shell::Invocation& inv) {
  auto state = inv.state<runtime::Locked<AgentRuntime>>("state");
  if (!state) co_return state.error();
  auto enabled = inv.bool_arg("enabled");
  if (!enabled) co_return enabled.error();
  auto lookup = current_host_session(*state);
  auto host = co_await std::move(lookup);
  if (host) {
    auto toggle = webrtc_peer::toggle_clipboard_sync(std::move(host), *enabled);
    co_await std::move(toggle);
  }
  co_return shell::Body::null();
}

runtime::Task<CommandResult> respond_to_file_transfer_ipc(shell::Invocation& inv) {
  auto state = inv.state<runtime::Locked<AgentRuntime>>("state");
  if (!state) co_return state.error();
  auto transfer_id = inv.string_arg("transferId");
  if (!transfer_id) co_return transfer_id.error();
  // Arguments are checked before the session lookup, so a bad one is an error even when no session
  // exists.
  auto accept = inv.bool_arg("accept");
  if (!accept) co_return accept.error();
  auto lookup = current_host_session(*state);
  auto host = co_await std::move(lookup);
  if (host) {
    auto respond = webrtc_peer::respond_to_file_transfer(std::move(host), std::move(*transfer_id), *accept);
    co_await std::move(respond);
  }
  co_return shell::Body::null();
}

}  // namespace kiv::lib
