#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "rtc/peer_impl.hpp"
#include "rtc/promise.hpp"
#include "rtc/sdp_media.hpp"
#include "rtc/stats_reader.hpp"
#include "runtime/notify.hpp"

namespace kiv::rtc {

// The default branch also catches integers outside the enum, since connection_state() casts a
// stored int without checking it.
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

std::string_view transport_end_name(TransportEnd e) {
  switch (e) {
    case TransportEnd::DtlsClosed:
      return "DTLS closed";
    case TransportEnd::DtlsFailed:
      return "DTLS failed";
    case TransportEnd::SctpClosed:
      return "SCTP closed";
  }
  return "Unspecified";
}

// Lower case here, unlike the peer state's names, so the two overloads are not interchangeable for
// text that is compared.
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

// ---------------------------------------------------------------------------------------------- the peer

void PeerConnection::Impl::update_payload_types() {
  // Copies the remote SDP and the track list under m, then talks to GStreamer without the lock.
  gst::SdpMessagePtr remote;
  std::vector<std::shared_ptr<LocalTrack::Impl>> tracks;
  {
    std::lock_guard lk(m);
    if (remote_desc) remote = parse_sdp(remote_desc->sdp);
    tracks = local_tracks;
  }
  if (!remote) return;
  for (auto& t : tracks) {
    // G_MAXUINT marks a transceiver that has no m-line yet. Such a track is skipped, as is one
    // whose index lies beyond the remote SDP's sections, so gst_sdp_message_get_media gets a valid
    // index.
    guint mline = G_MAXUINT;
    g_object_get(t->transceiver.get(), "mlineindex", &mline, nullptr);
    if (mline == G_MAXUINT || mline >= gst_sdp_message_medias_len(remote.get())) continue;
    // If a track started on 96 and the remote section lists its codec as 102, the track is
    // switched to 102 here.
    t->set_payload_type(payload_type_for(gst_sdp_message_get_media(remote.get(), mline), t->spec));
  }
}

// Collects each local track's SSRC, stream id and track id under m, and rewrites the SDP after
// releasing it. With no local tracks the text comes back unchanged.
std::string PeerConnection::Impl::with_local_track_ids(const std::string& sdp) {
  std::vector<TrackIds> ids;
  {
    std::lock_guard lk(m);
    for (const auto& t : local_tracks) ids.push_back({t->ssrc, t->spec.stream_id, t->spec.id});
  }
  return ids.empty() ? sdp : with_track_ids(sdp, ids);
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Track handles share their Impl with this peer and can outlive it, so the tracks are marked
// closed here for whoever still holds one.
PeerConnection::~PeerConnection() {
  // Without close() the handlers may still hold this peer's parts: drop them so the pipeline can go.
  impl_->clear_handlers();
  std::lock_guard lk(impl_->m);
  for (auto& t : impl_->local_tracks) t->close();
  for (auto& t : impl_->remote_tracks) t->closed = true;
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(PeerConfig config) {
  ensure_gstreamer();
  auto impl = std::make_shared<Impl>();
  impl->name = config.name.empty() ? "peer" : config.name;
  impl->pipeline = gst::adopt_floating(gst_pipeline_new((impl->name + "-pipeline").c_str()));
  gst::ElementPtr webrtc = gst::adopt_floating(gst_element_factory_make("webrtcbin", impl->name.c_str()));
  if (!impl->pipeline || !webrtc || !gst_bin_add(GST_BIN(impl->pipeline.get()), webrtc.get()))
    return Error("the WebRTC stack is not installed (webrtcbin is missing)");
  impl->webrtc = webrtc.get();  // the pipeline holds it from here
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
               config.ice_transport_policy == IceTransportPolicy::Relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                        : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  if (config.jitter_buffer_latency) {
    g_object_set(impl->webrtc, "latency",
                 static_cast<guint>(std::max<long long>(0, config.jitter_buffer_latency->count())), nullptr);
    impl->receive_floor = std::max(std::chrono::milliseconds(0), *config.jitter_buffer_latency);
  }
  impl->configure_ice(config);
  impl->connect_signals();
  impl->install_bus_handler();
  if (gst_element_set_state(impl->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Error("the WebRTC stack could not start the peer connection");
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

const std::string& PeerConnection::name() const { return impl_->name; }

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label) {
  if (impl_->closed) return Error("the peer connection is closed");
  // The in-band open message carries the label length in 16 bits: 65535 bytes still fit, 65536 do
  // not.
  if (label.size() > 65535) return Error("data channel label too long");
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
  if (!ch) return Error(fmt::format("the WebRTC stack could not create the data channel {}", label));
  // The peer keeps a handle as well, so the channel survives the caller dropping its own and
  // close() can still report the close to it.
  auto handle = std::make_shared<DataChannel>(DataChannel::Impl::wrap(ch));
  std::lock_guard lk(impl_->m);
  impl_->channels.push_back(handle);
  return handle;
}

Result<std::shared_ptr<LocalTrack>> PeerConnection::add_track(const TrackSpec& spec) {
  auto& p = *impl_;
  if (p.closed) return Error("the peer connection is closed");
  // The codec is matched without regard to case, so "video/H264" and "video/h264" are the same.
  // The unsigned char cast is needed because std::tolower is undefined for negative values.
  std::string mime = spec.mime_type;
  for (auto& c : mime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool video = mime == "video/h264";
  if (!video && mime != "audio/opus") return Error(fmt::format("unsupported codec {}", spec.mime_type));
  TrackSpec s = spec;
  // The kind follows from the MIME type; whatever the caller put in spec.kind is overwritten.
  s.kind = video ? MediaKind::Video : MediaKind::Audio;

  // Defaults for a track that opens a section of its own: m-line -1, and payload type 96 for video
  // or 111 for audio. They stay in force when no section of a remote offer fits.
  SendBranchPlace place{p.pipeline.get(), p.webrtc, p.name, 0, -1, video ? 96 : 111};
  // An answering peer takes the offer's section of this kind and its payload type.
  gst::SdpMessagePtr remote;
  std::vector<int> used;
  {
    std::lock_guard lk(p.m);
    // Taken under m so that concurrent calls get different serials, and with them different
    // element names. A failed build leaves a gap in the numbering, which is harmless.
    place.serial = p.track_serial++;
    // Only a remote offer has sections to take; when the stored description is an answer, this
    // peer was the offerer and the track gets a new section.
    if (p.remote_desc && p.remote_desc->type == "offer") remote = parse_sdp(p.remote_desc->sdp);
    used = p.used_mlines;
  }
  if (remote) {
    for (guint i = 0; i < gst_sdp_message_medias_len(remote.get()); ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(remote.get(), i);
      if (std::string_view(gst_sdp_media_get_media(media)) != (video ? "video" : "audio")) continue;
      // Keeps two tracks off one section. With an offer of audio (0), video (1) and video (2),
      // both video sections carrying the codec, the first video track takes 1, the second takes 2,
      // and a third finds none and keeps -1.
      if (std::find(used.begin(), used.end(), static_cast<int>(i)) != used.end()) continue;
      // A negative result means the section does not offer this codec; the search goes on to the
      // next one.
      int offered = payload_type_for(media, s);
      if (offered < 0) continue;
      place.mline = static_cast<int>(i);
      place.payload_type = offered;
      break;
    }
  }
  auto t = build_send_branch(place, s);
  if (!t) return t.error();
  {
    std::lock_guard lk(p.m);
    // The track and its section are recorded only once the branch is built, so a failed build
    // leaves the section free for another attempt.
    p.local_tracks.push_back(*t);
    if (place.mline >= 0) p.used_mlines.push_back(place.mline);
  }
  return std::make_shared<LocalTrack>(*t);
}

Task<Result<SessionDescription>> PeerConnection::create_offer() {
  // The coroutine frame holds its own reference, so the state outlives a PeerConnection destroyed
  // while the call is suspended. The other coroutines here do the same.
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  auto out = co_await await_promise(
      [w = impl->webrtc](GstPromise* p) { g_signal_emit_by_name(w, "create-offer", nullptr, p); });
  if (out->error) co_return Error(*out->error);
  auto offer = description_from(out->reply.get(), "offer", "offer");
  // The track ids are written into the returned text only; nothing is applied until the caller
  // passes it to set_local_description().
  if (offer) offer->sdp = impl->with_local_track_ids(offer->sdp);
  co_return offer;
}

Task<Result<SessionDescription>> PeerConnection::create_answer() {
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  {
    std::lock_guard lk(impl->m);
    if (!impl->remote_desc || impl->remote_desc->type != "offer")
      co_return Error("cannot create an answer without a remote offer");
  }
  // Lost video packets are asked for again before a key frame is: the answer takes up the offer's NACK and RTX.
  impl->nack_on_video_transceivers();
  auto out = co_await await_promise(
      [w = impl->webrtc](GstPromise* p) { g_signal_emit_by_name(w, "create-answer", nullptr, p); });
  if (out->error) co_return Error(*out->error);
  auto answer = description_from(out->reply.get(), "answer", "answer");
  if (answer) answer->sdp = impl->with_local_track_ids(answer->sdp);
  if (answer) {
    std::string role;
    {
      std::lock_guard lk(impl->m);
      role = impl->dtls_role;
    }
    // A later answer keeps the role the transport already has: the far end refuses a change of role.
    if (!role.empty()) answer->sdp = with_dtls_setup(answer->sdp, role);
  }
  co_return answer;
}

Task<Result<void>> PeerConnection::set_local_description(SessionDescription desc) {
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  auto gd = to_gst_description(desc);
  if (!gd) co_return gd.error();
  // The mids of our own sections, for the candidates that follow.
  {
    auto mids = section_mids((*gd)->sdp);
    std::lock_guard lk(impl->m);
    impl->local_mids = std::move(mids);
  }
  gst::DescriptionPtr d = std::move(*gd);
  auto out = co_await await_promise(
      [w = impl->webrtc, d = d.get()](GstPromise* p) { g_signal_emit_by_name(w, "set-local-description", d, p); });
  if (out->error) co_return Error(*out->error);
  {
    std::lock_guard lk(impl->m);
    if (desc.type == "answer" && impl->dtls_role.empty())
      impl->dtls_role = dtls_role_after_answer(dtls_setup_of(desc.sdp), true);
    impl->local_desc = std::move(desc);
  }
  co_return ok();
}

Task<Result<void>> PeerConnection::set_remote_description(SessionDescription desc) {
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  auto gd = to_gst_description(desc);
  if (!gd) co_return gd.error();
  gst::DescriptionPtr d = std::move(*gd);
  auto out = co_await await_promise(
      [w = impl->webrtc, d = d.get()](GstPromise* p) { g_signal_emit_by_name(w, "set-remote-description", d, p); });
  if (out->error) co_return Error(*out->error);
  {
    std::lock_guard lk(impl->m);
    if (desc.type == "answer" && impl->dtls_role.empty())
      impl->dtls_role = dtls_role_after_answer(dtls_setup_of(desc.sdp), false);
    impl->remote_desc = std::move(desc);
  }
  // The payload type follows the negotiated SDP: a mismatch looks connected and sends nothing.
  impl->update_payload_types();
  co_return ok();
}

Task<Result<void>> PeerConnection::add_ice_candidate(IceCandidateInit candidate) {
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  if (candidate.candidate.empty()) co_return ok();  // end of candidates
  if (auto v = validate_candidate_text(candidate.candidate); !v) co_return v.error();
  std::optional<SessionDescription> remote;
  {
    std::lock_guard lk(impl->m);
    remote = impl->remote_desc;
  }
  if (!remote) co_return Error("cannot add an ICE candidate before the remote description is set");
  auto sdp = parse_sdp(remote->sdp);
  // An SDP that does not parse counts as zero sections, so the range check below rejects the
  // candidate.
  guint sections = sdp ? gst_sdp_message_medias_len(sdp.get()) : 0;
  guint mline = 0;
  // The index wins when both are given; the mid is then not looked at.
  if (candidate.sdp_mline_index) {
    mline = *candidate.sdp_mline_index;
  } else if (candidate.sdp_mid) {
    bool found = false;
    for (guint i = 0; i < sections && !found; ++i) {
      const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp.get(), i), "mid");
      if (mid && *candidate.sdp_mid == mid) {
        mline = i;
        found = true;
      }
    }
    if (!found) co_return Error(fmt::format("no media section with mid {}", *candidate.sdp_mid));
  } else {
    co_return Error("the candidate has neither sdpMid nor sdpMLineIndex");
  }
  // With two sections, indexes 0 and 1 pass and 2 is refused.
  if (mline >= sections) co_return Error(fmt::format("no media section {}", mline));
  std::string text = candidate.candidate;
  // Accepts the SDP attribute form too: "a=candidate:..." is passed on as "candidate:...".
  if (text.starts_with("a=")) text.erase(0, 2);
  impl->remember_related(text);
  // The signal is emitted without a promise, so success means the candidate was handed over, not
  // that it is usable.
  g_signal_emit_by_name(impl->webrtc, "add-ice-candidate", mline, text.c_str());
  co_return ok();
}

Task<Result<StatsReport>> PeerConnection::get_stats() {
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  auto out =
      co_await await_promise([w = impl->webrtc](GstPromise* p) { g_signal_emit_by_name(w, "get-stats", nullptr, p); });
  if (out->error) co_return Error(*out->error);
  co_return read_stats_report(out->reply.get());
}

std::optional<CandidatePair> PeerConnection::selected_candidate_pair() { return impl_->selected_pair(); }

PeerConnectionState PeerConnection::connection_state() const {
  return static_cast<PeerConnectionState>(impl_->conn_state.load());
}
IceConnectionState PeerConnection::ice_connection_state() const {
  return static_cast<IceConnectionState>(impl_->ice_state.load());
}
std::optional<SessionDescription> PeerConnection::local_description() const {
  std::lock_guard lk(impl_->m);
  return impl_->local_desc;
}
std::optional<SessionDescription> PeerConnection::remote_description() const {
  std::lock_guard lk(impl_->m);
  return impl_->remote_desc;
}
std::optional<std::chrono::steady_clock::time_point> PeerConnection::last_rtcp_received() const {
  // Nanoseconds on the steady clock, with 0 reserved for "no RTCP packet yet".
  auto ns = impl_->last_rtcp_ns.load();
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> fn) {
  std::lock_guard lk(impl_->m);
  impl_->on_state = std::move(fn);
}
void PeerConnection::on_ice_connection_state_change(std::function<void(IceConnectionState)> fn) {
  std::lock_guard lk(impl_->m);
  impl_->on_ice_state = std::move(fn);
}
void PeerConnection::on_transport_end(std::function<void(TransportEnd)> fn) {
  std::lock_guard lk(impl_->m);
  impl_->on_transport_end = std::move(fn);
}
void PeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> fn) {
  std::lock_guard lk(impl_->m);
  impl_->on_candidate = std::move(fn);
}
void PeerConnection::on_selected_candidate_pair_change(std::function<void(CandidatePair)> fn) {
  std::lock_guard lk(impl_->m);
  impl_->on_pair = std::move(fn);
}
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::lock_guard lk(impl_->m);
  impl_->on_channel = std::move(fn);
}
void PeerConnection::on_track(std::function<void(std::shared_ptr<RemoteTrack>)> fn) {
  std::lock_guard lk(impl_->m);
  impl_->on_track = std::move(fn);
}

bool PeerConnection::is_closed() const { return impl_->closed.load(); }

Task<void> PeerConnection::close() {
  auto impl = impl_;
  if (impl->closed.exchange(true)) co_return;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<std::shared_ptr<LocalTrack::Impl>> locals;
  std::vector<std::shared_ptr<RemoteTrack::Impl>> remotes;
  {
    std::lock_guard lk(impl->m);
    channels = impl->channels;
    locals = impl->local_tracks;
    remotes = impl->remote_tracks;
  }
  for (auto& t : locals) t->close();
  for (auto& t : remotes) t->closed = true;
  {
    std::lock_guard lk(impl->m);
    impl->video_jitterbuffers.clear();
  }
  GstElement* pipeline = impl->pipeline.get();
  co_await runtime::run_blocking([pipeline] { gst_element_set_state(pipeline, GST_STATE_NULL); });
  impl->conn_state = static_cast<int>(PeerConnectionState::Closed);
  // What the far end can no longer say: every channel closed, and the peer with them. Then the handlers go, so
  // that nothing they hold keeps this peer alive.
  for (auto& ch : channels) {
    auto ci = ch->impl_;
    ci->peer_closed = true;
    ci->enqueue({DataChannel::Impl::EventKind::Close, {}});
    runtime::asio::post(ci->strand, [ci] { ci->clear_handlers(); });
  }
  auto fn = impl->handler(&Impl::on_state);
  auto done = std::make_shared<runtime::Notify>();
  runtime::asio::post(impl->strand, [impl, fn, channels, done] {
    if (fn) fn(PeerConnectionState::Closed);
    impl->clear_handlers();
    {
      std::lock_guard lk(impl->m);
      impl->channels.clear();
    }
    done->notify_one();
  });
  co_await done->notified();
}

}  // namespace kiv::rtc
