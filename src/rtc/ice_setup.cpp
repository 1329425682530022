/*
 * Converts configured ICE servers into the stack's records and decides which interfaces and
 * addresses may give candidates. build_setting_engine bundles the two filters with the IPv4-only
 * flag. filtered_local_addresses walks the system's interfaces and applies such a bundle, testing
 * the interface's state and address family first, then its name, then the address.
 */
#include "rtc/ice_setup.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>

namespace kiv::rtc {

std::vector<RtcIceServer> to_rtc_ice_servers(const std::vector<IceServerConfig>& servers) {
  std::vector<RtcIceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    RtcIceServer r;
    // The field may be one string or a list. Other types and list entries that are not strings are
    // skipped, so a record can end up without URLs but still keeps its place in the result.
    if (s.urls.is_string()) {
      r.urls.push_back(s.urls.get<std::string>());
    } else if (s.urls.is_array()) {
      for (const auto& u : s.urls)
        if (u.is_string()) r.urls.push_back(u.get<std::string>());
    }
    r.username = s.username.value_or("");
    r.credential = s.credential.value_or("");
    out.push_back(std::move(r));
  }
  return out;
}

bool keep_network_interface(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 10> kPrefixes = {"docker", "br-",   "veth",  "virbr", "vboxnet",
                                                                 "vmnet",  "lxcbr", "lxdbr", "cni",   "flannel"};
  static constexpr std::array<std::string_view, 5> kInside = {"vethernet", "virtualbox", "vmware", "hyper-v", "wsl"};
  // Prefixes count only at the start of the lowercased name, the second list anywhere in it:
  // "Docker0" fails here, "My VMware Adapter" fails below, and "eth0" passes both.
  for (auto p : kPrefixes)
    if (std::string_view(lower).starts_with(p)) return false;
  for (auto p : kInside)
    if (lower.find(p) != std::string::npos) return false;
  return true;
}

bool keep_candidate_ip(std::string_view address) {
  std::string a(address);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    auto b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    if (b[0] == 127) return false;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  return false;  // IPv6, or no address at all
}

SettingEngine build_setting_engine() {
  SettingEngine s;
  s.udp4_only = true;
  s.interface_filter = keep_network_interface;
  s.address_filter = keep_candidate_ip;
  return s;
}

std::vector<std::string> filtered_local_addresses(const SettingEngine& settings) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr that must not be
    // read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (settings.udp4_only && family != AF_INET) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (!inet_ntop(family, src, buf, sizeof buf)) continue;
    std::string name = i->ifa_name ? i->ifa_name : "";
    if (settings.interface_filter && !settings.interface_filter(name)) continue;
    if (settings.address_filter && !settings.address_filter(buf)) continue;
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kiv::rtc
