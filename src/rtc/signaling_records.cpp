/*
 * Converts session descriptions, ICE candidates and ICE server lists to and from JSON. Each reader
 * opens the value through json::Fields, takes its fields one after another and returns the first
 * error, so a caller gets either a complete record or none. A server list given as text is parsed
 * first and then goes through the same reader as a parsed value.
 */
#include "rtc/signaling_records.hpp"

namespace kiv::rtc {

json::OJson to_json(const SessionDescription& d) {
  json::OJson o;
  o["type"] = d.type;
  o["sdp"] = d.sdp;
  return o;
}

Result<SessionDescription> read_session_description(const json::Json& v) {
  auto f = json::Fields::of(v, 2, false);
  if (!f) return f.error();
  auto type = f->string(0, "type");
  if (!type) return type.error();
  // The type is checked before "sdp" is read, so an unknown type is the error reported even when
  // the SDP is missing too.
  if (*type != "offer" && *type != "pranswer" && *type != "answer" && *type != "rollback")
    return Error(fmt::format("unknown variant `{}`, expected one of `offer`, `pranswer`, `answer`, `rollback`", *type));
  auto sdp = f->string(1, "sdp");
  if (!sdp) return sdp.error();
  return SessionDescription{std::move(*type), std::move(*sdp)};
}

json::OJson to_json(const IceCandidateInit& c) {
  json::OJson o;
  o["candidate"] = c.candidate;
  // Both arms are built as OJson because the conditional needs one common type. An absent value is
  // written as null, so its key stays in the object.
  o["sdpMid"] = c.sdp_mid ? json::OJson(*c.sdp_mid) : json::OJson(nullptr);
  o["sdpMLineIndex"] = c.sdp_mline_index ? json::OJson(*c.sdp_mline_index) : json::OJson(nullptr);
  o["usernameFragment"] = c.username_fragment ? json::OJson(*c.username_fragment) : json::OJson(nullptr);
  return o;
}

Result<IceCandidateInit> read_ice_candidate_init(const json::Json& v) {
  auto f = json::Fields::of(v, 4, false);
  if (!f) return f.error();
  IceCandidateInit c;
  auto cand = f->string(0, "candidate");
  if (!cand) return cand.error();
  c.candidate = std::move(*cand);
  auto mid = f->opt_string(1, "sdpMid");
  if (!mid) return mid.error();
  c.sdp_mid = std::move(*mid);
  // A missing index and an explicit null both leave the field empty. Any other value must convert
  // to 16 bits, or the whole candidate fails.
  if (const auto* idx = f->get(2, "sdpMLineIndex"); idx && !idx->is_null()) {
    auto n = json::to_uint<std::uint16_t>(*idx, "u16");
    if (!n) return n.error();
    c.sdp_mline_index = *n;
  }
  auto uf = f->opt_string(3, "usernameFragment");
  if (!uf) return uf.error();
  c.username_fragment = std::move(*uf);
  return c;
}

Result<std::vector<IceServerConfig>> read_ice_server_config(const json::Json& value) {
  if (!value.is_array()) return json::invalid_type(value, "a sequence");
  std::vector<IceServerConfig> out;
  out.reserve(value.size());
  // One bad entry fails the list, and the servers already read are discarded with it.
  for (const auto& item : value) {
    auto f = json::Fields::of(item, 3);
    if (!f) return f.error();
    auto urls = f->required(0, "urls");
    if (!urls) return urls.error();
    auto user = f->opt_string(1, "username");
    if (!user) return user.error();
    auto cred = f->opt_string(2, "credential");
    if (!cred) return cred.error();
    // "urls" is stored as it came, with no check here on whether it is a text or a list; users of
    // the record must handle both.
    out.push_back({**urls, std::move(*user), std::move(*cred)});
  }
  return out;
}

Result<std::vector<IceServerConfig>> read_ice_server_config_text(std::string_view text) {
  // Repeated keys have to be caught while parsing, since read_ice_server_config sees only the
  // finished value.
  auto v = json::parse(text, json::Duplicates::reject);
  if (!v) return v.error();
  return read_ice_server_config(*v);
}

json::OJson to_json(const IceServerConfig& s) {
  json::OJson o;
  // Going through text turns the Json value into the separate OJson type, whatever its shape.
  o["urls"] = json::OJson::parse(s.urls.dump());
  o["username"] = s.username ? json::OJson(*s.username) : json::OJson(nullptr);
  o["credential"] = s.credential ? json::OJson(*s.credential) : json::OJson(nullptr);
  return o;
}

}  // namespace kiv::rtc
