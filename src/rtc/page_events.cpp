#include "rtc/page_events.hpp"

namespace kiv::rtc {

std::string page_event(std::string_view type, std::string_view key, json::OJson value) {
  json::OJson j;
  j["type"] = type;
  j[std::string(key)] = std::move(value);
  return j.dump(-1, ' ', false, json::OJson::error_handler_t::replace);
}

std::string_view connection_state_text(PeerConnectionState s) {
  using S = PeerConnectionState;
  switch (s) {
    case S::Unspecified:
    case S::New:
      return "new";
    case S::Connecting:
      return "connecting";
    case S::Connected:
      return "connected";
    case S::Disconnected:
      return "disconnected";
    case S::Failed:
      return "failed";
    case S::Closed:
      return "closed";
  }
  return "new";
}

}  // namespace kiv::rtc
