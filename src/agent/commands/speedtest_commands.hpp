#pragma once
// The speed test's commands: the run (a task on the runtime) and the cancel (on the main thread).
#include "agent/commands/dispatcher.hpp"

namespace kiv::agent {

runtime::Task<CommandResult> speedtest_run_ipc(SpeedTestDeps deps, shell::Invocation& inv);
CommandResult speedtest_cancel_ipc(const SpeedTestDeps& deps, shell::Invocation& inv);

}  // namespace kiv::agent
