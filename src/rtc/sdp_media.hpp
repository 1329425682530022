#pragma once
// Session descriptions between the layer's records and GStreamer's: parsing, the media sections' payload types
// and mids, and the caps a sample track's source announces.
#include <map>
#include <string>

#include "rtc/gst_handles.hpp"
#include "rtc/peer_connection.hpp"

namespace kiv::rtc {

// The parsed SDP text, or null when GStreamer cannot parse it.
gst::SdpMessagePtr parse_sdp(const std::string& text);

// The payload type that a media section offers for the track's codec (for H.264: packetization mode 1, the
// track's profile preferred), or -1.
int payload_type_for(const GstSDPMedia* media, const TrackSpec& spec);

// m-line index -> mid, for the sections that name one.
std::map<int, std::string> section_mids(const GstSDPMessage* sdp);

// Byte-stream access units (avc caps break the payloader), with the profile and level that the negotiated
// profile-level-id names: the payloader refuses a stream whose caps lack them.
gst::CapsPtr h264_source_caps(const std::string& fmtp);

// The description in a promise's reply (field "offer" or "answer") as the layer's record of `type`.
Result<SessionDescription> description_from(const GstStructure* reply, const char* field, const char* type);
// The layer's record as GStreamer's, after the checks webrtcbin leaves out.
Result<gst::DescriptionPtr> to_gst_description(const SessionDescription& desc);

}  // namespace kiv::rtc
