#pragma once
// What the viewer and the call tell their page about their peer: one event text and the connection state as the
// page's RTCPeerConnection would name it.
#include <string>
#include <string_view>

#include "common/strict_json.hpp"
#include "rtc/peer_connection.hpp"

namespace kiv::rtc {

// {"type": type, key: value}; text that is not UTF-8 is replaced, never refused.
std::string page_event(std::string_view type, std::string_view key, json::OJson value);

// The browser's connectionState text: "new" (also for the unset value), "connecting", "connected",
// "disconnected", "failed", "closed".
std::string_view connection_state_text(PeerConnectionState s);

}  // namespace kiv::rtc
