/*
 * Answers the UI's signing and support chat commands and sends the account link report to the
 * backend. The two signing commands are synchronous and work from their arguments without the
 * shared runtime. The other calls pass the backend functions a credentials source rather than the
 * credentials: calling it locks the runtime, copies the URL and token, and unlocks. The adapters
 * ending in _ipc read the arguments, await the matching task and turn its result into a reply or
 * an error.
 */
#include "agent/commands/backend_commands.hpp"

#include "app_sign/request_signature.hpp"

namespace kiv::agent {

namespace {
// The guard is a local of this coroutine, so the lock is released as the coroutine finishes. The
// caller then works on copies, and a later change to the config does not reach credentials already
// handed out.
runtime::Task<backend::BackendCredentials> copy_credentials(SharedRuntime state) {
  auto lock = state->lock();
  auto g = co_await std::move(lock);
  co_return backend::BackendCredentials{g->config.backend_url, g->config.device_token};
}
}  // namespace

backend::CredentialsSource load_backend_credentials(SharedRuntime state) {
  // The lambda holds its own SharedRuntime, so the source may outlive this call, and each use of
  // it reads the config afresh.
  return [state]() { return copy_credentials(state); };
}

runtime::Task<Result<json::Json>> support_messages(SharedRuntime state) {
  auto task = backend::support_messages(load_backend_credentials(std::move(state)));
  co_return co_await std::move(task);
}

runtime::Task<Result<json::Json>> send_support_message(SharedRuntime state, std::string body,
                                                       std::optional<std::string> contact) {
  auto task =
      backend::send_support_message(load_backend_credentials(std::move(state)), std::move(body), std::move(contact));
  co_return co_await std::move(task);
}

runtime::Task<void> report_isp_link(SharedRuntime state, std::optional<std::string> account) {
  auto task = backend::report_isp_link(load_backend_credentials(std::move(state)), std::move(account));
  co_await std::move(task);
}

void spawn_isp_link_report(SharedRuntime state, std::optional<std::string> account) {
  // Both arguments move into the coroutine's by-value parameters, so nothing of the caller has to
  // stay alive while the report runs. The task yields void, so its outcome is not reported back.
  runtime::spawn(report_isp_link(std::move(state), std::move(account)));
}

CommandResult sign_request_ipc(shell::Invocation& inv) {
  auto method = inv.string_arg("method");
  if (!method) return method.error();
  auto url = inv.string_arg("url");
  if (!url) return url.error();
  auto body = inv.opt_string_arg("body");
  if (!body) return body.error();
  return shell::Body::json(app_sign::to_json(app_sign::sign_request(*method, *url, *body)));
}

CommandResult sign_socket_auth_ipc(shell::Invocation& inv) {
  auto event = inv.string_arg("event");
  if (!event) return event.error();
  auto token = inv.string_arg("token");
  if (!token) return token.error();
  return shell::Body::json(app_sign::to_json(app_sign::sign_socket_auth(*event, *token)));
}

runtime::Task<CommandResult> support_messages_ipc(shell::Invocation& inv) {
  auto state = inv.state<runtime::Locked<AgentRuntime>>("app");
  if (!state) co_return state.error();
  auto task = support_messages(*state);
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  co_return shell::Body::json(*r);
}

runtime::Task<CommandResult> send_support_message_ipc(shell::Invocation& inv) {
  auto state = inv.state<runtime::Locked<AgentRuntime>>("app");
  if (!state) co_return state.error();
  auto body = inv.string_arg("body");
  if (!body) co_return body.error();
  auto contact = inv.opt_string_arg("contact");
  if (!contact) co_return contact.error();
  // Here *contact strips only the Result; what is passed on is still an optional, so a message may
  // go out without a contact.
  auto task = send_support_message(*state, std::move(*body), std::move(*contact));
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  co_return shell::Body::json(*r);
}

}  // namespace kiv::agent
