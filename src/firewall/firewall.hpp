#pragma once
// Whether the desktop's firewall lets the agent's traffic through.
#include <string_view>

namespace kiv::firewall {

enum class FirewallStatus { blocked, ok, unknown };

// "blocked", "ok" or "unknown".
std::string_view to_text(FirewallStatus s);

// The check; blocking. This platform has no firewall service the agent could ask, so it answers unknown.
FirewallStatus check_firewall();

}  // namespace kiv::firewall
