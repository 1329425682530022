#include "agent/commands/host_session_commands.hpp"

#include "agent/commands/command_args.hpp"
#include "agent/state/agent_runtime.hpp"
#include "host_session/host_session.hpp"

namespace kiv::agent {

namespace {

struct ToggleArgs {
  bool enabled = false;
  static constexpr auto fields() { return std::tuple{arg("enabled", &ToggleArgs::enabled)}; }
};

struct FileAnswerArgs {
  std::string transfer_id;
  bool accept = false;
  static constexpr auto fields() {
    return std::tuple{arg("transferId", &FileAnswerArgs::transfer_id), arg("accept", &FileAnswerArgs::accept)};
  }
};

}  // namespace

runtime::Task<CommandResult> toggle_clipboard_sync_ipc(RuntimeDeps deps, shell::Invocation& inv) {
  const auto& state = deps.state;
  auto a = read_args<ToggleArgs>(inv);
  if (!a) co_return a.error();
  auto lookup = current_host_session(state);
  auto host = co_await std::move(lookup);
  if (host) {
    auto toggle = host->toggle_clipboard(a->enabled);
    co_await std::move(toggle);
  }
  co_return shell::Body::null();
}

runtime::Task<CommandResult> respond_to_file_transfer_ipc(RuntimeDeps deps, shell::Invocation& inv) {
  const auto& state = deps.state;
  auto a = read_args<FileAnswerArgs>(inv);
  if (!a) co_return a.error();
  auto lookup = current_host_session(state);
  auto host = co_await std::move(lookup);
  if (host) {
    auto respond = host->answer_file_offer(std::move(a->transfer_id), a->accept);
    co_await std::move(respond);
  }
  co_return shell::Body::null();
}

}  // namespace kiv::agent
