#pragma once
// The one invoke handler for the program's own commands. Each command is one row of the table in
// dispatcher.cpp: its name, how it runs (on the main thread, or as a task on the runtime) and its `_ipc`
// adapter, which looks up its managed states, reads its arguments in order and runs the body.
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/invocation.hpp"

namespace kiv::agent {

using CommandResult = Result<shell::Body>;
// A synchronous command runs on the main thread inside the dispatcher.
using SyncCommand = CommandResult (*)(shell::Invocation& inv);
// An asynchronous command runs as a detached task on the runtime; the call is moved into the task.
using AsyncCommand = runtime::Task<CommandResult> (*)(shell::Invocation& inv);

struct CommandEntry {
  std::string_view name;
  SyncCommand sync = nullptr;
  AsyncCommand async = nullptr;
};

constexpr CommandEntry sync_command(std::string_view name, SyncCommand fn) { return {name, fn, nullptr}; }
constexpr CommandEntry async_command(std::string_view name, AsyncCommand fn) { return {name, nullptr, fn}; }

// Names outside this length range are never commands.
inline constexpr std::size_t kMinCommandName = 7;
inline constexpr std::size_t kMaxCommandName = 29;

std::span<const CommandEntry> command_table();
// The entry whose name equals `name` byte for byte, or nullptr.
const CommandEntry* find_command(std::string_view name);

// True when the call names a command of the table; the command then answers it (possibly later, from a
// task). False leaves the call to the shell, which answers "Command {} not found".
bool dispatch_command(shell::Invocation& inv);
// The shell's invoke handler: hands the call to dispatch_command unchanged.
bool invoke_handler_shim(shell::Invocation& inv);

}  // namespace kiv::agent
