#pragma once
// A command table's dependencies for tests: fresh objects, with the agent's runtime given or a blank one. A test
// replaces the members it looks at before building the table.
#include <memory>

#include "agent/commands/dispatcher.hpp"

namespace kiv::test {

inline agent::CommandDeps command_deps(agent::SharedRuntime state = agent::make_agent_runtime({}, {})) {
  auto speed = std::make_shared<speedtest::SpeedTestState>();
  speed->settings = speedtest::default_settings();
  return agent::CommandDeps{
      .state = std::move(state),
      .reconnect = std::make_shared<runtime::Notify>(),
      .secrets = std::make_shared<session_crypto::SessionSecrets>(),
      .viewers = std::make_shared<viewer::ViewerRegistry>(),
      .calls = std::make_shared<call::CallRegistry>(),
      .wa_host = std::make_shared<whatsapp::WaHost>(),
      .speedtest = std::move(speed),
  };
}

}  // namespace kiv::test
