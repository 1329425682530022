#pragma once
// The translation command: one text through the translation service (a task on the runtime).
#include "agent/commands/dispatcher.hpp"

namespace kiv::agent {

runtime::Task<CommandResult> translate_text_ipc(shell::Invocation& inv);

}  // namespace kiv::agent
