// A peer's ICE side: the agent's restrictions and servers, and the candidate pair it selected.
#include <fmt/format.h>

#include <cctype>

#include "app_log/app_log.hpp"
#include "rtc/peer_impl.hpp"

namespace kiv::rtc {

namespace {

// Keeps letters, digits and the four marks that a URI allows unescaped, and writes every other
// byte as % and two upper-case hex digits: "a:b@c" becomes "a%3Ab%40c". The bytes are taken as
// unsigned because isalnum is undefined for negative values.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

void PeerConnection::Impl::configure_ice(const PeerConfig& config) {
  // ICE: UDP only, no UPnP, and only the addresses that pass the filters.
  GstWebRTCICE* raw_ice = nullptr;
  // g_object_get hands out a new reference, which the owning pointer adopts; the same holds for
  // the agent below.
  g_object_get(webrtc, "ice-agent", &raw_ice, nullptr);
  ice.reset(raw_ice);
  if (ice) {
    // Properties are looked up before use because the ICE object's class decides which ones exist,
    // and GLib only logs a warning for an unknown one.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "ice-tcp"))
      g_object_set(ice.get(), "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) {
      GObject* raw_agent = nullptr;
      g_object_get(ice.get(), "agent", &raw_agent, nullptr);
      agent.reset(raw_agent);
      if (agent) g_object_set(agent.get(), "upnp", FALSE, nullptr);
    }
    auto addresses = filtered_local_addresses(config.settings);
    if (addresses.empty()) {
      // libnice gathers on every interface when it is given no address. With nothing acceptable, give it one
      // that no interface holds (TEST-NET-1): binding fails and no host candidate is offered.
      addresses.push_back("192.0.2.1");
    }
    for (const auto& a : addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", a.c_str(), &added);
      // A refused address is logged and the loop goes on with the others.
      if (!added) log::warn(kTarget, "[{}] the ICE agent refused the local address {}", name, a);
    }
  }

  // Servers: webrtcbin takes a single STUN server; every TURN URL is added with its credentials in the URI.
  bool have_stun = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      std::string_view u(url);
      if (u.starts_with("stun:")) {
        // The first STUN URL wins, across all servers of the configuration and not per server.
        if (have_stun) {
          log::warn(kTarget, "[{}] only one STUN server can be used: skipping {}", name, url);
          continue;
        }
        std::string rest(u.substr(5));
        if (rest.starts_with("//")) rest.erase(0, 2);
        rest = rest.substr(0, rest.find('?'));
        std::string uri = "stun://" + rest;
        g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
        have_stun = true;
      } else if (u.starts_with("turn:") || u.starts_with("turns:")) {
        bool secure = u.starts_with("turns:");
        std::string rest(u.substr(secure ? 6 : 5));
        if (rest.starts_with("//")) rest.erase(0, 2);
        std::string uri = std::string(secure ? "turns://" : "turn://") + percent_encode(server.username) + ":" +
                          percent_encode(server.credential) + "@" + rest;
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
        // Logs the configured URL and not the built URI, which contains the credential.
        if (!added) log::warn(kTarget, "[{}] the TURN server {} was refused", name, url);
      } else {
        log::warn(kTarget, "[{}] unsupported ICE server URL skipped: {}", name, url);
      }
    }
  }
}

// Takes the peer's mutex itself, so the caller must not hold it. A candidate without a related
// address records nothing, and a repeated key overwrites the earlier entry.
void PeerConnection::Impl::remember_related(std::string_view candidate) {
  auto r = candidate_related_address(candidate);
  if (!r) return;
  std::lock_guard lk(m);
  related[r->key] = {r->address, r->port};
}

gst::ObjectPtr<GstWebRTCICEStream> PeerConnection::Impl::ice_stream() {
  // Under max-bundle one transport carries everything: reach it through a sender or the SCTP transport.
  gst::ObjectPtr<GstWebRTCDTLSTransport> dtls;
  GArray* raw_trans = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &raw_trans);
  if (gst::ArrayPtr trans{raw_trans}) {
    // Stops at the first sender that has a transport; one without leaves dtls null and the search
    // goes on.
    for (guint i = 0; i < trans->len && !dtls; ++i) {
      auto* t = g_array_index(trans.get(), GstWebRTCRTPTransceiver*, i);
      GstWebRTCRTPSender* raw_sender = nullptr;
      g_object_get(t, "sender", &raw_sender, nullptr);
      if (gst::ObjectPtr<GstWebRTCRTPSender> sender{raw_sender}) {
        GstWebRTCDTLSTransport* d = nullptr;
        g_object_get(sender.get(), "transport", &d, nullptr);
        dtls.reset(d);
      }
    }
  }
  // Covers a peer without a usable sender, such as one that carries only data channels.
  if (!dtls) {
    GstWebRTCSCTPTransport* raw_sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &raw_sctp, nullptr);
    if (gst::ObjectPtr<GstWebRTCSCTPTransport> sctp{raw_sctp}) {
      GstWebRTCDTLSTransport* d = nullptr;
      g_object_get(sctp.get(), "transport", &d, nullptr);
      dtls.reset(d);
    }
  }
  // The chain runs from DTLS transport to ICE transport to stream, and a gap at any step gives a
  // null result.
  if (!dtls) return nullptr;
  GstWebRTCICETransport* raw_icet = nullptr;
  g_object_get(dtls.get(), "transport", &raw_icet, nullptr);
  gst::ObjectPtr<GstWebRTCICETransport> icet(raw_icet);
  if (!icet) return nullptr;
  GstWebRTCICEStream* stream = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(icet.get()), "stream"))
    g_object_get(icet.get(), "stream", &stream, nullptr);
  return gst::ObjectPtr<GstWebRTCICEStream>(stream);
}

// Turns the agent's statistics into our own record. They give no related address here, so it is
// looked up in what remember_related stored, under the same "address:port" key; a candidate not
// found there simply has none.
CandidateInfo PeerConnection::Impl::info_of(const GstWebRTCICECandidateStats* s) {
  CandidateInfo c;
  c.protocol = s->proto ? s->proto : "udp";
  c.type = s->type ? s->type : "";
  c.address = s->ipaddr ? s->ipaddr : "";
  c.port = static_cast<std::uint16_t>(s->port);
  std::lock_guard lk(m);
  auto it = related.find(c.address + ":" + std::to_string(c.port));
  if (it != related.end()) {
    c.related_address = it->second.first;
    c.related_port = it->second.second;
  }
  return c;
}

// Returns nothing unless both sides are known. info_of locks the mutex for each side, so it must
// not be held by the caller.
std::optional<CandidatePair> PeerConnection::Impl::selected_pair() {
  if (closed || !ice) return std::nullopt;
  auto stream = ice_stream();
  if (!stream) return std::nullopt;
  GstWebRTCICECandidateStats *l = nullptr, *r = nullptr;
  bool found = gst_webrtc_ice_get_selected_pair(ice.get(), stream.get(), &l, &r);
  // Ownership is taken before the check, so a side that was filled in is freed even when the other
  // is missing.
  gst::CandidateStatsPtr local(l), remote(r);
  if (!found || !local || !remote) return std::nullopt;
  return CandidatePair{info_of(local.get()), info_of(remote.get())};
}

}  // namespace kiv::rtc
