#pragma once
// What every peer of the program shares before it is built: the ICE server records converted into the stack's
// server list, and the gathering restrictions (UDP over IPv4 only, no container or virtual-machine interfaces,
// no loopback, link-local, unspecified or IPv6 addresses).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "rtc/signaling_records.hpp"

namespace kiv::rtc {

// The stack's server record.
struct RtcIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};
std::vector<RtcIceServer> to_rtc_ice_servers(const std::vector<IceServerConfig>& servers);

// True when candidates may be gathered on the interface of that name.
bool keep_network_interface(std::string_view name);
// True to use the address (IPv4 or IPv6 text) for a candidate. Text that is no address is refused.
bool keep_candidate_ip(std::string_view address);

// The gathering restrictions handed to a peer.
struct SettingEngine {
  bool udp4_only = true;
  std::function<bool(std::string_view)> interface_filter;
  std::function<bool(std::string_view)> address_filter;
};
SettingEngine build_setting_engine();

// The local addresses that pass both filters, one per interface address, in the system's order.
std::vector<std::string> filtered_local_addresses(const SettingEngine& settings);

}  // namespace kiv::rtc
