#include "agent/commands/reconnect_commands.hpp"

#include "agent/commands/command_args.hpp"
#include "kiv/build_config.hpp"
#include "agent/state/agent_config.hpp"
#include "host_session/host_session.hpp"

namespace kiv::agent {

runtime::Task<Result<void>> reconnect_backend(SharedRuntime state, ReconnectNotify notify, std::string backend_url) {
  Result<void> saved;
  {
    auto lock = state->lock();
    auto g = co_await std::move(lock);
    g->config.backend_url = normalize_backend_url(backend_url, build::kDefaultBackendUrl);
    g->config.kiv_id.reset();
    g->config.device_id.reset();
    g->config.device_token.reset();
    g->last_error.reset();
    // The link itself ends when the woken backend task leaves it.
    g->signaling.reset();
    g->without_link = NoLink::connecting;
    // A host session still starting belongs to the link given up here: its start closes it when it ends,
    // instead of installing it on the dropped link.
    if (auto host = drop_host_side(g->session)) {
      auto close = host->close();
      co_await std::move(close);
    }
    saved = save_agent_config(g->config);
  }
  if (!saved) co_return saved.error();
  notify->notify_one();
  co_return Result<void>{};
}

namespace {

struct ReconnectArgs {
  std::string backend_url;
  static constexpr auto fields() { return std::tuple{arg("backendUrl", &ReconnectArgs::backend_url)}; }
};

}  // namespace

runtime::Task<CommandResult> reconnect_backend_ipc(ReconnectDeps deps, shell::Invocation& inv) {
  const auto& state = deps.state;
  const auto& notify = deps.notify;
  auto a = read_args<ReconnectArgs>(inv);
  if (!a) co_return a.error();
  auto task = reconnect_backend(state, notify, std::move(a->backend_url));
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  co_return shell::Body::null();
}

}  // namespace kiv::agent
