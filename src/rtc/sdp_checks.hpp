#pragma once
// SDP and ICE candidate texts: the checks that webrtcbin leaves to its user, the readers of the few attributes
// the layer needs, and the edits it makes to its own descriptions (the media stream and track ids, the DTLS
// role of a later answer).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kiv::rtc {

// Checks the "candidate:..." attribute text (foundation, component, transport, priority, address, port, typ).
Result<void> validate_candidate_text(std::string_view candidate);
// Checks that the text is an SDP session description with at least one media section.
Result<void> validate_sdp(std::string_view sdp);

// The value of `key` in an fmtp text such as "packetization-mode=1;profile-level-id=42001f", or "".
std::string fmtp_value(std::string_view fmtp, std::string_view key);

// The candidate's "address:port" and its related address and port (raddr/rport), when it names one.
struct RelatedAddress {
  std::string key;  // "address:port" of the candidate itself
  std::string address;
  std::uint16_t port = 0;
};
std::optional<RelatedAddress> candidate_related_address(std::string_view candidate);

// The ids a local track is announced with (a=msid:<stream> <track>), found by its SSRC.
struct TrackIds {
  std::uint32_t ssrc = 0;
  std::string stream_id;
  std::string track_id;
};
// The description with each track's media section (the one holding its SSRC) announcing its ids: one a=msid line,
// and the ids in every a=ssrc msid line of the section, in place of the ids the stack made up. Sections of other SSRCs and empty ids are left as they are.
std::string with_track_ids(std::string_view sdp, const std::vector<TrackIds>& tracks);

// The value of the first a=setup line ("actpass", "active", "passive"), or "".
std::string dtls_setup_of(std::string_view sdp);
// Our DTLS role once an answer is applied: the answer's own setup when it is ours, the other one when it is the
// far end's. "" when the answer names no role.
std::string dtls_role_after_answer(std::string_view answer_setup, bool answer_is_ours);
// The description with every a=setup line saying `role`.
std::string with_dtls_setup(std::string_view sdp, std::string_view role);

}  // namespace kiv::rtc
