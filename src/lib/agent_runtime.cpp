/*
 * Builds the agent's shared state from its configuration and monitor list, starting as connecting,
 * behind one lock.
 */
#include "lib/agent_runtime.hpp"

namespace kiv::lib {

SharedRuntime make_agent_runtime(PersistedAgentConfig config, std::vector<capture::MonitorInfo> monitors) {
  AgentRuntime rt;
  rt.config = std::move(config);
  rt.connection_state = connection_state::kConnecting;
  rt.monitors = std::move(monitors);
  return std::make_shared<runtime::Locked<AgentRuntime>>(std::move(rt));
}

}  // namespace kiv::lib
