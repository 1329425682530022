// The payload readers of the backend's session events, each given the same JSON value: read or refused without
// fault; the "session:approved" reader never fails; what the signaling readers accept the peer's writers
// write back as the same.
#include "common/strict_json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "rtc/peer_connection.hpp"
#include "session_control/session_events.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json::parse(fuzz::bytes(data, size), json::Duplicates::keep_last);
  if (!parsed) return 0;
  const auto& v = parsed.value();
  (void)session_control::read_connection_request(v);
  (void)session_control::read_requested_permissions(v);
  auto approved = session_control::read_approved_data(v);
  for (const auto& s : approved.ice_servers) (void)rtc::to_json(s);
  if (auto d = session_control::read_signaling_description(v)) {
    auto back = json::parse(json::dump(rtc::to_json(d.value())));
    FUZZ_CHECK(back.ok());
    auto d2 = rtc::read_session_description(back.value());
    FUZZ_CHECK(d2.ok() && d2.value().type == d.value().type && d2.value().sdp == d.value().sdp);
  }
  if (auto c = session_control::read_signaling_candidate(v)) {
    auto back = json::parse(json::dump(rtc::to_json(c.value())));
    FUZZ_CHECK(back.ok());
    auto c2 = rtc::read_ice_candidate_init(back.value());
    FUZZ_CHECK(c2.ok() && c2.value().candidate == c.value().candidate && c2.value().sdp_mid == c.value().sdp_mid &&
               c2.value().sdp_mline_index == c.value().sdp_mline_index &&
               c2.value().username_fragment == c.value().username_fragment);
  }
  return 0;
}
