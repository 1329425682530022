// The WebRTC records that cross the signaling link and the commands, and the checks that webrtcbin leaves to
// its user (it takes garbage SDP as success and reports nothing about a bad candidate).
#include <arpa/inet.h>

#include <charconv>
#include <sstream>

#include "rtc/peer_connection.hpp"

namespace kiv::rtc {

// The views point at string literals, so they stay valid for the whole program.
std::string_view state_name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New:
      return "New";
    case PeerConnectionState::Connecting:
      return "Connecting";
    case PeerConnectionState::Connected:
      return "Connected";
    case PeerConnectionState::Disconnected:
      return "Disconnected";
    case PeerConnectionState::Failed:
      return "Failed";
    case PeerConnectionState::Closed:
      return "Closed";
    default:
      return "Unspecified";
  }
}

// Lower-case names, unlike those of the peer state above; only the fallback is capitalised. Text
// from the two overloads can't be compared directly.
std::string_view state_name(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::New:
      return "new";
    case IceConnectionState::Checking:
      return "checking";
    case IceConnectionState::Connected:
      return "connected";
    case IceConnectionState::Completed:
      return "completed";
    case IceConnectionState::Disconnected:
      return "disconnected";
    case IceConnectionState::Failed:
      return "failed";
    case IceConnectionState::Closed:
      return "closed";
    default:
      return "Unspecified";
  }
}

std::string_view kind_name(MediaKind k) {
  switch (k) {
    case MediaKind::Audio:
      return "audio";
    case MediaKind::Video:
      return "video";
    default:
      return "unknown";
  }
}

json::OJson to_json(const SessionDescription& d) {
  json::OJson o;
  o["type"] = d.type;
  o["sdp"] = d.sdp;
  return o;
}

// Stops at the first problem, so a bad type is reported even when the sdp is missing as well. The
// SDP text itself isn't examined here; validate_sdp does that.
Result<SessionDescription> read_session_description(const json::Json& v) {
  auto f = json::Fields::of(v, 2, false);
  if (!f) return f.error();
  auto type = f->string(0, "type");
  if (!type) return type.error();
  if (*type != "offer" && *type != "pranswer" && *type != "answer" && *type != "rollback")
    return Error(fmt::format("unknown variant `{}`, expected one of `offer`, `pranswer`, `answer`, `rollback`", *type));
  auto sdp = f->string(1, "sdp");
  if (!sdp) return sdp.error();
  return SessionDescription{std::move(*type), std::move(*sdp)};
}

// All four keys are written every time, with null for a value that is not set, so a reader can't
// mistake an unset index for 0.
json::OJson to_json(const IceCandidateInit& c) {
  json::OJson o;
  o["candidate"] = c.candidate;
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
  // A missing key and an explicit null both leave the index unset; 0 is a real index, the first
  // media section.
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

namespace {

// Runs of spaces count as one separator, so " 1  udp " gives "1" and "udp". The pieces are views
// into the argument, whose text must outlive them.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    // The piece is empty only when trailing spaces were skipped up to the end.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts a number only when it fills the whole text: "80x" stops before the end and fails, as do
// an empty text, a value too large for T, a leading '+', and a '-' when T is unsigned.
template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// One to 32 characters from the ICE alphabet: letters, digits, '+' and '/'.
bool ice_chars(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  return true;
}

// Tries IPv4 and IPv6 first, on a copy because inet_pton needs a terminated string. Anything else
// counts as a host name and is checked by length and characters alone, so "999.1" passes as a
// name, while text with a ':' passes only as a valid IPv6 address.
bool address_ok(std::string_view a) {
  std::string s(a);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1) return true;
  // A host name (mDNS names end in ".local").
  if (s.empty() || s.size() > 253) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

// Checks the eight leading fields by position. In "candidate:1 1 UDP 2130706431 pc.local 5000 typ
// host" they are foundation 1, component 1, transport, priority, address, port, the word typ and
// the type. Whatever follows, such as the related address, is not checked. An empty text fails for
// want of the prefix.
Result<void> validate_candidate_text(std::string_view candidate) {
  std::string_view c = candidate;
  // The text may come as a whole SDP attribute line, so a leading "a=" is accepted.
  if (c.starts_with("a=")) c.remove_prefix(2);
  if (!c.starts_with("candidate:")) return Error("invalid ICE candidate: missing \"candidate:\"");
  c.remove_prefix(10);
  auto t = split_spaces(c);
  // Guards the fixed indexes 0 to 7 used below.
  if (t.size() < 8) return Error("invalid ICE candidate: too few fields");
  unsigned component = 0;
  // 64 bits wide, so that 4294967296, one past the 32-bit limit, is still parsed and then refused
  // by the comparison.
  std::uint64_t priority = 0;
  unsigned port = 0;
  std::string transport(t[2]);
  // Only this copy is lowered, so "UDP" and "udp" both pass; "typ" and the type must match in
  // lower case exactly.
  for (auto& ch : transport) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!ice_chars(t[0])) return Error("invalid ICE candidate: bad foundation");
  if (!parse_number(t[1], component) || component < 1 || component > 256)
    return Error("invalid ICE candidate: bad component");
  if (transport != "udp" && transport != "tcp") return Error("invalid ICE candidate: bad transport");
  if (!parse_number(t[3], priority) || priority > 0xffffffffull) return Error("invalid ICE candidate: bad priority");
  if (!address_ok(t[4])) return Error("invalid ICE candidate: bad address");
  // Port 0 is accepted; only text that isn't a number or a value above 65535 is refused.
  if (!parse_number(t[5], port) || port > 65535) return Error("invalid ICE candidate: bad port");
  if (t[6] != "typ") return Error("invalid ICE candidate: missing \"typ\"");
  if (t[7] != "host" && t[7] != "srflx" && t[7] != "prflx" && t[7] != "relay")
    return Error("invalid ICE candidate: bad type");
  return ok();
}

// Checks the outline only: the form of each line, v=0 at the start, and at least one o, s, t and m
// line. Apart from v=0 the order is not looked at, nor are the values.
Result<void> validate_sdp(std::string_view sdp) {
  if (sdp.empty()) return Error("invalid SDP: empty");
  std::size_t pos = 0;
  // While first stays true no line with content has been seen, so a text of nothing but line
  // breaks ends as missing session lines.
  bool first = true, has_o = false, has_s = false, has_t = false, has_m = false;
  while (pos < sdp.size()) {
    auto nl = sdp.find('\n', pos);
    auto line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline moves the position to the end, which finishes the loop.
    pos = nl == std::string_view::npos ? sdp.size() : nl + 1;
    // Lines may end in CRLF or in a bare LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The length is tested first, so that line[1] is never read from a one-character line.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return Error("invalid SDP: a line is not of the form <letter>=<value>");
    if (first && line != "v=0") return Error("invalid SDP: does not begin with v=0");
    first = false;
    has_o |= line[0] == 'o';
    has_s |= line[0] == 's';
    has_t |= line[0] == 't';
    has_m |= line[0] == 'm';
  }
  if (first || !has_o || !has_s || !has_t) return Error("invalid SDP: missing session lines");
  if (!has_m) return Error("invalid SDP: no media section");
  return ok();
}

std::string CandidateInfo::to_string() const {
  std::string related;
  // A related address without a port is printed with port 0, and without an address the whole part
  // is left out, even if a port is set.
  if (related_address) related = fmt::format(" related {}:{}", *related_address, related_port.value_or(0));
  return fmt::format("{} {} {}:{}{}", protocol, type, address, port, related);
}

std::string CandidatePair::to_string() const {
  return fmt::format("(local) {} <-> (remote) {}", local.to_string(), remote.to_string());
}

}  // namespace kiv::rtc
