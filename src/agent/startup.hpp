#pragma once
// Start-up: the one place where the agent's objects are built and wired together. Each module gets the handles
// and settings it needs as values from here.
#include <string>

#include "agent/commands/dispatcher.hpp"
#include "agent/state/agent_runtime.hpp"
#include "host_session/desktop_environment.hpp"
#include "session_control/backend_loop.hpp"
#include "session_control/session_events.hpp"
#include "shell/app.hpp"

namespace kiv {

// The agent's main routine: start-up in its fixed order on the main thread. Does not return.
[[noreturn]] void run();

namespace agent {

// The backend URL from KIV_BACKEND_URL (present, UTF-8, not blank; used untrimmed), else the built-in default.
std::string startup_backend_url();
// The organisation slug from KIV_ORG_SLUG by the same rule, else the built-in slug.
std::string startup_org_slug();

// This desktop as host sessions share it: the X11 capturer, XTEST injector, clipboard and display listing.
host_session::DesktopEnvironment desktop_environment();
// The session-event settings start-up hands the handler: the system's watchdog, host sessions of `desktop` with
// this program's channel handlers.
session_control::SessionEventConfig session_event_config(host_session::DesktopEnvironment desktop);
// The backend loop's settings as start-up builds them: the system's link timings, the handler of `events` and the
// host session's close.
session_control::BackendLoopConfig backend_loop_config(session_control::SessionEventConfig events);

// The shell's set-up hook: the messaging bridge's autostart. It always succeeds.
void setup_app(shell::AppHandle& app, const CommandDeps& deps);
// The shell's run-event callback: on the exit event a running session is ended and the messaging host is shut
// down; other events are ignored.
void handle_run_event(const CommandDeps& deps, shell::RunEvent event);

// The block written to standard error when the start fails.
std::string fatal_error_text(const std::string& message);
// Logs "FATAL: {}", writes the block to standard error and exits with status 1.
[[noreturn]] void report_fatal_error(const std::string& message);

}  // namespace agent
}  // namespace kiv
