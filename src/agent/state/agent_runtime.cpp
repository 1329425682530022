#include "agent/state/agent_runtime.hpp"

namespace kiv::agent {

SharedRuntime make_agent_runtime(PersistedAgentConfig config, std::vector<capture::MonitorInfo> monitors) {
  AgentRuntime rt;
  rt.config = std::move(config);
  rt.monitors = std::move(monitors);
  return std::make_shared<runtime::Locked<AgentRuntime>>(std::move(rt));
}

runtime::Task<std::shared_ptr<host_session::HostSession>> current_host_session(SharedRuntime state) {
  auto lock = state->lock();
  auto g = co_await std::move(lock);
  co_return running_host(g->session);
}

std::string_view connection_state_text(const AgentRuntime& rt) {
  std::string_view link = rt.signaling                            ? connection_state::kOnline
                          : rt.without_link == NoLink::connecting ? connection_state::kConnecting
                                                                  : connection_state::kOffline;
  return session_state_text(rt.session, link);
}

}  // namespace kiv::agent
