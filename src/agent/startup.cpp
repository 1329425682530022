#include "agent/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <variant>

#include "agent/app_context.hpp"
#include "agent/commands/consent_commands.hpp"
#include "agent/commands/dispatcher.hpp"
#include "agent/commands/small_commands.hpp"
#include "agent/commands/wa_commands.hpp"
#include "agent/state/agent_config.hpp"
#include "app_log/app_log.hpp"
#include "call/call.hpp"
#include "common/env.hpp"
#include "common/os.hpp"
#include "common/thread.hpp"
#include "host_session/channel_handlers.hpp"
#include "host_session/host_session.hpp"
#include "kiv/build_config.hpp"
#include "platform/x11/clipboard.hpp"
#include "platform/x11/display.hpp"
#include "platform/x11/screen_capturer.hpp"
#include "platform/x11/xtest_injector.hpp"
#include "runtime/runtime.hpp"
#include "session_crypto/session_secrets.hpp"
#include "shell/app.hpp"
#include "shell/glib_log.hpp"
#include "shell/single_instance.hpp"
#include "shell/webview_media.hpp"
#include "speedtest/speedtest.hpp"
#include "updater/plugin.hpp"
#include "viewer/viewer.hpp"
#include "whatsapp/wa_host.hpp"
#include "whatsapp/wa_protocol.hpp"

namespace kiv {

namespace agent {

std::string startup_backend_url() { return env::get_non_blank("KIV_BACKEND_URL").value_or(build::kDefaultBackendUrl); }

std::string startup_org_slug() { return env::get_non_blank("KIV_ORG_SLUG").value_or(build::kDefaultOrgSlug); }

std::string fatal_error_text(const std::string& message) {
  return fmt::format(
      "{}\n\nIf this keeps happening, close every Kiv Connect window (also in Task Manager) and start it "
      "again.\n\nLog: {}",
      message, log::log_file_path().string());
}

host_session::DesktopEnvironment desktop_environment() {
  host_session::DesktopEnvironment desktop;
  desktop.open_capturer = platform::x11::open_x11_desktop_capturer;
  desktop.open_injector = platform::x11::open_xtest_input_injector;
  desktop.open_clipboard = platform::x11::open_x11_clipboard;
  desktop.list_monitors = platform::x11::list_session_monitors;
  return desktop;
}

session_control::SessionEventConfig session_event_config(host_session::DesktopEnvironment desktop) {
  session_control::SessionEventConfig events;
  events.host.desktop = std::move(desktop);
  events.host.installers = host_session::host_channel_installers();
  return events;
}

session_control::BackendLoopConfig backend_loop_config(session_control::SessionEventConfig events) {
  session_control::BackendLoopConfig loop;
  loop.handle_event = session_control::session_event_handler(std::move(events));
  // The session is a parameter, so the close's frame owns it until the close is done.
  loop.close_host_session = [](std::shared_ptr<host_session::HostSession> s) -> runtime::Task<void> {
    if (!s) co_return;
    auto close = s->close();
    co_await std::move(close);
  };
  return loop;
}

void setup_app(shell::AppHandle& app, const CommandDeps& deps) {
  whatsapp::wa_autostart(deps.wa_host.shared(), make_wa_app(app, deps.state.shared()));
}

namespace {

// How long the exit waits for a running session to end and for its end to leave on the signaling link.
constexpr std::chrono::milliseconds kExitSessionWait{2000};
// The writer has taken the last frame off the queue; its write of a few bytes to the socket follows at once.
constexpr std::chrono::milliseconds kExitFrameWrite{50};

using ExitLink = std::promise<std::optional<signaling_client::SignalingSender>>;

// Ends what disconnect_session ends; hands over the link the end went out on, or nothing when no session ran.
runtime::Task<void> end_session_for_exit(SharedRuntime state, std::shared_ptr<ExitLink> ended) {
  std::optional<signaling_client::SignalingSender> link;
  bool running = false;
  {
    auto lock = state->lock();
    auto g = co_await std::move(lock);
    running = session_underway(g->session);
    link = g->signaling;
  }
  if (running) {
    auto end = disconnect_session(state);
    co_await std::move(end);
  } else {
    link.reset();
  }
  ended->set_value(std::move(link));
}

// A session running when the program ends is ended as the customer's "End session" ends it, so the backend
// and the technician hear of it instead of seeing only the link drop. Blocks the main thread, within the limit.
void end_session_on_exit(const SharedRuntime& state) {
  const auto deadline = std::chrono::steady_clock::now() + kExitSessionWait;
  auto ended = std::make_shared<ExitLink>();
  auto done = ended->get_future();
  runtime::spawn(end_session_for_exit(state, ended));
  if (done.wait_until(deadline) != std::future_status::ready) {
    log::warn(log::kMain, "The running session did not end within {} ms of the exit", kExitSessionWait.count());
    return;
  }
  auto link = done.get();
  if (!link) return;
  while (link->pending() > 0 && !link->is_closed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(kExitFrameWrite);
  log::info(log::kMain, "The running session was ended at the exit");
}

}  // namespace

void handle_run_event(const CommandDeps& deps, shell::RunEvent event) {
  if (event != shell::RunEvent::exit) return;
  end_session_on_exit(deps.state.shared());
  whatsapp::stop_wa_host_on_exit(*deps.wa_host);
}

void report_fatal_error(const std::string& message) {
  log::error(log::kAppLog, "FATAL: {}", message);
  std::string block = fatal_error_text(message) + "\n";
  std::fwrite(block.data(), 1, block.size(), stderr);
  // Straight out, without static destructors: the backend task may be running on the runtime's workers.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace agent

void run() {
  os::set_up_malloc();
  thread::set_current_name("main");
  // 0. One program per configuration folder, before the log or the configuration is written: a second start
  // brings the running program's window forward and ends.
  auto claim = shell::claim_single_instance(agent::agent_config_path().parent_path());
  if (claim && std::holds_alternative<shell::SecondStart>(*claim)) {
    const bool forwarded = std::get<shell::SecondStart>(*claim) == shell::SecondStart::forwarded;
    std::fputs(forwarded ? "Kiv Connect is already running: its window was brought forward.\n"
                         : "Kiv Connect is already running but did not answer.\n",
               stderr);
    std::fflush(nullptr);
    std::_Exit(forwarded ? 0 : 1);
  }
  // 1. Logging, before anything else is said; GLib's messages (GTK, WebKit, libnice) go to it too.
  log::setup_logging();
  shell::install_glib_log_bridge();
  if (!claim) log::warn(log::kAppLog, "Running without the single-instance lock: {}", claim.error().text());
  // 2-3. The values that seed a new configuration.
  auto url = agent::startup_backend_url();
  auto slug = agent::startup_org_slug();
  // 4. The configuration in use.
  auto config = agent::load_agent_config(url, slug);
  // 5. Displays, as the desktop lists them for each host session too.
  auto desktop = agent::desktop_environment();
  auto monitors = desktop.list_monitors();
  // 6. Shared state.
  auto state = agent::make_agent_runtime(std::move(config), std::move(monitors));
  auto [peer_closed_tx, peer_closed_rx] = runtime::unbounded_channel<std::string>();
  auto reconnect = std::make_shared<runtime::Notify>();
  // 7. The backend task runs beside the rest of start-up from here on.
  session_control::spawn_backend_loop(state, peer_closed_tx, std::move(peer_closed_rx), reconnect,
                                      agent::backend_loop_config(agent::session_event_config(std::move(desktop))));

  // 8. The command table, built from what its commands work on.
  auto speed = std::make_shared<speedtest::SpeedTestState>();
  speed->settings = speedtest::default_settings();
  const agent::CommandDeps deps{
      .state = state,
      .reconnect = reconnect,
      .secrets = std::make_shared<session_crypto::SessionSecrets>(),
      .viewers = std::make_shared<viewer::ViewerRegistry>(),
      .calls = std::make_shared<call::CallRegistry>(),
      .wa_host = std::make_shared<whatsapp::WaHost>(),
      .speedtest = speed,
  };
  // 9. The shell: plug-ins, the command handler, the web-view hooks and the setup hook.
  shell::Builder builder;
  // The signed self-updater plug-in, then the process plug-in.
  builder.plugin(updater::updater_plugin({.program = updater::running_program()}));
  builder.plugin(shell::process_plugin());
  builder.invoke_handler(agent::command_invoke_handler(std::make_shared<const agent::CommandTable>(deps)));
  builder.on_webview_created(shell::configure_webview_media);
  builder.on_permission(shell::on_media_permission);
  // Links the user follows to other origins open in the browser, never inside the application's windows.
  builder.on_external_link([](const std::string& uri) {
    if (auto r = agent::open_external(uri); !r) log::warn(log::kMain, "not opening {}: {}", uri, r.error().text());
  });
  builder.setup([deps](shell::AppHandle& app) { agent::setup_app(app, deps); });

  // The context is built on a thread of its own with an 8 MiB stack.
  std::optional<shell::AppContext> context;
  std::string context_error;
  auto started = thread::run_with_stack("kiv-context", 8 * 1024 * 1024, [&] {
    try {
      context = agent::build_app_context();
    } catch (const std::exception& e) {
      context_error = e.what();
    }
  });
  if (!started) {
    log::error(log::kAppLog, "PANIC in thread 'main': unable to create thread with 8MiB stack: {}",
               started.error().text());
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().text().c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", context_error.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }

  auto app = builder.build(std::move(*context));
  if (!app) agent::report_fatal_error(fmt::format("Kiv Connect could not start: {}", app.error().text()));
  if (claim) app->handle().serve_second_starts(std::get<shell::InstanceLock>(*claim).listen_fd, "main");

  // 10. The event loop; on the exit event the messaging host is shut down (at most about 4 s).
  int status = app->run([&deps](shell::AppHandle&, shell::RunEvent event) { agent::handle_run_event(deps, event); });
  // At once, as after a failed start: the runtime's workers still run and are not joined.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kiv
