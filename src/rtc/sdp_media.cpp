/*
 * Converts session descriptions between the layer's text records and GStreamer's objects, and
 * reads payload types and mids out of parsed media sections. On the way in, to_gst_description
 * settles the type, runs validate_sdp, parses the text and hands the message over to the new
 * description; description_from goes the other way, from a promise's reply to text. The H.264 caps
 * are derived separately, from the fmtp text alone. The functions share no state, and ownership
 * moves through the gst handle types.
 */
#include "rtc/sdp_media.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

namespace kiv::rtc {

gst::SdpMessagePtr parse_sdp(const std::string& text) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK) {
    // A failed parse can still leave an allocated message in `msg`; this handle takes it so that
    // it is freed.
    gst::SdpMessagePtr drop(msg);
    return nullptr;
  }
  return gst::SdpMessagePtr(msg);
}

// Goes through the section's payload types in their listed order and collects the rtpmap and fmtp
// of each. For codecs other than H.264 the first match is returned at once.
int payload_type_for(const GstSDPMedia* media, const TrackSpec& spec) {
  std::string want = spec.mime_type.substr(spec.mime_type.find('/') + 1);
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int fallback = -1;
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    int pt = std::atoi(gst_sdp_media_get_format(media, i));
    std::string rtpmap, fmtp;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (!attr->key || !attr->value) continue;
      std::string_view key(attr->key), value(attr->value);
      auto sp = value.find(' ');
      // Only values of the form "<payload type> <rest>" are of use here, so attributes without a
      // space are skipped.
      if (sp == std::string_view::npos) continue;
      if (std::atoi(std::string(value.substr(0, sp)).c_str()) != pt) continue;
      if (key == "rtpmap") rtpmap = std::string(value.substr(sp + 1));
      if (key == "fmtp") fmtp = std::string(value.substr(sp + 1));
    }
    for (auto& c : rtpmap) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The slash makes the whole codec name match, so that "vp8" does not accept a longer name
    // beginning with it. Both sides are in lower case by now.
    if (rtpmap.rfind(want + "/", 0) != 0) continue;
    if (want == "h264") {
      if (fmtp.find("packetization-mode=1") == std::string::npos) continue;
      // The first payload type with packetization mode 1 is remembered while the search goes on
      // for the track's profile. If the track wants 42e01f and the section lists 96 with 42001f
      // and 97 with 42e01f, both in mode 1, then 96 becomes the fallback and 97 is returned.
      if (fallback < 0) fallback = pt;
      auto want_profile = spec.fmtp.find("profile-level-id=");
      if (want_profile != std::string::npos) {
        auto prof = spec.fmtp.substr(want_profile + 17, 6);
        if (fmtp.find("profile-level-id=" + prof) != std::string::npos) return pt;
      }
      continue;
    }
    return pt;
  }
  return fallback;
}

std::map<int, std::string> section_mids(const GstSDPMessage* sdp) {
  std::map<int, std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    // The mid is copied, so the map stays valid after the message is freed.
    if (mid) mids[static_cast<int>(i)] = mid;
  }
  return mids;
}

gst::CapsPtr h264_source_caps(const std::string& fmtp) {
  std::string plid = fmtp_value(fmtp, "profile-level-id");
  if (plid.size() != 6) plid = "42e01f";
  // The six hex digits are three bytes. 42e01f gives profile 0x42 = 66, constraints 0xe0 and level
  // 0x1f = 31; bit 0x40 is set, so the caps say constrained-baseline. A profile number not listed
  // below keeps that default.
  unsigned long v = std::strtoul(plid.c_str(), nullptr, 16);
  unsigned profile_idc = (v >> 16) & 0xff, constraints = (v >> 8) & 0xff, level_idc = v & 0xff;
  const char* profile = "constrained-baseline";
  if (profile_idc == 66)
    profile = (constraints & 0x40) ? "constrained-baseline" : "baseline";
  else if (profile_idc == 77)
    profile = "main";
  else if (profile_idc == 100)
    profile = "high";
  // The level number is ten times the level: 31 becomes "3.1" and 40 becomes "4", without ".0".
  // The value 9 stands for "1b".
  std::string level = level_idc == 9 ? "1b"
                                     : (level_idc % 10 == 0 ? std::to_string(level_idc / 10)
                                                            : fmt::format("{}.{}", level_idc / 10, level_idc % 10));
  return gst::CapsPtr(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                          G_TYPE_STRING, "au", "profile", G_TYPE_STRING, profile, "level",
                                          G_TYPE_STRING, level.c_str(), nullptr));
}

Result<SessionDescription> description_from(const GstStructure* reply, const char* field, const char* type) {
  GstWebRTCSessionDescription* raw = nullptr;
  if (!reply || !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr) || !raw)
    return Error(fmt::format("the WebRTC stack returned no {}", field));
  // gst_structure_get gives the caller its own copy of a boxed value, so the handle must free it.
  gst::DescriptionPtr d(raw);
  gst::CharPtr text(gst_sdp_message_as_text(d->sdp));
  return SessionDescription{type, text ? text.get() : ""};
}

Result<gst::DescriptionPtr> to_gst_description(const SessionDescription& desc) {
  GstWebRTCSDPType type;
  if (desc.type == "offer")
    type = GST_WEBRTC_SDP_TYPE_OFFER;
  else if (desc.type == "answer")
    type = GST_WEBRTC_SDP_TYPE_ANSWER;
  else if (desc.type == "pranswer")
    type = GST_WEBRTC_SDP_TYPE_PRANSWER;
  else if (desc.type == "rollback")
    return Error("rollback is not supported by this WebRTC stack");
  else
    return Error(fmt::format("unknown description type {}", desc.type));
  // This must come before parsing, because the parser by itself takes malformed text as success.
  if (auto v = validate_sdp(desc.sdp); !v) return v.error();
  auto msg = parse_sdp(desc.sdp);
  if (!msg) return Error("invalid SDP: it could not be parsed");
  // The description takes the message.
  return gst::DescriptionPtr(gst_webrtc_session_description_new(type, msg.release()));
}

}  // namespace kiv::rtc
