// The checks that webrtcbin leaves to its user (it takes garbage SDP as success and reports nothing about a bad
// candidate), and the small text readers of SDP attributes.
#include "rtc/sdp_checks.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace kiv::rtc {

namespace {

// Runs of spaces count as one separator, so no field is ever empty. The fields are views into s
// and last only as long as its text.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text has to be the number: "12x", " 12", an empty text and a value too large for T all
// fail. With the unsigned types used here a minus sign fails as well.
template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Letters, digits, "+" and "/" are the characters ICE allows in a foundation, which is 1 to 32 of
// them long. The cast keeps isalnum defined for bytes above 127.
bool ice_chars(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  return true;
}

bool address_ok(std::string_view a) {
  // inet_pton reads up to a terminating zero, which a view does not promise, hence the copy.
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

// Checks run in a fixed order and the first failure is the one reported. Only the eight leading
// fields are looked at; extensions behind the type, such as raddr and rport, pass unread.
Result<void> validate_candidate_text(std::string_view candidate) {
  std::string_view c = candidate;
  if (c.starts_with("a=")) c.remove_prefix(2);
  if (!c.starts_with("candidate:")) return Error("invalid ICE candidate: missing \"candidate:\"");
  c.remove_prefix(10);
  auto t = split_spaces(c);
  if (t.size() < 8) return Error("invalid ICE candidate: too few fields");
  unsigned component = 0;
  std::uint64_t priority = 0;
  unsigned port = 0;
  std::string transport(t[2]);
  // The transport is compared without regard to case, so "UDP" and "udp" both pass; "typ" and the
  // type names have to be lower case.
  for (auto& ch : transport) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!ice_chars(t[0])) return Error("invalid ICE candidate: bad foundation");
  if (!parse_number(t[1], component) || component < 1 || component > 256)
    return Error("invalid ICE candidate: bad component");
  if (transport != "udp" && transport != "tcp") return Error("invalid ICE candidate: bad transport");
  if (!parse_number(t[3], priority) || priority > 0xffffffffull) return Error("invalid ICE candidate: bad priority");
  if (!address_ok(t[4])) return Error("invalid ICE candidate: bad address");
  if (!parse_number(t[5], port) || port > 65535) return Error("invalid ICE candidate: bad port");
  if (t[6] != "typ") return Error("invalid ICE candidate: missing \"typ\"");
  if (t[7] != "host" && t[7] != "srflx" && t[7] != "prflx" && t[7] != "relay")
    return Error("invalid ICE candidate: bad type");
  return ok();
}

// A check of form: which lines are there and how they begin, not what their values mean. Apart
// from v=0 coming first, the order of the lines is not checked.
Result<void> validate_sdp(std::string_view sdp) {
  if (sdp.empty()) return Error("invalid SDP: empty");
  std::size_t pos = 0;
  bool first = true, has_o = false, has_s = false, has_t = false, has_m = false;
  while (pos < sdp.size()) {
    auto nl = sdp.find('\n', pos);
    auto line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? sdp.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The value may be empty, so "s=" passes, while "S=x" and "a" do not.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return Error("invalid SDP: a line is not of the form <letter>=<value>");
    if (first && line != "v=0") return Error("invalid SDP: does not begin with v=0");
    first = false;
    has_o |= line[0] == 'o';
    has_s |= line[0] == 's';
    has_t |= line[0] == 't';
    has_m |= line[0] == 'm';
  }
  // first is still true here when the text held nothing but blank lines.
  if (first || !has_o || !has_s || !has_t) return Error("invalid SDP: missing session lines");
  if (!has_m) return Error("invalid SDP: no media section");
  return ok();
}

// The first part whose name equals key exactly wins, and a part without "=" is passed over. The
// split is at the first "=", so a value may hold more of them: "k=Zg==" gives "Zg==" for "k". A
// key with an empty value and a missing key both give "".
std::string fmtp_value(std::string_view fmtp, std::string_view key) {
  std::size_t pos = 0;
  while (pos < fmtp.size()) {
    auto end = fmtp.find(';', pos);
    auto part = fmtp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return {};
}

// Does not validate: a text with fewer than eight fields gives nullopt. The "candidate:" prefix
// stays attached to the foundation in t[0], so address and port are t[4] and t[5] with or without
// it.
std::optional<RelatedAddress> candidate_related_address(std::string_view candidate) {
  auto t = split_spaces(candidate);
  if (t.size() < 8) return std::nullopt;
  std::optional<RelatedAddress> out;
  std::uint16_t port = 0;
  // Behind the type come pairs of name and value, hence the step of two; a last name without a
  // value is ignored.
  for (std::size_t i = 8; i + 1 < t.size(); i += 2) {
    if (t[i] == "raddr") {
      out = RelatedAddress{fmt::format("{}:{}", t[4], t[5]), std::string(t[i + 1]), 0};
    } else if (t[i] == "rport") {
      unsigned p = 0;
      if (parse_number(t[i + 1], p) && p <= 65535) port = static_cast<std::uint16_t>(p);
    }
  }
  // The port is kept apart until here because rport may stand before raddr. An rport alone still
  // gives nullopt, and a missing or unreadable one leaves port 0.
  if (out) out->port = port;
  return out;
}

namespace {

// "a=ssrc:<n> ..." -> n.
std::optional<std::uint32_t> ssrc_of(std::string_view line) {
  if (!line.starts_with("a=ssrc:")) return std::nullopt;
  line.remove_prefix(7);
  std::uint32_t n = 0;
  // Without a space, find returns npos and substr takes the whole rest, so a bare "a=ssrc:7" is
  // read too.
  if (!parse_number(line.substr(0, line.find(' ')), n)) return std::nullopt;
  return n;
}

}  // namespace

// Works in two passes: the text is cut into lines and sections, then each section is copied out,
// rewritten only if one of its SSRCs belongs to a track with both ids set. The lines are views
// into sdp, so sdp must outlive the call's work.
std::string with_track_ids(std::string_view sdp, const std::vector<TrackIds>& tracks) {
  // Lines without their ends; the ending of the first line is kept for all.
  std::vector<std::string_view> lines;
  std::string_view eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  for (std::size_t pos = 0; pos < sdp.size();) {
    auto nl = sdp.find('\n', pos);
    auto line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? sdp.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  // Sections: [begin, end) line ranges, the session part first.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("m=")) starts.push_back(i);
  // The closing entry gives the last section its end. With 12 lines and "m=" at 5 and 9, starts is
  // {0, 5, 9, 12}, which makes the ranges [0,5), [5,9) and [9,12).
  starts.push_back(lines.size());

  std::string out;
  out.reserve(sdp.size() + 128);
  auto emit = [&](std::string_view l) {
    out += l;
    out += eol;
  };
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    const std::size_t begin = starts[s], end = starts[s + 1];
    const TrackIds* ids = nullptr;
    // Section 0 is the session part, which belongs to no track and is copied as it is.
    if (s > 0) {
      for (std::size_t i = begin; i < end && !ids; ++i)
        if (auto n = ssrc_of(lines[i]))
          for (const auto& t : tracks)
            if (t.ssrc == *n && !t.stream_id.empty() && !t.track_id.empty()) ids = &t;
    }
    bool msid_written = false;
    for (std::size_t i = begin; i < end; ++i) {
      std::string_view l = lines[i];
      if (i + 1 == lines.size() && l.empty()) continue;  // the text's own last line end
      if (!ids) {
        emit(l);
        continue;
      }
      // The old line is dropped wherever it stands; the new one goes in just before the section's
      // first a=ssrc line, once.
      if (l.starts_with("a=msid:")) continue;
      auto n = ssrc_of(l);
      if (n && !msid_written) {
        emit(fmt::format("a=msid:{} {}", ids->stream_id, ids->track_id));
        msid_written = true;
      }
      // Every SSRC of the section (the retransmission one too) belongs to the track.
      if (n && l.find(" msid:") != std::string_view::npos) {
        emit(fmt::format("a=ssrc:{} msid:{} {}", *n, ids->stream_id, ids->track_id));
        continue;
      }
      // Other a=ssrc lines, such as those with a cname, are kept unchanged.
      emit(l);
    }
    if (ids && !msid_written) out += fmt::format("a=msid:{} {}{}", ids->stream_id, ids->track_id, eol);
  }
  return out;
}

std::string dtls_setup_of(std::string_view sdp) {
  for (std::size_t pos = 0; pos < sdp.size();) {
    auto nl = sdp.find('\n', pos);
    auto line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? sdp.size() : nl + 1;
    // The carriage return has to go: dtls_role_after_answer compares the whole value, and
    // "active\r" would count as no role.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("a=setup:")) return std::string(line.substr(8));
  }
  return "";
}

std::string dtls_role_after_answer(std::string_view answer_setup, bool answer_is_ours) {
  // Only an answer that settles the role counts; "actpass" or a missing line gives "".
  if (answer_setup != "active" && answer_setup != "passive") return "";
  if (answer_is_ours) return std::string(answer_setup);
  // The two ends of a DTLS connection hold opposite roles, so a far end that is active makes us
  // passive.
  return answer_setup == "active" ? "passive" : "active";
}

// Unlike with_track_ids, this keeps each line's own ending, so apart from the setup values the
// text comes out byte for byte the same.
std::string with_dtls_setup(std::string_view sdp, std::string_view role) {
  std::string out;
  out.reserve(sdp.size() + 16);
  for (std::size_t pos = 0; pos < sdp.size();) {
    auto nl = sdp.find('\n', pos);
    auto end = nl == std::string_view::npos ? sdp.size() : nl;
    auto line = sdp.substr(pos, end - pos);
    // The carriage return is still part of line here. A copied line carries it along, while a
    // replaced one needs it put back.
    const bool cr = !line.empty() && line.back() == '\r';
    if (line.starts_with("a=setup:")) {
      out += "a=setup:";
      out += role;
      if (cr) out += '\r';
    } else {
      out += line;
    }
    if (nl != std::string_view::npos) out += '\n';
    // For a last line without a newline this goes past the size, which ends the loop, and no
    // newline is added to the text.
    pos = end + 1;
  }
  return out;
}

}  // namespace kiv::rtc
