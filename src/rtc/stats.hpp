#pragma once
// What a peer reports about itself: the ends of its ICE candidate pair and the entries of its statistics report.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/strict_json.hpp"

namespace kiv::rtc {

// One end of an ICE candidate pair as the stack reports it.
struct CandidateInfo {
  std::string protocol;  // "udp", "tcp"
  std::string type;      // "host", "srflx", "prflx", "relay"
  std::string address;
  std::uint16_t port = 0;
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
  // "udp host 10.0.0.1:5000" with " related 10.0.0.1:5000" when there is a related address.
  std::string to_string() const;
};
struct CandidatePair {
  CandidateInfo local;
  CandidateInfo remote;
  // "(local) ... <-> (remote) ..."
  std::string to_string() const;
};

// One entry of the statistics report: its id, its type text ("candidate-pair", "inbound-rtp", ...) and its
// fields as JSON.
struct StatsEntry {
  std::string id;
  std::string type;
  json::Json fields;
};
using StatsReport = std::vector<StatsEntry>;

}  // namespace kiv::rtc
