#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video-event.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdio>

#include "app_log/app_log.hpp"
#include "common/panic.hpp"
#include "rtc/media_track_impl.hpp"
#include "rtc/sdp_media.hpp"

namespace kiv::rtc {

namespace {

// The sink of a remote track holds this many packets; as it is set to drop, a full one discards
// the oldest when the reader falls behind.
constexpr guint kRemoteQueuePackets = 512;

using WeakLocal = std::weak_ptr<LocalTrack::Impl>;

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  return panic::c_callback<GstPadProbeReturn>(GST_PAD_PROBE_OK, [&]() -> GstPadProbeReturn {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (ev && gst_video_event_is_force_key_unit(ev)) {
      if (auto self = static_cast<WeakLocal*>(data)->lock()) self->keyframe_requested();
    }
    return GST_PAD_PROBE_OK;
  });
}
void free_weak_local(gpointer data) { delete static_cast<WeakLocal*>(data); }

}  // namespace

// ---------------------------------------------------------------------------------------------- local track

gst::CapsPtr LocalTrack::Impl::rtp_caps(int payload) const {
  if (is_video()) {
    // Values missing from the fmtp get defaults below: packetization mode 1, profile 42e01f and
    // level asymmetry allowed.
    auto plid = fmtp_value(spec.fmtp, "profile-level-id");
    auto lvl = fmtp_value(spec.fmtp, "level-asymmetry-allowed");
    auto pm = fmtp_value(spec.fmtp, "packetization-mode");
    // The feedback fields make webrtcbin write the a=rtcp-fb lines, without which no viewer asks for key frames.
    return gst::CapsPtr(gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
        G_TYPE_INT, static_cast<int>(spec.clock_rate), "payload", G_TYPE_INT, payload, "packetization-mode",
        G_TYPE_STRING, pm.empty() ? "1" : pm.c_str(), "profile-level-id", G_TYPE_STRING,
        plid.empty() ? "42e01f" : plid.c_str(), "level-asymmetry-allowed", G_TYPE_STRING,
        lvl.empty() ? "1" : lvl.c_str(), "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
        "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "ssrc", G_TYPE_UINT, ssrc, nullptr));
  }
  gst::CapsPtr c(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING, "OPUS", "clock-rate",
      G_TYPE_INT, static_cast<int>(spec.clock_rate), "payload", G_TYPE_INT, payload, "encoding-params", G_TYPE_STRING,
      std::to_string(spec.channels ? spec.channels : 2).c_str(), "ssrc", G_TYPE_UINT, ssrc, nullptr));
  // These two fields enter the caps only when the fmtp names them; there is no default as there is
  // for video.
  auto minptime = fmtp_value(spec.fmtp, "minptime");
  auto fec = fmtp_value(spec.fmtp, "useinbandfec");
  if (!minptime.empty()) gst_caps_set_simple(c.get(), "minptime", G_TYPE_STRING, minptime.c_str(), nullptr);
  if (!fec.empty()) gst_caps_set_simple(c.get(), "useinbandfec", G_TYPE_STRING, fec.c_str(), nullptr);
  return c;
}

void LocalTrack::Impl::set_payload_type(int payload) {
  // A negative or unchanged number leaves both elements alone.
  if (payload < 0 || payload == pt.load()) return;
  pt = payload;
  g_object_set(payloader.get(), "pt", static_cast<guint>(payload), nullptr);
  // The caps carry the payload type as well, so the filter has to follow the payloader; with
  // different numbers the two would no longer agree on a format.
  auto caps = rtp_caps(payload);
  g_object_set(capsfilter.get(), "caps", caps.get(), nullptr);
}

GstClockTime LocalTrack::Impl::next_timestamp(GstClockTime duration) {
  const GstClockTime tick = GST_SECOND / std::max<std::uint32_t>(spec.clock_rate, 1) + 1;
  std::lock_guard lk(clock_mutex);
  std::optional<GstClockTime> now;
  if (gst::ObjectPtr<GstClock> clock{gst_element_get_clock(appsrc.get())}) {
    GstClockTime t = gst_clock_get_time(clock.get()), base = gst_element_get_base_time(appsrc.get());
    if (GST_CLOCK_TIME_IS_VALID(t) && GST_CLOCK_TIME_IS_VALID(base) && t >= base) now = t - base;
  }
  if (!is_video() && last_pts && GST_CLOCK_TIME_IS_VALID(duration) && duration > 0) {
    // Audio follows its samples: each packet starts where the previous one ended, however the writes are
    // bunched, so the far end plays them back to back. Only a write that comes a long pause after the end of
    // what was sent starts a new talk spurt at the clock's time.
    GstClockTime pts = *last_pts + last_duration;
    if (now && *now > pts + kTalkSpurtGap) pts = *now;
    last_pts = pts;
    last_duration = duration;
    return pts;
  }
  // Video takes the running time at the write, as a live source stamps what it captures. Stamps made from the
  // samples' durations drift ahead of the clock after a still period, and the receiver then holds the pictures
  // back. One tick of the RTP clock apart at least, so that no two samples share an RTP timestamp.
  GstClockTime pts = now.value_or(last_pts ? *last_pts + tick : 0);
  if (last_pts && pts < *last_pts + tick) pts = *last_pts + tick;
  last_pts = pts;
  last_duration = GST_CLOCK_TIME_IS_VALID(duration) ? duration : 0;
  return pts;
}

void LocalTrack::Impl::keyframe_requested() {
  ++requests;
  // A flag, not a queue: three requests before the encoder side looks give one key frame, while
  // the counter rises by three. It is set before the notify so that the woken waiter finds it.
  request_pending = true;
  notify.notify_one();
}

void LocalTrack::Impl::close() {
  // Set before the notify, so a waiter that wakes in next_keyframe_request sees it and ends with
  // false.
  closed = true;
  notify.notify_one();
}

LocalTrack::LocalTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalTrack::~LocalTrack() = default;
const TrackSpec& LocalTrack::spec() const { return impl_->spec; }
std::uint32_t LocalTrack::ssrc() const { return impl_->ssrc; }
int LocalTrack::payload_type() const { return impl_->pt.load(); }
std::uint64_t LocalTrack::keyframe_requests() const { return impl_->requests.load(); }

Result<void> LocalTrack::write_sample(std::span<const std::uint8_t> data, std::chrono::nanoseconds duration) {
  if (impl_->closed) return Error("the peer connection is closed");
  if (data.empty()) return ok();
  GstBuffer* buf = gst_buffer_new_memdup(data.data(), data.size());
  const GstClockTime length = duration.count() > 0 ? static_cast<GstClockTime>(duration.count()) : GST_CLOCK_TIME_NONE;
  const GstClockTime pts = impl_->next_timestamp(length);
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = length;
  // The source takes the buffer whatever it answers.
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(impl_->appsrc.get()), buf);
  if (r != GST_FLOW_OK) return Error(fmt::format("writing the sample failed: {}", gst_flow_get_name(r)));
  return ok();
}

Task<bool> LocalTrack::next_keyframe_request() {
  // The coroutine's own reference keeps the state alive while it is suspended, even if the
  // LocalTrack is destroyed meanwhile.
  auto impl = impl_;
  for (;;) {
    // The exchange takes the request, so it is reported once. It is tested before closed, which
    // means a request made just before the close is still answered with true. Requests and close
    // share one notify, hence the fresh look at both flags after each wake.
    if (impl->request_pending.exchange(false)) co_return true;
    if (impl->closed) co_return false;
    co_await impl->notify.notified();
  }
}

Result<std::shared_ptr<LocalTrack::Impl>> build_send_branch(const SendBranchPlace& place, const TrackSpec& spec) {
  const bool video = spec.kind == MediaKind::Video;
  auto t = std::make_shared<LocalTrack::Impl>();
  t->spec = spec;
  t->ssrc = g_random_int();
  t->pt = place.payload_type;
  auto make = [&](const char* factory, const char* suffix) {
    return gst::adopt_floating(
        gst_element_factory_make(factory, fmt::format("{}-{}{}", place.peer_name, suffix, place.serial).c_str()));
  };
  t->appsrc = make("appsrc", "src");
  t->payloader = make(video ? "rtph264pay" : "rtpopuspay", "pay");
  t->capsfilter = make("capsfilter", "caps");
  if (!t->appsrc || !t->payloader || !t->capsfilter) return Error("the WebRTC stack lacks the RTP payloaders");
  GstElement* src = t->appsrc.get();
  GstElement* pay = t->payloader.get();
  GstElement* filter = t->capsfilter.get();

  gst::CapsPtr src_caps =
      video ? h264_source_caps(spec.fmtp)
            : gst::CapsPtr(gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels",
                                               G_TYPE_INT, 1, "rate", G_TYPE_INT, 48000, nullptr));
  // A stalled transport drops old samples instead of queueing without bound.
  g_object_set(src, "caps", src_caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
               "max-bytes", static_cast<guint64>(4 * 1024 * 1024), "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM,
               nullptr);
  // The stream id of the track's stream-start is derived from the source's URI: without one, GStreamer makes up
  // a random id and says so.
  gst_uri_handler_set_uri(GST_URI_HANDLER(src),
                          fmt::format("appsrc://{}/{}/{}", place.peer_name, place.serial,
                                      spec.id.empty() ? kind_name(spec.kind) : std::string_view(spec.id))
                              .c_str(),
                          nullptr);
  g_object_set(pay, "pt", static_cast<guint>(place.payload_type), "ssrc", t->ssrc, "mtu", 1200u, nullptr);
  if (video) g_object_set(pay, "config-interval", -1, "aggregate-mode", 1 /* zero-latency */, nullptr);
  auto rtp = t->rtp_caps(place.payload_type);
  g_object_set(filter, "caps", rtp.get(), nullptr);

  gst::BinTransaction tx(GST_BIN(place.pipeline));
  for (GstElement* e : {src, pay, filter})
    if (!tx.add(e)) return Error("the WebRTC stack could not add the track's elements");
  if (!gst_element_link_many(src, pay, filter, nullptr)) return Error("the WebRTC stack could not link the track");

  std::string pad_name = place.mline >= 0 ? fmt::format("sink_{}", place.mline) : std::string();
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(place.webrtc), "sink_%u");
  gst::PadPtr sinkpad(
      gst_element_request_pad(place.webrtc, templ, place.mline >= 0 ? pad_name.c_str() : nullptr, nullptr));
  if (!sinkpad) return Error("the WebRTC stack could not add the track");
  tx.requested(place.webrtc, sinkpad.get());
  // webrtcbin names the media stream of the track's SSRC lines after the pad's msid.
  if (!spec.stream_id.empty()) g_object_set(sinkpad.get(), "msid", spec.stream_id.c_str(), nullptr);
  gst::PadPtr srcpad(gst_element_get_static_pad(filter, "src"));
  GstPadLinkReturn lr = gst_pad_link(srcpad.get(), sinkpad.get());
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sinkpad.get(), "transceiver", &trans, nullptr);
  t->transceiver.reset(trans);
  if (lr != GST_PAD_LINK_OK || !t->transceiver)
    return Error(fmt::format("the WebRTC stack could not attach the track: {}", gst_pad_link_get_name(lr)));
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
  // Retransmissions let Chromium recover from loss; on audio they make it refuse the offer.
  g_object_set(trans, "do-nack", video ? TRUE : FALSE, nullptr);

  gst::PadPtr paysrc(gst_element_get_static_pad(pay, "src"));
  gst_pad_add_probe(paysrc.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &on_upstream_event, new WeakLocal(t),
                    &free_weak_local);

  for (GstElement* e : {src, pay, filter})
    if (!gst_element_sync_state_with_parent(e)) return Error("the WebRTC stack could not start the track");
  tx.commit();
  gst_element_post_message(place.pipeline, gst_message_new_latency(GST_OBJECT(place.pipeline)));
  return t;
}

// ---------------------------------------------------------------------------------------------- remote track

RemoteTrack::RemoteTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteTrack::~RemoteTrack() = default;
MediaKind RemoteTrack::kind() const { return impl_->kind; }
std::string RemoteTrack::mime_type() const { return impl_->mime; }
std::uint32_t RemoteTrack::ssrc() const { return impl_->ssrc; }
int RemoteTrack::payload_type() const { return impl_->pt; }
std::uint32_t RemoteTrack::clock_rate() const { return impl_->clock_rate; }

RemoteTrack::ReadResult RemoteTrack::read_rtp(std::chrono::milliseconds timeout) {
  if (impl_->closed) return Ended{"the peer connection is closed"};
  if (!impl_->appsink) return Ended{"the track has no input"};
  auto* sink = GST_APP_SINK(impl_->appsink.get());
  // Waits for a packet up to the timeout, converted to nanoseconds: 20 ms becomes 20000000.
  gst::SamplePtr sample(gst_app_sink_try_pull_sample(sink, static_cast<GstClockTime>(timeout.count()) * GST_MSECOND));
  // No sample can mean three things, so the close and the end of the stream are ruled out before
  // it is called a timeout. The peer may have been closed during the wait, hence the second look
  // at closed.
  if (!sample) {
    if (impl_->closed) return Ended{"the peer connection is closed"};
    if (gst_app_sink_is_eos(sink)) return Ended{"the track ended"};
    return Timeout{};
  }
  RtpPacket pkt;
  GstBuffer* buf = gst_sample_get_buffer(sample.get());
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  // A buffer that does not parse as RTP is also answered with Timeout, possibly before the time is
  // up, and the caller can read on.
  if (!buf || !gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) return Timeout{};
  pkt.payload_type = gst_rtp_buffer_get_payload_type(&rtp);
  pkt.sequence_number = gst_rtp_buffer_get_seq(&rtp);
  pkt.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  pkt.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  pkt.marker = gst_rtp_buffer_get_marker(&rtp);
  auto* p = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
  // The payload pointer is valid only while the buffer is mapped, so the bytes are copied before
  // the unmap.
  pkt.payload.assign(p, p + gst_rtp_buffer_get_payload_len(&rtp));
  gst_rtp_buffer_unmap(&rtp);
  return pkt;
}

Result<void> RemoteTrack::request_keyframe() {
  if (impl_->closed) return Error("the peer connection is closed");
  if (!impl_->appsink) return Error("the track has no input");
  // An event pushed from a sink pad goes upstream to the pad linked to it, which makes the
  // appsink's end the place to start the request.
  gst::PadPtr pad(gst_element_get_static_pad(impl_->appsink.get(), "sink"));
  if (!pad) return Error("the track has no input");
  // Travels up to the RTP session, which sends the picture loss indication for this stream.
  if (!gst_pad_push_event(pad.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0)))
    return Error("the key-frame request was not sent");
  return ok();
}

std::shared_ptr<RemoteTrack::Impl> attach_receive_sink(GstElement* pipeline, GstPad* pad,
                                                       const std::string& peer_name) {
  auto t = std::make_shared<RemoteTrack::Impl>();
  // Current caps exist only once the pad has been given a format. Otherwise the query tells what
  // it could carry, and fields such as the SSRC may be missing.
  gst::CapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  if (caps && gst_caps_get_size(caps.get()) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    const char* media = gst_structure_get_string(s, "media");
    const char* enc = gst_structure_get_string(s, "encoding-name");
    std::string media_s = media ? media : "";
    std::string enc_s = enc ? enc : "";
    t->kind = media_s == "audio" ? MediaKind::Audio : media_s == "video" ? MediaKind::Video : MediaKind::Unknown;
    std::string lower = enc_s;
    // Encoding names are compared without regard to case. Other codecs keep their spelling, so
    // "video" and "VP8" give "video/VP8".
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "h264")
      t->mime = "video/H264";
    else if (lower == "opus")
      t->mime = "audio/opus";
    else
      t->mime = media_s + "/" + enc_s;
    guint ssrc = 0;
    gint pt = -1, rate = 0;
    if (gst_structure_get_uint(s, "ssrc", &ssrc)) t->ssrc = ssrc;
    if (gst_structure_get_int(s, "payload", &pt)) t->pt = pt;
    if (gst_structure_get_int(s, "clock-rate", &rate)) t->clock_rate = static_cast<std::uint32_t>(rate);
  }
  if (t->ssrc == 0 && GST_IS_GHOST_PAD(pad)) {
    // rtpbin names the pad behind webrtcbin's by session, SSRC and payload type.
    if (gst::PadPtr target{gst_ghost_pad_get_target(GST_GHOST_PAD(pad))}) {
      gst::CharPtr n(gst_pad_get_name(target.get()));
      unsigned sess = 0, ssrc = 0, pt = 0;
      // The name "recv_rtp_src_0_1234_96" gives session 0, SSRC 1234 and payload type 96. All
      // three numbers must be read, and a payload type already known from the caps is kept.
      if (n && std::sscanf(n.get(), "recv_rtp_src_%u_%u_%u", &sess, &ssrc, &pt) == 3) {
        t->ssrc = ssrc;
        if (t->pt < 0) t->pt = static_cast<int>(pt);
      }
    }
  }
  // Every remote pad goes to a sink, read or not: an unlinked one stalls the whole bundle.
  t->appsink = gst::adopt_floating(gst_element_factory_make("appsink", nullptr));
  // The track is returned without a sink; read_rtp then answers Ended and request_keyframe an
  // error.
  if (!t->appsink) {
    log::warn(kTarget, "[{}] could not make a sink for a remote track", peer_name);
    return t;
  }
  GstElement* sink = t->appsink.get();
  // With sync off, packets are available on arrival instead of at their presentation time; with
  // async off, the sink does not hold up the pipeline's state change until its first packet.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", kRemoteQueuePackets, "drop",
               TRUE, "enable-last-sample", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  // Started before it is linked, so the first packet meets an active pad.
  gst_element_sync_state_with_parent(sink);
  gst::PadPtr sinkpad(gst_element_get_static_pad(sink, "sink"));
  if (gst_pad_link(pad, sinkpad.get()) != GST_PAD_LINK_OK)
    log::warn(kTarget, "[{}] could not link a remote track", peer_name);
  return t;
}

}  // namespace kiv::rtc
