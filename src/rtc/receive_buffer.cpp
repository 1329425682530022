#include "rtc/receive_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "app_log/app_log.hpp"
#include "rtc/gst_handles.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/peer_impl.hpp"
#include "rtc/sdp_media.hpp"

namespace kiv::rtc {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

milliseconds receive_wait(const LinkMeasure& m, milliseconds floor) {
  // kJittersPerSpread of the measured jitter cover the reordering. A resend crosses that spread again on its way back, after the request waited for its
  // turn in the session's RTCP; a lost request or resend is asked again, up to kResendRounds times.
  const nanoseconds spread = kJittersPerSpread * m.jitter;
  const nanoseconds round_trip = m.resend_round_trip.value_or(kAssumedResendRoundTrip);
  const nanoseconds wait = spread + kResendRounds * (round_trip + spread + kRequestTurn);
  const milliseconds ms = std::chrono::ceil<milliseconds>(wait);
  return std::clamp(ms, std::min(floor, kReceiveWaitCeiling), kReceiveWaitCeiling);
}

LinkMeasure measure_of(GstElement* jitterbuffer) {
  LinkMeasure m;
  GstStructure* raw = nullptr;
  g_object_get(jitterbuffer, "stats", &raw, nullptr);
  gst::StructurePtr stats(raw);
  if (!stats) return m;
  guint64 jitter = 0, rtt = 0, resent = 0;
  if (gst_structure_get_uint64(stats.get(), "avg-jitter", &jitter)) m.jitter = nanoseconds(jitter);
  if (gst_structure_get_uint64(stats.get(), "rtx-success-count", &resent) && resent > 0 &&
      gst_structure_get_uint64(stats.get(), "rtx-rtt", &rtt) && rtt > 0)
    m.resend_round_trip = nanoseconds(rtt);
  return m;
}

namespace {

constexpr auto kAdaptPeriod = std::chrono::milliseconds(500);
constexpr unsigned kLogEvery = 10;
// The sources of one session (the far end's media, RTX and RTCP SSRCs, ours) stay below this.
constexpr guint kImmediateFeedbackSources = 16;
constexpr gint kReceiverRtcpBitsPerSecond = 32000;
constexpr guint64 kRegularReportInterval = GST_SECOND;
// Milliseconds from a gap's expected arrival to its first retransmission request.
constexpr gint kFirstRequestDelay = 10;

// The kind of the remote description's section that announces this SSRC; nullopt when none does.
std::optional<std::string> kind_of_ssrc(const std::optional<SessionDescription>& remote, std::uint32_t ssrc) {
  if (!remote) return std::nullopt;
  auto sdp = parse_sdp(remote->sdp);
  if (!sdp) return std::nullopt;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp.get()); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp.get(), i);
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (!attr->key || std::string_view(attr->key) != "ssrc" || !attr->value) continue;
      if (std::strtoull(attr->value, nullptr, 10) == ssrc) return std::string(gst_sdp_media_get_media(media));
    }
  }
  return std::nullopt;
}

// What the buffer did since it was made, at debug level: how the link's repairs went.
void log_buffer(GstElement* jb) {
  if (!log::enabled(kTarget, log::Level::debug)) return;
  GstStructure* raw = nullptr;
  g_object_get(jb, "stats", &raw, nullptr);
  gst::StructurePtr stats(raw);
  if (!stats) return;
  guint64 pushed = 0, lost = 0, late = 0, dup = 0, rtx = 0, rtx_ok = 0, rtt = 0, jitter = 0;
  gdouble per_packet = 0;
  gst_structure_get_uint64(stats.get(), "num-pushed", &pushed);
  gst_structure_get_uint64(stats.get(), "num-lost", &lost);
  gst_structure_get_uint64(stats.get(), "num-late", &late);
  gst_structure_get_uint64(stats.get(), "num-duplicates", &dup);
  gst_structure_get_uint64(stats.get(), "rtx-count", &rtx);
  gst_structure_get_uint64(stats.get(), "rtx-success-count", &rtx_ok);
  gst_structure_get_double(stats.get(), "rtx-per-packet", &per_packet);
  gst_structure_get_uint64(stats.get(), "rtx-rtt", &rtt);
  gst_structure_get_uint64(stats.get(), "avg-jitter", &jitter);
  guint latency = 0;
  g_object_get(jb, "latency", &latency, nullptr);
  log::debug(kTarget,
             "Receive buffer: {} pushed, {} lost, {} late, {} duplicates; {} resends asked, {} came ({:.2f} asks per "
             "packet), resend round trip {} us, jitter {} us, wait {} ms",
             pushed, lost, late, dup, rtx, rtx_ok, per_packet, rtt / 1000, jitter / 1000, latency);
}

Task<void> follow_the_link(std::weak_ptr<PeerConnection::Impl> weak) {
  for (unsigned round = 1;; ++round) {
    co_await runtime::sleep_for(kAdaptPeriod);
    auto self = weak.lock();
    if (!self || self->closed) co_return;
    std::vector<gst::ElementPtr> buffers;
    {
      std::lock_guard lk(self->m);
      for (auto& jb : self->video_jitterbuffers) buffers.emplace_back(GST_ELEMENT(gst_object_ref(jb.get())));
    }
    for (auto& jb : buffers) {
      const auto wait = receive_wait(measure_of(jb.get()), self->receive_floor);
      if (round % kLogEvery == 0) log_buffer(jb.get());
      guint now = 0;
      g_object_get(jb.get(), "latency", &now, nullptr);
      const auto want = static_cast<guint>(wait.count());
      // Small changes are left alone: each change makes the pipeline distribute its latency again.
      if (want + 10 < now || want > now + 10) set_receive_wait(jb.get(), wait);
    }
  }
}

}  // namespace

void configure_video_buffer(GstElement* jitterbuffer, milliseconds wait) {
  // Only a gap is asked for, not the packet expected next: on a still screen the host sends nothing, and the
  // buffer would give that packet up as lost before it was sent, then drop it (the first of the next picture,
  // often a key frame) when it comes.
  // A gap is asked for soon after its packet was due. Left automatic, the first request waited twice the measured
  // jitter (about 40 ms at 100 ± 30 ms), on a link whose resend already takes a round trip of 200 ms or more; there,
  // with 1% loss, more gaps outlasted the wait and ended as decode errors and key frames.
  // A try is asked again once the last request could have gone out with the next report (kRequestTurn) and its
  // resend come back (the buffer's own measure of round trip and jitter, when longer). Left automatic, the buffer
  // spaced its tries by the packet spacing at least (a frame interval, 40-65 ms for a changing screen).
  g_object_set(jitterbuffer, "do-retransmission", TRUE, "rtx-next-seqnum", FALSE, "rtx-delay", kFirstRequestDelay,
               "rtx-min-retry-timeout", static_cast<gint>(kRequestTurn.count()), nullptr);
  set_receive_wait(jitterbuffer, wait);
}

void set_receive_wait(GstElement* jitterbuffer, milliseconds wait) {
  // Left automatic, the buffer stopped asking one try's spacing before the wait ended: with the spacing of a
  // frame, behind a wait of 125 ms that left one try, two at most, and a lost request or resend (3% each) lost the
  // packet, each a freeze and a key frame.
  const auto ms = static_cast<guint>(wait.count());
  g_object_set(jitterbuffer, "latency", ms, "rtx-retry-period", static_cast<gint>(ms), nullptr);
}

void PeerConnection::Impl::on_new_jitterbuffer(GstElement* jitterbuffer, std::uint32_t session_id, std::uint32_t ssrc) {
  std::optional<SessionDescription> remote;
  {
    std::lock_guard lk(m);
    remote = remote_desc;
  }
  // An SSRC the description does not announce is taken for video: asking again for a lost audio packet costs
  // no more than a late one.
  auto kind = kind_of_ssrc(remote, ssrc);
  if (kind && *kind != "video") {
    // webrtcbin asks for resends on every transceiver that may; audio is not waited for.
    g_object_set(jitterbuffer, "do-retransmission", FALSE, nullptr);
    return;
  }
  if (auto* rtpbin = GST_ELEMENT(gst_element_get_parent(jitterbuffer))) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", session_id, &session);
    if (session) {
      // RFC 4585's immediate feedback: a NACK goes out in an RTCP packet of its own, not only with the next
      // report. Without it, and with the reports spaced by the session's default share (about 0.4 s), many
      // requests expired unsent. Only one early packet may go between two reports, so a second request (the
      // first or its resend lost) waits for the next report: a receiver's share of 32 kbit/s keeps the spacing
      // near 25 ms (about 3 kB/s of reports). At 8 kbit/s (0.1 s) a second try often came too late: 3% loss
      // left about one packet in a hundred lost after resends, each a freeze and a key frame.
      // That spacing is the one computed at the last regular report, and with feedback on, regular reports are
      // spaced by the minimum interval (2.5 to 7.5 s by default). The first report's spacing was computed before
      // the session had its share (0.2 to 0.5 s), so for the first seconds of a session a second request waited
      // that long and its packet was lost: a regular report about every second puts the spacing right soon.
      // A new source is held until its sequence numbers have come in order (probation): the resend stream's
      // never do on a link that reorders (resends go out in the order they were asked for, each its own transit),
      // and its first resends were held for about a second, past the wait, then given up; a lost packet each.
      g_object_set(session, "rtcp-immediate-feedback-threshold", kImmediateFeedbackSources, "rtcp-rr-bandwidth",
                   kReceiverRtcpBitsPerSecond, "rtcp-min-interval", kRegularReportInterval, "probation", 0u, nullptr);
      g_object_unref(session);
    }
    gst_object_unref(rtpbin);
  }
  configure_video_buffer(jitterbuffer, receive_wait({}, receive_floor));
  {
    std::lock_guard lk(m);
    video_jitterbuffers.emplace_back(GST_ELEMENT(gst_object_ref(jitterbuffer)));
  }
  if (!receive_wait_follows.exchange(true)) runtime::spawn(follow_the_link(weak_from_this()));
}

std::chrono::nanoseconds PeerConnection::video_receive_jitter() const {
  std::vector<gst::ElementPtr> buffers;
  {
    std::lock_guard lk(impl_->m);
    for (auto& jb : impl_->video_jitterbuffers) buffers.emplace_back(GST_ELEMENT(gst_object_ref(jb.get())));
  }
  nanoseconds most{0};
  for (auto& jb : buffers) most = std::max(most, measure_of(jb.get()).jitter);
  return most;
}

void PeerConnection::Impl::nack_on_video_transceivers() {
  GArray* raw = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &raw);
  gst::ArrayPtr trans(raw);
  if (!trans) return;
  for (guint i = 0; i < trans->len; ++i) {
    auto* t = g_array_index(trans.get(), GstWebRTCRTPTransceiver*, i);
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    g_object_get(t, "kind", &kind, nullptr);
    // On audio a peer may refuse the feedback it did not offer.
    if (kind == GST_WEBRTC_KIND_VIDEO) g_object_set(t, "do-nack", TRUE, nullptr);
  }
}

}  // namespace kiv::rtc
