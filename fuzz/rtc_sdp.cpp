// The checks on what the viewer sends for the peer connection: SDP text, candidate lines, candidate addresses
// and the ICE server list, each given the input without fault.
#include "fuzz/fuzz_check.hpp"
#include "rtc/ice_setup.hpp"
#include "rtc/peer_connection.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::bytes(data, size);
  (void)rtc::validate_sdp(in);
  (void)rtc::validate_candidate_text(in);
  (void)rtc::keep_candidate_ip(in);
  (void)rtc::keep_network_interface(in);
  if (auto servers = rtc::read_ice_server_config_text(in)) {
    for (const auto& s : servers.value()) (void)rtc::to_json(s);
    (void)rtc::to_rtc_ice_servers(servers.value());
  }
  return 0;
}
