/*
 * Builds the agent's shared state record and lets coroutines read its host session under the
 * record's mutex.
 */
#include "agent/state/agent_runtime.hpp"

namespace kiv::agent {

SharedRuntime make_agent_runtime(PersistedAgentConfig config, std::vector<capture::MonitorInfo> monitors) {
  AgentRuntime rt;
  rt.config = std::move(config);
  rt.connection_state = connection_state::kConnecting;
  rt.monitors = std::move(monitors);
  return std::make_shared<runtime::Locked<AgentRuntime>>(std::move(rt));
}

runtime::Task<std::shared_ptr<host_session::HostSession>> current_host_session(SharedRuntime state) {
  auto lock = state->lock();
  // The guard lives until co_return has copied the shared_ptr, so the caller can use the session
  // without holding the lock.
  auto g = co_await std::move(lock);
  co_return g->host_session;
}

}  // namespace kiv::agent
