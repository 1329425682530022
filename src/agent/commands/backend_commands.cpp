#include "agent/commands/backend_commands.hpp"

#include "agent/commands/command_args.hpp"
#include "app_sign/request_signature.hpp"

namespace kiv::agent {

namespace {
runtime::Task<backend::BackendCredentials> copy_credentials(SharedRuntime state) {
  auto lock = state->lock();
  auto g = co_await std::move(lock);
  co_return backend::BackendCredentials{g->config.backend_url, g->config.device_token};
}
struct SignRequestArgs {
  std::string method, url;
  std::optional<std::string> body;
  static constexpr auto fields() {
    return std::tuple{arg("method", &SignRequestArgs::method), arg("url", &SignRequestArgs::url),
                      arg("body", &SignRequestArgs::body)};
  }
};

struct SignSocketAuthArgs {
  std::string event, token;
  static constexpr auto fields() {
    return std::tuple{arg("event", &SignSocketAuthArgs::event), arg("token", &SignSocketAuthArgs::token)};
  }
};

struct SupportMessageArgs {
  std::string body;
  std::optional<std::string> contact;
  static constexpr auto fields() {
    return std::tuple{arg("body", &SupportMessageArgs::body), arg("contact", &SupportMessageArgs::contact)};
  }
};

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
  auto a = read_args<SignRequestArgs>(inv);
  if (!a) return a.error();
  return shell::Body::json(app_sign::to_json(app_sign::sign_request(a->method, a->url, a->body)));
}

CommandResult sign_socket_auth_ipc(shell::Invocation& inv) {
  auto a = read_args<SignSocketAuthArgs>(inv);
  if (!a) return a.error();
  return shell::Body::json(app_sign::to_json(app_sign::sign_socket_auth(a->event, a->token)));
}

runtime::Task<CommandResult> support_messages_ipc(RuntimeDeps deps, shell::Invocation&) {
  const auto& state = deps.state;
  auto task = support_messages(state);
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  co_return shell::Body::json(*r);
}

runtime::Task<CommandResult> send_support_message_ipc(RuntimeDeps deps, shell::Invocation& inv) {
  const auto& state = deps.state;
  auto a = read_args<SupportMessageArgs>(inv);
  if (!a) co_return a.error();
  auto task = send_support_message(state, std::move(a->body), std::move(a->contact));
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  co_return shell::Body::json(*r);
}

}  // namespace kiv::agent
