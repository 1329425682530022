#pragma once
// The WebRTC records that cross the signaling link, the commands and the UI, with their JSON readers and
// writers: session descriptions, ICE candidates and ICE server configurations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/strict_json.hpp"

namespace kiv::rtc {

// RTCSessionDescription: type ("offer", "pranswer", "answer", "rollback") and SDP text.
struct SessionDescription {
  std::string type;
  std::string sdp;
};
json::OJson to_json(const SessionDescription& d);
Result<SessionDescription> read_session_description(const json::Json& v);

// RTCIceCandidateInit.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};
// All four keys in order, an absent value as null.
json::OJson to_json(const IceCandidateInit& c);
Result<IceCandidateInit> read_ice_candidate_init(const json::Json& v);

// One STUN or TURN server: "urls" held as received (a text or a list of texts is what is used).
struct IceServerConfig {
  json::Json urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// A JSON list of servers; each an object (any key order, unknown keys ignored, "urls" required) or a list of
// exactly three values (urls, username, credential). Anything else fails the whole list.
Result<std::vector<IceServerConfig>> read_ice_server_config(const json::Json& value);
// The same from a JSON text, where a key given twice also fails the list.
Result<std::vector<IceServerConfig>> read_ice_server_config_text(std::string_view text);
json::OJson to_json(const IceServerConfig& server);

}  // namespace kiv::rtc
