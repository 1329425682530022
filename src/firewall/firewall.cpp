/*
 * Turns a firewall status into its text and answers the check with a constant, without asking the
 * system anything.
 */
#include "firewall/firewall.hpp"

namespace kiv::firewall {

std::string_view to_text(FirewallStatus s) {
  switch (s) {
    case FirewallStatus::blocked:
      return "blocked";
    case FirewallStatus::ok:
      return "ok";
    case FirewallStatus::unknown:
      break;
  }
  return "unknown";
}

FirewallStatus check_firewall() { return FirewallStatus::unknown; }

}  // namespace kiv::firewall
