#include "agent/commands/speedtest_commands.hpp"

#include "shell/app.hpp"
#include "speedtest/speedtest.hpp"

namespace kiv::agent {

runtime::Task<CommandResult> speedtest_run_ipc(SpeedTestDeps deps, shell::Invocation& inv) {
  const auto& state = deps.state;
  speedtest::ProgressSink sink;
  if (inv.app()) {
    // Every window hears the progress.
    sink = [app = *inv.app()](const speedtest::SpeedTestProgress& p) mutable {
      app.emit("speedtest-progress", json::dump(speedtest::to_json(p)));
    };
  }
  auto task = speedtest::speedtest_run(state, state->settings, std::move(sink));
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  co_return shell::Body::json(speedtest::to_json(*r));
}

CommandResult speedtest_cancel_ipc(const SpeedTestDeps& deps, shell::Invocation&) {
  const auto& state = deps.state;
  speedtest::speedtest_cancel(*state);
  return shell::Body::null();
}

}  // namespace kiv::agent
