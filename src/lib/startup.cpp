#include "lib/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "app_log/app_log.hpp"
#include "common/env.hpp"
#include "common/thread.hpp"
#include "kiv/build_config.hpp"
#include "lib/agent_config.hpp"
#include "lib/monitors.hpp"
#include "runtime/runtime.hpp"

namespace kiv {

namespace lib {

std::string startup_backend_url() { return env::get_non_blank("KIV_BACKEND_URL").value_or(build::kDefaultBackendUrl); }

std::string startup_org_slug() { return env::get_non_blank("KIV_ORG_SLUG").value_or(build::kDefaultOrgSlug); }

}  // namespace lib

void run() {
  thread::set_current_name("main");
  // 1. Logging, before anything else is said.
  log::setup_logging();
  // 2-3. The values that seed a new configuration.
  auto url = lib::startup_backend_url();
  auto slug = lib::startup_org_slug();
  // 4. The configuration in use.
  auto config = lib::load_agent_config(url, slug);
  // 5. Displays.
  auto monitors = lib::list_monitors();
  // 6. Shared state.
  auto state = lib::make_agent_runtime(std::move(config), std::move(monitors));
  auto [peer_closed_tx, peer_closed_rx] = runtime::unbounded_channel<std::string>();
  auto reconnect = std::make_shared<runtime::Notify>();
  runtime::Runtime::instance();
  // The window shell takes over from here once it is built.
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace kiv
