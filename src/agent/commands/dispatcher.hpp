#pragma once
// The one invoke handler for the program's own commands. Each command is one row of the table in
// dispatcher.cpp: its name, how it runs (on the main thread, or as a task on the runtime) and its `_ipc`
// adapter, which reads its arguments and runs the body. Start-up builds the table from the objects the
// commands work on and each group's rows capture the part they need, so a missing one fails the build.
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/state/agent_runtime.hpp"
#include "call/call.hpp"
#include "common/panic.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"
#include "session_crypto/session_secrets.hpp"
#include "shell/invocation.hpp"
#include "speedtest/speedtest.hpp"
#include "viewer/viewer.hpp"
#include "whatsapp/wa_host.hpp"

namespace kiv::agent {

using CommandResult = Result<shell::Body>;
// A synchronous command runs on the main thread inside the dispatcher.
using SyncCommand = std::function<CommandResult(shell::Invocation& inv)>;
// An asynchronous command runs as a detached task on the runtime; the call is moved into the task.
using AsyncCommand = std::function<runtime::Task<CommandResult>(shell::Invocation& inv)>;

struct CommandEntry {
  std::string_view name;
  SyncCommand sync;
  AsyncCommand async;
};

// One object a command group works on. It has no empty state and no default: a table built without it does
// not compile, and an empty pointer handed to it stops start-up instead of failing a call later.
template <class T>
class CommandDep {
 public:
  CommandDep(std::shared_ptr<T> p) : p_(std::move(p)) {  // NOLINT(google-explicit-constructor)
    if (!p_) panic::raise("a command dependency is empty");
  }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  const std::shared_ptr<T>& shared() const { return p_; }

 private:
  std::shared_ptr<T> p_;
};

// Everything the command groups work on, handed over once by start-up.
struct CommandDeps {
  CommandDep<runtime::Locked<AgentRuntime>> state;
  CommandDep<runtime::Notify> reconnect;
  CommandDep<session_crypto::SessionSecrets> secrets;
  CommandDep<viewer::ViewerRegistry> viewers;
  CommandDep<call::CallRegistry> calls;
  CommandDep<whatsapp::WaHost> wa_host;
  CommandDep<speedtest::SpeedTestState> speedtest;
};

// What each group's rows capture.
struct RuntimeDeps {
  SharedRuntime state;
};
struct ConsentDeps {
  SharedRuntime state;
  std::shared_ptr<session_crypto::SessionSecrets> secrets;
};
struct ReconnectDeps {
  SharedRuntime state;
  std::shared_ptr<runtime::Notify> notify;
};
struct ViewerDeps {
  std::shared_ptr<viewer::ViewerRegistry> registry;
};
struct CallDeps {
  std::shared_ptr<call::CallRegistry> registry;
};
struct WaDeps {
  std::shared_ptr<whatsapp::WaHost> host;
  SharedRuntime state;
};
struct SpeedTestDeps {
  std::shared_ptr<speedtest::SpeedTestState> state;
};

inline CommandEntry sync_command(std::string_view name, CommandResult (*fn)(shell::Invocation&)) {
  return {name, fn, nullptr};
}
inline CommandEntry async_command(std::string_view name, runtime::Task<CommandResult> (*fn)(shell::Invocation&)) {
  return {name, nullptr, fn};
}
template <class G>
CommandEntry sync_command(std::string_view name, G deps, CommandResult (*fn)(const G&, shell::Invocation&)) {
  return {name, [deps = std::move(deps), fn](shell::Invocation& inv) { return fn(deps, inv); }, nullptr};
}
// The group's part is handed to the task by value: the task may outlive the table.
template <class G>
CommandEntry async_command(std::string_view name, G deps, runtime::Task<CommandResult> (*fn)(G, shell::Invocation&)) {
  return {name, nullptr, [deps = std::move(deps), fn](shell::Invocation& inv) { return fn(deps, inv); }};
}

// Names outside this length range are never commands.
inline constexpr std::size_t kMinCommandName = 7;
inline constexpr std::size_t kMaxCommandName = 29;

class CommandTable {
 public:
  explicit CommandTable(const CommandDeps& deps);
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  std::span<const CommandEntry> entries() const { return rows_; }
  // The entry whose name equals `name` byte for byte, or nullptr.
  const CommandEntry* find(std::string_view name) const;
  // True when the call names a command of the table; the command then answers it (possibly later, from a
  // task). False leaves the call to the shell, which answers "Command {} not found".
  bool dispatch(shell::Invocation& inv) const;

 private:
  std::vector<CommandEntry> rows_;
  std::unordered_map<std::string_view, const CommandEntry*> index_;
};

// The shell's invoke handler: hands each call to the table unchanged.
shell::InvokeHandler command_invoke_handler(std::shared_ptr<const CommandTable> table);

}  // namespace kiv::agent
