#define GST_USE_UNSTABLE_API 1
#include "rtc/peer_connection.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "app_log/app_log.hpp"
#include "runtime/notify.hpp"

namespace kiv::rtc {

namespace asio = runtime::asio;

namespace {

constexpr std::string_view kTarget = "kiv_zuvu_agent::rtc";
constexpr std::size_t kMaxBufferedChannelEvents = 4096;
constexpr guint kRemoteQueuePackets = 512;

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    log::install_gstreamer_bridge();
  });
}

using Strand = asio::strand<runtime::Executor>;
Strand new_strand() { return asio::make_strand(runtime::executor()); }

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

std::string gerror_text(GError* e, std::string_view fallback) {
  if (!e) return std::string(fallback);
  std::string s = e->message ? e->message : std::string(fallback);
  g_error_free(e);
  return s;
}

json::Json gvalue_to_json(const GValue* v) {
  GType t = G_VALUE_TYPE(v);
  switch (G_TYPE_FUNDAMENTAL(t)) {
    case G_TYPE_BOOLEAN:
      return json::Json(static_cast<bool>(g_value_get_boolean(v)));
    case G_TYPE_INT:
      return json::Json(g_value_get_int(v));
    case G_TYPE_UINT:
      return json::Json(g_value_get_uint(v));
    case G_TYPE_INT64:
      return json::Json(static_cast<std::int64_t>(g_value_get_int64(v)));
    case G_TYPE_UINT64:
      return json::Json(static_cast<std::uint64_t>(g_value_get_uint64(v)));
    case G_TYPE_DOUBLE:
      return json::Json(g_value_get_double(v));
    case G_TYPE_FLOAT:
      return json::Json(g_value_get_float(v));
    case G_TYPE_STRING: {
      const char* s = g_value_get_string(v);
      return s ? json::Json(std::string(s)) : json::Json(nullptr);
    }
    case G_TYPE_ENUM: {
      GEnumClass* k = static_cast<GEnumClass*>(g_type_class_ref(t));
      GEnumValue* ev = g_enum_get_value(k, g_value_get_enum(v));
      json::Json out = ev ? json::Json(std::string(ev->value_nick)) : json::Json(g_value_get_enum(v));
      g_type_class_unref(k);
      return out;
    }
    default: {
      gchar* s = gst_value_serialize(v);
      json::Json out = s ? json::Json(std::string(s)) : json::Json(nullptr);
      g_free(s);
      return out;
    }
  }
}

PeerConnectionState to_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

IceConnectionState to_ice_state(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnectionState::Closed;
  }
  return IceConnectionState::Unspecified;
}

// ----------------------------------------------------------------------------------------------- promises

struct PromiseOutcome {
  bool replied = false;
  std::optional<std::string> error;  // the stack's error text
  GstStructure* reply = nullptr;     // owned copy
  ~PromiseOutcome() {
    if (reply) gst_structure_free(reply);
  }
};
using PromiseHandler = asio::any_completion_handler<void(std::shared_ptr<PromiseOutcome>)>;

struct PromiseCtx {
  std::mutex m;
  std::optional<PromiseHandler> handler;
  runtime::Executor ex;
  void complete(std::shared_ptr<PromiseOutcome> out) {
    std::optional<PromiseHandler> h;
    {
      std::lock_guard lk(m);
      h = std::exchange(handler, std::nullopt);
    }
    if (!h) return;
    // Resumes the waiting task on the runtime, never on webrtcbin's thread.
    asio::post(ex, [h = std::move(*h), out = std::move(out)]() mutable { std::move(h)(std::move(out)); });
  }
};

void on_promise_changed(GstPromise* p, gpointer data) {
  auto* ctx = static_cast<PromiseCtx*>(data);
  auto out = std::make_shared<PromiseOutcome>();
  if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
    out->replied = true;
    if (const GstStructure* r = gst_promise_get_reply(p)) {
      if (gst_structure_has_field(r, "error")) {
        GError* e = nullptr;
        gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
        out->error = gerror_text(e, "the WebRTC stack reported an error");
      } else {
        out->reply = gst_structure_copy(r);
      }
    }
  } else {
    out->error = "the operation was interrupted: the peer connection is closing";
  }
  ctx->complete(std::move(out));
}

void free_promise_ctx(gpointer data) {
  auto* ctx = static_cast<PromiseCtx*>(data);
  auto out = std::make_shared<PromiseOutcome>();
  out->error = "the operation was dropped: the peer connection is closing";
  ctx->complete(std::move(out));
  delete ctx;
}

// Starts an operation that answers through a promise and waits for it on the runtime.
template <class Start>
Task<std::shared_ptr<PromiseOutcome>> await_promise(Start start) {
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::shared_ptr<PromiseOutcome>)>(
      [start = std::move(start)](auto handler) mutable {
        auto* ctx = new PromiseCtx;
        ctx->ex = asio::get_associated_executor(handler, runtime::executor());
        ctx->handler.emplace(std::move(handler));
        GstPromise* p = gst_promise_new_with_change_func(&on_promise_changed, ctx, &free_promise_ctx);
        start(p);
        gst_promise_unref(p);
      },
      asio::use_awaitable);
  // Bound to a name first: GCC 12 may destroy a temporary of a co_await expression twice.
  co_return co_await std::move(op);
}

// ---------------------------------------------------------------------------------------------- SDP helpers

struct SdpMessage {
  GstSDPMessage* msg = nullptr;
  SdpMessage() = default;
  SdpMessage(const SdpMessage&) = delete;
  SdpMessage& operator=(const SdpMessage&) = delete;
  ~SdpMessage() {
    if (msg) gst_sdp_message_free(msg);
  }
  static std::unique_ptr<SdpMessage> parse(const std::string& text) {
    auto m = std::make_unique<SdpMessage>();
    if (gst_sdp_message_new_from_text(text.c_str(), &m->msg) != GST_SDP_OK || !m->msg) return nullptr;
    return m;
  }
};

// The payload type that a media section offers for the codec, or -1.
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
      if (sp == std::string_view::npos) continue;
      if (std::atoi(std::string(value.substr(0, sp)).c_str()) != pt) continue;
      if (key == "rtpmap") rtpmap = std::string(value.substr(sp + 1));
      if (key == "fmtp") fmtp = std::string(value.substr(sp + 1));
    }
    for (auto& c : rtpmap) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (rtpmap.rfind(want + "/", 0) != 0) continue;
    if (want == "h264") {
      if (fmtp.find("packetization-mode=1") == std::string::npos) continue;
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

std::string fmtp_value(const std::string& fmtp, const std::string& key);

// Byte-stream access units (avc caps break the payloader), with the profile and level that the negotiated
// profile-level-id names: the payloader refuses a stream whose caps lack them.
GstCaps* h264_source_caps(const std::string& fmtp) {
  std::string plid = fmtp_value(fmtp, "profile-level-id");
  if (plid.size() != 6) plid = "42e01f";
  unsigned long v = std::strtoul(plid.c_str(), nullptr, 16);
  unsigned profile_idc = (v >> 16) & 0xff, constraints = (v >> 8) & 0xff, level_idc = v & 0xff;
  const char* profile = "constrained-baseline";
  if (profile_idc == 66) profile = (constraints & 0x40) ? "constrained-baseline" : "baseline";
  else if (profile_idc == 77) profile = "main";
  else if (profile_idc == 100) profile = "high";
  std::string level = level_idc == 9 ? "1b" : (level_idc % 10 == 0 ? std::to_string(level_idc / 10)
                                                                    : fmt::format("{}.{}", level_idc / 10, level_idc % 10));
  return gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                             G_TYPE_STRING, "au", "profile", G_TYPE_STRING, profile, "level", G_TYPE_STRING,
                             level.c_str(), nullptr);
}

std::string fmtp_value(const std::string& fmtp, const std::string& key) {
  std::size_t pos = 0;
  while (pos < fmtp.size()) {
    auto end = fmtp.find(';', pos);
    auto part = fmtp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------- data channel

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  enum class EventKind { Open, Message, Close };
  struct Event {
    EventKind kind;
    DataChannelMessage message;
  };

  GstWebRTCDataChannel* channel = nullptr;  // owned reference
  std::string label;
  Strand strand = new_strand();
  mutable std::mutex m;
  Handlers handlers;
  bool dispatching = false;
  bool buffering = true;
  bool close_reported = false;
  std::atomic<bool> peer_closed{false};
  std::deque<Event> pending;
  std::vector<gulong> signal_ids;

  ~Impl() {
    if (channel) {
      for (auto id : signal_ids) g_signal_handler_disconnect(channel, id);
      gst_object_unref(channel);
    }
  }

  void deliver(const Event& e) {
    Handlers h;
    {
      std::lock_guard lk(m);
      h = handlers;
    }
    switch (e.kind) {
      case EventKind::Open:
        if (h.on_open) h.on_open();
        break;
      case EventKind::Message:
        if (h.on_message) h.on_message(e.message);
        break;
      case EventKind::Close:
        if (h.on_close) h.on_close();
        break;
    }
  }

  void post_locked(Event e) {
    asio::post(strand, [w = weak_from_this(), e = std::move(e)] {
      if (auto self = w.lock()) self->deliver(e);
    });
  }

  void enqueue(Event e) {
    std::lock_guard lk(m);
    if (e.kind == EventKind::Close) {
      if (close_reported) return;
      close_reported = true;
    }
    if (dispatching) {
      post_locked(std::move(e));
    } else if (buffering && pending.size() < kMaxBufferedChannelEvents) {
      pending.push_back(std::move(e));
    }
  }

  void start(Handlers h) {
    std::lock_guard lk(m);
    handlers = std::move(h);
    if (dispatching) return;
    dispatching = true;
    for (auto& e : pending) post_locked(std::move(e));
    pending.clear();
  }

  // A remote channel whose announcement handler installed nothing: its events have nobody to go to.
  void stop_buffering() {
    std::lock_guard lk(m);
    if (dispatching) return;
    buffering = false;
    pending.clear();
  }

  void clear_handlers() {
    std::lock_guard lk(m);
    handlers = {};
  }

  static void on_open(GstWebRTCDataChannel*, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->enqueue({EventKind::Open, {}});
  }
  static void on_close(GstWebRTCDataChannel*, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->enqueue({EventKind::Close, {}});
  }
  static void on_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock())
      self->enqueue({EventKind::Message, {true, str ? std::string(str) : std::string()}});
  }
  static void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
    if (!self) return;
    gsize n = 0;
    const void* p = bytes ? g_bytes_get_data(bytes, &n) : nullptr;
    self->enqueue({EventKind::Message, {false, p ? std::string(static_cast<const char*>(p), n) : std::string()}});
  }
  static void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); }

  void connect_signals() {
    auto connect = [&](const char* sig, GCallback cb) {
      signal_ids.push_back(g_signal_connect_data(channel, sig, cb, new std::weak_ptr<Impl>(weak_from_this()),
                                                 &Impl::free_weak, GConnectFlags(0)));
    };
    connect("on-open", G_CALLBACK(&Impl::on_open));
    connect("on-close", G_CALLBACK(&Impl::on_close));
    connect("on-message-string", G_CALLBACK(&Impl::on_string));
    connect("on-message-data", G_CALLBACK(&Impl::on_data));
  }

  State state() const {
    if (peer_closed) return State::Closed;
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &s, nullptr);
    switch (s) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return State::Open;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return State::Closing;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return State::Closed;
      default:
        return State::Connecting;
    }
  }

  static std::shared_ptr<Impl> wrap(GstWebRTCDataChannel* ch) {
    auto impl = std::make_shared<Impl>();
    impl->channel = ch;  // adopts the reference
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    impl->label = label ? label : "";
    g_free(label);
    impl->buffering = true;
    impl->connect_signals();
    return impl;
  }
};

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;
const std::string& DataChannel::label() const { return impl_->label; }
DataChannel::State DataChannel::ready_state() const { return impl_->state(); }
int DataChannel::id() const {
  gint id = -1;
  g_object_get(impl_->channel, "id", &id, nullptr);
  return id;
}
void DataChannel::set_handlers(Handlers handlers) { impl_->start(std::move(handlers)); }

Result<void> DataChannel::send_text(std::string_view text) {
  // webrtcbin stalls the channel on an empty text and fails late on one above the far end's limit.
  if (text.empty()) return Error("cannot send an empty message");
  if (text.size() > kMaxMessageBytes)
    return Error(fmt::format("message of {} bytes is above the limit of {} bytes", text.size(), kMaxMessageBytes));
  if (text.find('\0') != std::string_view::npos) return Error("cannot send a text that holds a NUL character");
  if (impl_->state() != State::Open) return Error(fmt::format("data channel {} is not open", impl_->label));
  std::string s(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, s.c_str(), &err))
    return Error(gerror_text(err, "sending on the data channel failed"));
  return ok();
}

Result<void> DataChannel::send_binary(std::span<const std::uint8_t> data) {
  if (data.empty()) return Error("cannot send an empty message");
  if (data.size() > kMaxMessageBytes)
    return Error(fmt::format("message of {} bytes is above the limit of {} bytes", data.size(), kMaxMessageBytes));
  if (impl_->state() != State::Open) return Error(fmt::format("data channel {} is not open", impl_->label));
  GBytes* b = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  bool ok_ = gst_webrtc_data_channel_send_data_full(impl_->channel, b, &err);
  g_bytes_unref(b);
  if (!ok_) return Error(gerror_text(err, "sending on the data channel failed"));
  return ok();
}

void DataChannel::close() {
  if (impl_->state() == State::Closed) return;
  gst_webrtc_data_channel_close(impl_->channel);
}

// ---------------------------------------------------------------------------------------------- local track

struct LocalTrack::Impl {
  TrackSpec spec;
  GstElement* appsrc = nullptr;      // owned references
  GstElement* payloader = nullptr;
  GstElement* capsfilter = nullptr;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  std::atomic<int> pt{96};
  std::uint32_t ssrc = 0;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<bool> request_pending{false};
  runtime::Notify notify;
  std::mutex clock_mutex;
  std::optional<GstClockTime> next_pts;

  ~Impl() {
    if (appsrc) gst_object_unref(appsrc);
    if (payloader) gst_object_unref(payloader);
    if (capsfilter) gst_object_unref(capsfilter);
    if (transceiver) gst_object_unref(transceiver);
  }

  bool is_video() const { return spec.kind == MediaKind::Video; }

  GstCaps* rtp_caps(int payload) const {
    if (is_video()) {
      auto plid = fmtp_value(spec.fmtp, "profile-level-id");
      auto lvl = fmtp_value(spec.fmtp, "level-asymmetry-allowed");
      auto pm = fmtp_value(spec.fmtp, "packetization-mode");
      // The feedback fields make webrtcbin write the a=rtcp-fb lines, without which no viewer asks for key frames.
      return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                                 "H264", "clock-rate", G_TYPE_INT, static_cast<int>(spec.clock_rate), "payload",
                                 G_TYPE_INT, payload, "packetization-mode", G_TYPE_STRING,
                                 pm.empty() ? "1" : pm.c_str(), "profile-level-id", G_TYPE_STRING,
                                 plid.empty() ? "42e01f" : plid.c_str(), "level-asymmetry-allowed", G_TYPE_STRING,
                                 lvl.empty() ? "1" : lvl.c_str(), "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE,
                                 "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE,
                                 "ssrc", G_TYPE_UINT, ssrc, nullptr);
    }
    GstCaps* c = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                     G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT,
                                     static_cast<int>(spec.clock_rate), "payload", G_TYPE_INT, payload,
                                     "encoding-params", G_TYPE_STRING,
                                     std::to_string(spec.channels ? spec.channels : 2).c_str(), "ssrc", G_TYPE_UINT,
                                     ssrc, nullptr);
    auto minptime = fmtp_value(spec.fmtp, "minptime");
    auto fec = fmtp_value(spec.fmtp, "useinbandfec");
    if (!minptime.empty()) gst_caps_set_simple(c, "minptime", G_TYPE_STRING, minptime.c_str(), nullptr);
    if (!fec.empty()) gst_caps_set_simple(c, "useinbandfec", G_TYPE_STRING, fec.c_str(), nullptr);
    return c;
  }

  void set_payload_type(int payload) {
    if (payload < 0 || payload == pt.load()) return;
    pt = payload;
    g_object_set(payloader, "pt", static_cast<guint>(payload), nullptr);
    GstCaps* caps = rtp_caps(payload);
    g_object_set(capsfilter, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }

  void keyframe_requested() {
    ++requests;
    request_pending = true;
    notify.notify_one();
  }

  void close() {
    closed = true;
    notify.notify_one();
  }

  static GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (ev && gst_video_event_is_force_key_unit(ev)) {
      if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->keyframe_requested();
    }
    return GST_PAD_PROBE_OK;
  }
  static void free_weak(gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); }
};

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
  {
    // The media clock advances by the samples' durations, like a live source; it is pulled forward again when
    // the writer paused so that timestamps never fall behind the pipeline's running time.
    std::lock_guard lk(impl_->clock_mutex);
    GstClockTime now = 0;
    if (GstClock* clock = gst_element_get_clock(impl_->appsrc)) {
      now = gst_clock_get_time(clock) - gst_element_get_base_time(impl_->appsrc);
      gst_object_unref(clock);
    }
    GstClockTime pts = impl_->next_pts.value_or(now);
    if (pts + 500 * GST_MSECOND < now) pts = now;
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    impl_->next_pts = pts + static_cast<GstClockTime>(duration.count());
  }
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(impl_->appsrc), buf);
  if (r != GST_FLOW_OK) return Error(fmt::format("writing the sample failed: {}", gst_flow_get_name(r)));
  return ok();
}

Task<bool> LocalTrack::next_keyframe_request() {
  auto impl = impl_;
  for (;;) {
    if (impl->request_pending.exchange(false)) co_return true;
    if (impl->closed) co_return false;
    co_await impl->notify.notified();
  }
}

// ---------------------------------------------------------------------------------------------- remote track

struct RemoteTrack::Impl {
  GstElement* appsink = nullptr;  // owned reference
  MediaKind kind = MediaKind::Unknown;
  std::string mime;
  std::uint32_t ssrc = 0;
  int pt = -1;
  std::uint32_t clock_rate = 0;
  std::atomic<bool> closed{false};
  ~Impl() {
    if (appsink) gst_object_unref(appsink);
  }
};

RemoteTrack::RemoteTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteTrack::~RemoteTrack() = default;
MediaKind RemoteTrack::kind() const { return impl_->kind; }
std::string RemoteTrack::mime_type() const { return impl_->mime; }
std::uint32_t RemoteTrack::ssrc() const { return impl_->ssrc; }
int RemoteTrack::payload_type() const { return impl_->pt; }
std::uint32_t RemoteTrack::clock_rate() const { return impl_->clock_rate; }

RemoteTrack::ReadResult RemoteTrack::read_rtp(std::chrono::milliseconds timeout) {
  if (impl_->closed) return Ended{"the peer connection is closed"};
  GstSample* sample = gst_app_sink_try_pull_sample(
      GST_APP_SINK(impl_->appsink), static_cast<GstClockTime>(timeout.count()) * GST_MSECOND);
  if (!sample) {
    if (impl_->closed) return Ended{"the peer connection is closed"};
    if (gst_app_sink_is_eos(GST_APP_SINK(impl_->appsink))) return Ended{"the track ended"};
    return Timeout{};
  }
  RtpPacket pkt;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  bool parsed = buf && gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp);
  if (parsed) {
    pkt.payload_type = gst_rtp_buffer_get_payload_type(&rtp);
    pkt.sequence_number = gst_rtp_buffer_get_seq(&rtp);
    pkt.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    pkt.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    pkt.marker = gst_rtp_buffer_get_marker(&rtp);
    auto* p = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
    pkt.payload.assign(p, p + gst_rtp_buffer_get_payload_len(&rtp));
    gst_rtp_buffer_unmap(&rtp);
  }
  gst_sample_unref(sample);
  if (!parsed) return Timeout{};
  return pkt;
}

Result<void> RemoteTrack::request_keyframe() {
  if (impl_->closed) return Error("the peer connection is closed");
  GstPad* pad = gst_element_get_static_pad(impl_->appsink, "sink");
  if (!pad) return Error("the track has no input");
  // Travels up to the RTP session, which sends the picture loss indication for this stream.
  gboolean handled = gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
  gst_object_unref(pad);
  if (!handled) return Error("the key-frame request was not sent");
  return ok();
}

// ---------------------------------------------------------------------------------------------- peer

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  std::string name;
  GstElement* pipeline = nullptr;  // owned
  GstElement* webrtc = nullptr;    // borrowed from the pipeline
  GstWebRTCICE* ice = nullptr;     // owned
  GObject* agent = nullptr;        // owned (NiceAgent)
  Strand strand = new_strand();
  std::atomic<bool> closed{false};
  std::atomic<int> conn_state{static_cast<int>(PeerConnectionState::New)};
  std::atomic<int> ice_state{static_cast<int>(IceConnectionState::New)};
  std::atomic<std::int64_t> last_rtcp_ns{0};
  std::atomic<bool> gathering_reported{false};

  mutable std::mutex m;
  std::function<void(PeerConnectionState)> on_state;
  std::function<void(IceConnectionState)> on_ice_state;
  std::function<void(std::optional<IceCandidateInit>)> on_candidate;
  std::function<void(CandidatePair)> on_pair;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  std::function<void(std::shared_ptr<RemoteTrack>)> on_track;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<std::shared_ptr<LocalTrack::Impl>> local_tracks;
  std::vector<std::shared_ptr<RemoteTrack::Impl>> remote_tracks;
  std::vector<int> used_mlines;
  std::optional<SessionDescription> local_desc, remote_desc;
  std::map<int, std::string> local_mids;  // m-line index -> mid of our own description
  // "address:port" -> related address and port, from the candidate texts seen on either side.
  std::map<std::string, std::pair<std::string, std::uint16_t>> related;
  int track_serial = 0;

  ~Impl() {
    GstElement* p = std::exchange(pipeline, nullptr);
    GstWebRTCICE* i = std::exchange(ice, nullptr);
    GObject* a = std::exchange(agent, nullptr);
    if (!p) return;
    // May run on webrtcbin's own thread (the last reference dropped in a callback), where stopping the
    // pipeline would wait for that very thread: hand the stop to the blocking pool.
    runtime::Runtime::instance().submit_blocking([p, i, a] {
      gst_element_set_state(p, GST_STATE_NULL);
      if (a) g_object_unref(a);
      if (i) gst_object_unref(i);
      gst_object_unref(p);
    });
  }

  template <class F>
  void post(F f) {
    asio::post(strand, [w = weak_from_this(), f = std::move(f)]() mutable {
      if (auto self = w.lock()) f(*self);
    });
  }

  void remember_related(const std::string& candidate) {
    auto t = split_fields(candidate);
    if (t.size() < 8) return;
    std::string key = t[4] + ":" + t[5];
    for (std::size_t i = 8; i + 1 < t.size(); i += 2) {
      if (t[i] == "raddr") {
        std::uint16_t port = 0;
        for (std::size_t j = 8; j + 1 < t.size(); j += 2)
          if (t[j] == "rport") port = static_cast<std::uint16_t>(std::atoi(t[j + 1].c_str()));
        std::lock_guard lk(m);
        related[key] = {t[i + 1], port};
      }
    }
  }

  static std::vector<std::string> split_fields(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
      if (c == ' ') {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
  }

  // --- callbacks on webrtcbin's thread: record and enqueue only.

  static std::shared_ptr<Impl> self_of(gpointer data) { return static_cast<std::weak_ptr<Impl>*>(data)->lock(); }

  static void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto self = self_of(data);
    if (!self || !candidate) return;
    IceCandidateInit c;
    c.candidate = candidate;
    c.sdp_mline_index = static_cast<std::uint16_t>(mline);
    {
      std::lock_guard lk(self->m);
      auto it = self->local_mids.find(static_cast<int>(mline));
      if (it != self->local_mids.end()) c.sdp_mid = it->second;
    }
    self->remember_related(c.candidate);
    self->post([c = std::move(c)](Impl& s) {
      auto fn = s.handler(&Impl::on_candidate);
      if (fn) fn(c);
    });
  }

  template <class F>
  F handler(F Impl::*member) {
    std::lock_guard lk(m);
    return this->*member;
  }

  static void on_state_cb(GObject*, GParamSpec*, gpointer data) {
    auto self = self_of(data);
    if (!self || self->closed) return;
    GstWebRTCPeerConnectionState s;
    g_object_get(self->webrtc, "connection-state", &s, nullptr);
    auto st = to_state(s);
    self->conn_state = static_cast<int>(st);
    self->post([st](Impl& i) {
      if (i.closed) return;
      if (auto fn = i.handler(&Impl::on_state)) fn(st);
    });
  }

  static void on_ice_state_cb(GObject*, GParamSpec*, gpointer data) {
    auto self = self_of(data);
    if (!self || self->closed) return;
    GstWebRTCICEConnectionState s;
    g_object_get(self->webrtc, "ice-connection-state", &s, nullptr);
    auto st = to_ice_state(s);
    self->ice_state = static_cast<int>(st);
    self->post([st](Impl& i) {
      if (auto fn = i.handler(&Impl::on_ice_state)) fn(st);
    });
  }

  static void on_gathering_cb(GObject*, GParamSpec*, gpointer data) {
    auto self = self_of(data);
    if (!self) return;
    GstWebRTCICEGatheringState s;
    g_object_get(self->webrtc, "ice-gathering-state", &s, nullptr);
    if (s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) self->gathering_reported = false;
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || self->gathering_reported.exchange(true)) return;
    self->post([](Impl& i) {
      if (auto fn = i.handler(&Impl::on_candidate)) fn(std::nullopt);
    });
  }

  static void on_selected_pair_cb(GObject*, guint, guint, gchar*, gchar*, gpointer data) {
    auto self = self_of(data);
    if (!self) return;
    // Looked up on the runtime: the lookup takes webrtcbin's own locks.
    self->post([](Impl& i) {
      auto pair = i.selected_pair();
      if (!pair) return;
      if (auto fn = i.handler(&Impl::on_pair)) fn(*pair);
    });
  }

  static void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    auto self = self_of(data);
    if (!self || !ch) return;
    auto impl = DataChannel::Impl::wrap(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)));
    auto handle = std::make_shared<DataChannel>(impl);
    {
      std::lock_guard lk(self->m);
      self->channels.push_back(handle);
    }
    self->post([handle, impl](Impl& i) {
      if (auto fn = i.handler(&Impl::on_channel)) fn(handle);
      impl->stop_buffering();
    });
  }

  static void on_ssrc_active_cb(GstElement*, guint, guint, gpointer data) {
    if (auto self = self_of(data)) self->last_rtcp_ns = steady_ns();
  }

  static void on_pad_added_cb(GstElement*, GstPad* pad, gpointer data) {
    auto self = self_of(data);
    if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    self->add_remote_pad(pad);
  }

  void add_remote_pad(GstPad* pad) {
    auto t = std::make_shared<RemoteTrack::Impl>();
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    if (caps && gst_caps_get_size(caps) > 0) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      const char* media = gst_structure_get_string(s, "media");
      const char* enc = gst_structure_get_string(s, "encoding-name");
      std::string media_s = media ? media : "";
      std::string enc_s = enc ? enc : "";
      t->kind = media_s == "audio" ? MediaKind::Audio : media_s == "video" ? MediaKind::Video : MediaKind::Unknown;
      std::string lower = enc_s;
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
    if (caps) gst_caps_unref(caps);
    if (t->ssrc == 0) {
      // rtpbin names the pad behind webrtcbin's by session, SSRC and payload type.
      if (GstPad* target = GST_IS_GHOST_PAD(pad) ? gst_ghost_pad_get_target(GST_GHOST_PAD(pad)) : nullptr) {
        gchar* n = gst_pad_get_name(target);
        unsigned sess = 0, ssrc = 0, pt = 0;
        if (n && std::sscanf(n, "recv_rtp_src_%u_%u_%u", &sess, &ssrc, &pt) == 3) {
          t->ssrc = ssrc;
          if (t->pt < 0) t->pt = static_cast<int>(pt);
        }
        g_free(n);
        gst_object_unref(target);
      }
    }
    // Every remote pad goes to a sink, read or not: an unlinked one stalls the whole bundle.
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", kRemoteQueuePackets,
                 "drop", TRUE, "enable-last-sample", FALSE, nullptr);
    t->appsink = GST_ELEMENT(gst_object_ref(sink));
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    if (gst_pad_link(pad, sinkpad) != GST_PAD_LINK_OK) log::warn(kTarget, "[{}] could not link a remote track", name);
    gst_object_unref(sinkpad);
    auto handle = std::make_shared<RemoteTrack>(t);
    {
      std::lock_guard lk(m);
      remote_tracks.push_back(t);
    }
    post([handle](Impl& i) {
      if (auto fn = i.handler(&Impl::on_track)) fn(handle);
    });
  }

  static void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); }

  // Nobody iterates this pipeline's bus: its messages are handled as they are posted and never queued.
  static GstBusSyncReply on_bus_message(GstBus*, GstMessage* msg, gpointer data) {
    auto self = self_of(data);
    switch (GST_MESSAGE_TYPE(msg)) {
      case GST_MESSAGE_LATENCY:
        // Elements joined the running pipeline: distribute the latency again, off the streaming thread.
        if (self && !self->closed) {
          runtime::Runtime::instance().submit_blocking([w = std::weak_ptr<Impl>(self)] {
            if (auto s = w.lock(); s && !s->closed && s->pipeline) gst_bin_recalculate_latency(GST_BIN(s->pipeline));
          });
        }
        break;
      case GST_MESSAGE_ERROR: {
        GError* e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        log::warn(kTarget, "[{}] {}: {}", self ? self->name : "peer", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)),
                  gerror_text(e, "error"));
        break;
      }
      default:
        break;
    }
    // A sync handler that drops a message owns it.
    gst_message_unref(msg);
    return GST_BUS_DROP;
  }
  static void free_weak_plain(gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); }

  void connect(gpointer instance, const char* sig, GCallback cb) {
    g_signal_connect_data(instance, sig, cb, new std::weak_ptr<Impl>(weak_from_this()), &Impl::free_weak,
                          GConnectFlags(0));
  }

  // --- lookups

  GstWebRTCICEStream* ice_stream() {
    // Under max-bundle one transport carries everything: reach it through a sender or the SCTP transport.
    GstWebRTCDTLSTransport* dtls = nullptr;
    GArray* trans = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &trans);
    if (trans) {
      for (guint i = 0; i < trans->len && !dtls; ++i) {
        auto* t = g_array_index(trans, GstWebRTCRTPTransceiver*, i);
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get(t, "sender", &sender, nullptr);
        if (sender) {
          g_object_get(sender, "transport", &dtls, nullptr);
          gst_object_unref(sender);
        }
      }
      g_array_unref(trans);
    }
    if (!dtls) {
      GstWebRTCSCTPTransport* sctp = nullptr;
      g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
      if (sctp) {
        g_object_get(sctp, "transport", &dtls, nullptr);
        gst_object_unref(sctp);
      }
    }
    if (!dtls) return nullptr;
    GstWebRTCICETransport* icet = nullptr;
    g_object_get(dtls, "transport", &icet, nullptr);
    gst_object_unref(dtls);
    if (!icet) return nullptr;
    GstWebRTCICEStream* stream = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(icet), "stream")) g_object_get(icet, "stream", &stream, nullptr);
    gst_object_unref(icet);
    return stream;
  }

  CandidateInfo info_of(const GstWebRTCICECandidateStats* s) {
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

  std::optional<CandidatePair> selected_pair() {
    if (closed || !ice) return std::nullopt;
    GstWebRTCICEStream* stream = ice_stream();
    if (!stream) return std::nullopt;
    GstWebRTCICECandidateStats *l = nullptr, *r = nullptr;
    std::optional<CandidatePair> out;
    if (gst_webrtc_ice_get_selected_pair(ice, stream, &l, &r) && l && r) out = CandidatePair{info_of(l), info_of(r)};
    if (l) gst_webrtc_ice_candidate_stats_free(l);
    if (r) gst_webrtc_ice_candidate_stats_free(r);
    gst_object_unref(stream);
    return out;
  }

  void update_payload_types() {
    std::unique_ptr<SdpMessage> remote;
    {
      std::lock_guard lk(m);
      if (remote_desc) remote = SdpMessage::parse(remote_desc->sdp);
    }
    if (!remote) return;
    std::vector<std::shared_ptr<LocalTrack::Impl>> tracks;
    {
      std::lock_guard lk(m);
      tracks = local_tracks;
    }
    for (auto& t : tracks) {
      guint mline = G_MAXUINT;
      g_object_get(t->transceiver, "mlineindex", &mline, nullptr);
      if (mline == G_MAXUINT || mline >= gst_sdp_message_medias_len(remote->msg)) continue;
      t->set_payload_type(payload_type_for(gst_sdp_message_get_media(remote->msg, mline), t->spec));
    }
  }
};

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  // Without close() the handlers may still hold this peer's parts: drop them so the pipeline can go.
  std::lock_guard lk(impl_->m);
  impl_->on_state = {};
  impl_->on_ice_state = {};
  impl_->on_candidate = {};
  impl_->on_pair = {};
  impl_->on_channel = {};
  impl_->on_track = {};
  for (auto& t : impl_->local_tracks) t->close();
  for (auto& t : impl_->remote_tracks) t->closed = true;
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(PeerConfig config) {
  ensure_gstreamer();
  auto impl = std::make_shared<Impl>();
  impl->name = config.name.empty() ? "peer" : config.name;
  impl->pipeline = gst_pipeline_new((impl->name + "-pipeline").c_str());
  impl->webrtc = gst_element_factory_make("webrtcbin", impl->name.c_str());
  if (!impl->pipeline || !impl->webrtc) {
    if (impl->webrtc) gst_object_unref(impl->webrtc);
    impl->webrtc = nullptr;
    return Error("the WebRTC stack is not installed (webrtcbin is missing)");
  }
  gst_object_ref_sink(impl->pipeline);
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
               config.ice_transport_policy == IceTransportPolicy::Relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                        : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);

  // ICE: UDP only, no UPnP, and only the addresses that pass the filters.
  g_object_get(impl->webrtc, "ice-agent", &impl->ice, nullptr);
  if (impl->ice) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(impl->ice), "ice-tcp"))
      g_object_set(impl->ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(impl->ice), "agent")) {
      g_object_get(impl->ice, "agent", &impl->agent, nullptr);
      if (impl->agent) g_object_set(impl->agent, "upnp", FALSE, nullptr);
    }
    auto addresses = filtered_local_addresses(config.settings);
    if (addresses.empty()) {
      // libnice gathers on every interface when it is given no address. With nothing acceptable, give it one
      // that no interface holds (TEST-NET-1): binding fails and no host candidate is offered.
      addresses.push_back("192.0.2.1");
    }
    for (const auto& a : addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(impl->ice, "add-local-ip-address", a.c_str(), &added);
      if (!added) log::warn(kTarget, "[{}] the ICE agent refused the local address {}", impl->name, a);
    }
  }

  // Servers: webrtcbin takes a single STUN server; every TURN URL is added with its credentials in the URI.
  bool have_stun = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      std::string_view u(url);
      if (u.starts_with("stun:")) {
        if (have_stun) {
          log::warn(kTarget, "[{}] only one STUN server can be used: skipping {}", impl->name, url);
          continue;
        }
        std::string rest(u.substr(5));
        if (rest.starts_with("//")) rest.erase(0, 2);
        rest = rest.substr(0, rest.find('?'));
        std::string uri = "stun://" + rest;
        g_object_set(impl->webrtc, "stun-server", uri.c_str(), nullptr);
        have_stun = true;
      } else if (u.starts_with("turn:") || u.starts_with("turns:")) {
        bool secure = u.starts_with("turns:");
        std::string rest(u.substr(secure ? 6 : 5));
        if (rest.starts_with("//")) rest.erase(0, 2);
        std::string uri = std::string(secure ? "turns://" : "turn://") + percent_encode(server.username) + ":" +
                          percent_encode(server.credential) + "@" + rest;
        gboolean added = FALSE;
        g_signal_emit_by_name(impl->webrtc, "add-turn-server", uri.c_str(), &added);
        if (!added) log::warn(kTarget, "[{}] the TURN server {} was refused", impl->name, url);
      } else {
        log::warn(kTarget, "[{}] unsupported ICE server URL skipped: {}", impl->name, url);
      }
    }
  }

  impl->connect(impl->webrtc, "on-ice-candidate", G_CALLBACK(&Impl::on_ice_candidate_cb));
  impl->connect(impl->webrtc, "notify::connection-state", G_CALLBACK(&Impl::on_state_cb));
  impl->connect(impl->webrtc, "notify::ice-connection-state", G_CALLBACK(&Impl::on_ice_state_cb));
  impl->connect(impl->webrtc, "notify::ice-gathering-state", G_CALLBACK(&Impl::on_gathering_cb));
  impl->connect(impl->webrtc, "on-data-channel", G_CALLBACK(&Impl::on_data_channel_cb));
  impl->connect(impl->webrtc, "pad-added", G_CALLBACK(&Impl::on_pad_added_cb));
  if (impl->agent) impl->connect(impl->agent, "new-selected-pair", G_CALLBACK(&Impl::on_selected_pair_cb));
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl->webrtc), "rtpbin")) {
    impl->connect(rtpbin, "on-ssrc-active", G_CALLBACK(&Impl::on_ssrc_active_cb));
    gst_object_unref(rtpbin);
  }

  if (GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline))) {
    gst_bus_set_sync_handler(bus, &Impl::on_bus_message, new std::weak_ptr<Impl>(impl), &Impl::free_weak_plain);
    gst_object_unref(bus);
  }
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Error("the WebRTC stack could not start the peer connection");
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

const std::string& PeerConnection::name() const { return impl_->name; }

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label) {
  if (impl_->closed) return Error("the peer connection is closed");
  if (label.size() > 65535) return Error("data channel label too long");
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
  if (!ch) return Error(fmt::format("the WebRTC stack could not create the data channel {}", label));
  auto handle = std::make_shared<DataChannel>(DataChannel::Impl::wrap(ch));
  std::lock_guard lk(impl_->m);
  impl_->channels.push_back(handle);
  return handle;
}

Result<std::shared_ptr<LocalTrack>> PeerConnection::add_track(const TrackSpec& spec) {
  auto& p = *impl_;
  if (p.closed) return Error("the peer connection is closed");
  std::string mime = spec.mime_type;
  for (auto& c : mime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool video = mime == "video/h264";
  if (!video && mime != "audio/opus") return Error(fmt::format("unsupported codec {}", spec.mime_type));

  auto t = std::make_shared<LocalTrack::Impl>();
  t->spec = spec;
  t->spec.kind = video ? MediaKind::Video : MediaKind::Audio;
  t->ssrc = g_random_int();
  int serial;
  {
    std::lock_guard lk(p.m);
    serial = p.track_serial++;
  }
  auto el = [&](const char* factory, const std::string& suffix) {
    return gst_element_factory_make(factory, fmt::format("{}-{}{}", p.name, suffix, serial).c_str());
  };
  GstElement* src = el("appsrc", "src");
  GstElement* pay = el(video ? "rtph264pay" : "rtpopuspay", "pay");
  GstElement* filter = el("capsfilter", "caps");
  if (!src || !pay || !filter) {
    for (GstElement* e : {src, pay, filter})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return Error("the WebRTC stack lacks the RTP payloaders");
  }

  // An answering peer takes the offer's section of this kind and its payload type.
  int mline = -1;
  int pt = video ? 96 : 111;
  {
    std::unique_ptr<SdpMessage> remote;
    std::vector<int> used;
    {
      std::lock_guard lk(p.m);
      if (p.remote_desc && p.remote_desc->type == "offer") remote = SdpMessage::parse(p.remote_desc->sdp);
      used = p.used_mlines;
    }
    if (remote) {
      for (guint i = 0; i < gst_sdp_message_medias_len(remote->msg); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(remote->msg, i);
        if (std::string_view(gst_sdp_media_get_media(media)) != (video ? "video" : "audio")) continue;
        if (std::find(used.begin(), used.end(), static_cast<int>(i)) != used.end()) continue;
        int offered = payload_type_for(media, t->spec);
        if (offered < 0) continue;
        mline = static_cast<int>(i);
        pt = offered;
        break;
      }
    }
  }
  t->pt = pt;

  GstCaps* src_caps = video ? h264_source_caps(t->spec.fmtp)
                            : gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels",
                                                  G_TYPE_INT, 1, "rate", G_TYPE_INT, 48000, nullptr);
  // A stalled transport drops old samples instead of queueing without bound.
  g_object_set(src, "caps", src_caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
               "max-bytes", static_cast<guint64>(4 * 1024 * 1024), "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM,
               nullptr);
  gst_caps_unref(src_caps);
  g_object_set(pay, "pt", static_cast<guint>(pt), "ssrc", t->ssrc, "mtu", 1200u, nullptr);
  if (video) g_object_set(pay, "config-interval", -1, "aggregate-mode", 1 /* zero-latency */, nullptr);
  GstCaps* rtp = t->rtp_caps(pt);
  g_object_set(filter, "caps", rtp, nullptr);
  gst_caps_unref(rtp);

  t->appsrc = GST_ELEMENT(gst_object_ref(src));
  t->payloader = GST_ELEMENT(gst_object_ref(pay));
  t->capsfilter = GST_ELEMENT(gst_object_ref(filter));
  gst_bin_add_many(GST_BIN(p.pipeline), src, pay, filter, nullptr);
  if (!gst_element_link_many(src, pay, filter, nullptr)) return Error("the WebRTC stack could not link the track");

  std::string pad_name = mline >= 0 ? fmt::format("sink_{}", mline) : std::string("sink_%u");
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(p.webrtc), "sink_%u");
  GstPad* sinkpad = gst_element_request_pad(p.webrtc, templ, mline >= 0 ? pad_name.c_str() : nullptr, nullptr);
  if (!sinkpad) return Error("the WebRTC stack could not add the track");
  GstPad* srcpad = gst_element_get_static_pad(filter, "src");
  GstPadLinkReturn lr = gst_pad_link(srcpad, sinkpad);
  gst_object_unref(srcpad);
  g_object_get(sinkpad, "transceiver", &t->transceiver, nullptr);
  gst_object_unref(sinkpad);
  if (lr != GST_PAD_LINK_OK || !t->transceiver)
    return Error(fmt::format("the WebRTC stack could not attach the track: {}", gst_pad_link_get_name(lr)));
  g_object_set(t->transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
  // Retransmissions let Chromium recover from loss; on audio they make it refuse the offer.
  if (video) g_object_set(t->transceiver, "do-nack", TRUE, nullptr);

  GstPad* paysrc = gst_element_get_static_pad(pay, "src");
  gst_pad_add_probe(paysrc, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &LocalTrack::Impl::on_upstream_event,
                    new std::weak_ptr<LocalTrack::Impl>(t), &LocalTrack::Impl::free_weak);
  gst_object_unref(paysrc);

  for (GstElement* e : {src, pay, filter}) gst_element_sync_state_with_parent(e);
  gst_element_post_message(p.pipeline, gst_message_new_latency(GST_OBJECT(p.pipeline)));
  {
    std::lock_guard lk(p.m);
    p.local_tracks.push_back(t);
    if (mline >= 0) p.used_mlines.push_back(mline);
  }
  return std::make_shared<LocalTrack>(t);
}

namespace {
Result<SessionDescription> description_from(const GstStructure* reply, const char* field, const char* type) {
  GstWebRTCSessionDescription* d = nullptr;
  if (!reply || !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr) || !d)
    return Error(fmt::format("the WebRTC stack returned no {}", field));
  gchar* text = gst_sdp_message_as_text(d->sdp);
  SessionDescription out{type, text ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(d);
  return out;
}

Result<GstWebRTCSessionDescription*> to_gst_description(const SessionDescription& desc) {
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
  if (auto v = validate_sdp(desc.sdp); !v) return v.error();
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(desc.sdp.c_str(), &msg) != GST_SDP_OK || !msg)
    return Error("invalid SDP: it could not be parsed");
  return gst_webrtc_session_description_new(type, msg);
}
}  // namespace

Task<Result<SessionDescription>> PeerConnection::create_offer() {
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  auto out = co_await await_promise(
      [w = impl->webrtc](GstPromise* p) { g_signal_emit_by_name(w, "create-offer", nullptr, p); });
  if (out->error) co_return Error(*out->error);
  co_return description_from(out->reply, "offer", "offer");
}

Task<Result<SessionDescription>> PeerConnection::create_answer() {
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  {
    std::lock_guard lk(impl->m);
    if (!impl->remote_desc || impl->remote_desc->type != "offer")
      co_return Error("cannot create an answer without a remote offer");
  }
  auto out = co_await await_promise(
      [w = impl->webrtc](GstPromise* p) { g_signal_emit_by_name(w, "create-answer", nullptr, p); });
  if (out->error) co_return Error(*out->error);
  co_return description_from(out->reply, "answer", "answer");
}

Task<Result<void>> PeerConnection::set_local_description(SessionDescription desc) {
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  auto gd = to_gst_description(desc);
  if (!gd) co_return gd.error();
  // The mids of our own sections, for the candidates that follow.
  std::map<int, std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len((*gd)->sdp); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media((*gd)->sdp, i), "mid");
    if (mid) mids[static_cast<int>(i)] = mid;
  }
  {
    std::lock_guard lk(impl->m);
    impl->local_mids = std::move(mids);
  }
  GstWebRTCSessionDescription* d = *gd;
  auto out = co_await await_promise(
      [w = impl->webrtc, d](GstPromise* p) { g_signal_emit_by_name(w, "set-local-description", d, p); });
  gst_webrtc_session_description_free(d);
  if (out->error) co_return Error(*out->error);
  {
    std::lock_guard lk(impl->m);
    impl->local_desc = std::move(desc);
  }
  co_return ok();
}

Task<Result<void>> PeerConnection::set_remote_description(SessionDescription desc) {
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  auto gd = to_gst_description(desc);
  if (!gd) co_return gd.error();
  GstWebRTCSessionDescription* d = *gd;
  auto out = co_await await_promise(
      [w = impl->webrtc, d](GstPromise* p) { g_signal_emit_by_name(w, "set-remote-description", d, p); });
  gst_webrtc_session_description_free(d);
  if (out->error) co_return Error(*out->error);
  {
    std::lock_guard lk(impl->m);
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
  auto sdp = SdpMessage::parse(remote->sdp);
  guint sections = sdp ? gst_sdp_message_medias_len(sdp->msg) : 0;
  guint mline = 0;
  if (candidate.sdp_mline_index) {
    mline = *candidate.sdp_mline_index;
  } else if (candidate.sdp_mid) {
    bool found = false;
    for (guint i = 0; i < sections && !found; ++i) {
      const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp->msg, i), "mid");
      if (mid && *candidate.sdp_mid == mid) {
        mline = i;
        found = true;
      }
    }
    if (!found) co_return Error(fmt::format("no media section with mid {}", *candidate.sdp_mid));
  } else {
    co_return Error("the candidate has neither sdpMid nor sdpMLineIndex");
  }
  if (mline >= sections) co_return Error(fmt::format("no media section {}", mline));
  std::string text = candidate.candidate;
  if (text.starts_with("a=")) text.erase(0, 2);
  impl->remember_related(text);
  g_signal_emit_by_name(impl->webrtc, "add-ice-candidate", mline, text.c_str());
  co_return ok();
}

Task<Result<StatsReport>> PeerConnection::get_stats() {
  auto impl = impl_;
  if (impl->closed) co_return Error("the peer connection is closed");
  auto out = co_await await_promise(
      [w = impl->webrtc](GstPromise* p) { g_signal_emit_by_name(w, "get-stats", nullptr, p); });
  if (out->error) co_return Error(*out->error);
  StatsReport report;
  if (!out->reply) co_return report;
  gst_structure_foreach(
      out->reply,
      [](GQuark field, const GValue* value, gpointer data) -> gboolean {
        auto* r = static_cast<StatsReport*>(data);
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
        const GstStructure* s = gst_value_get_structure(value);
        StatsEntry e;
        e.id = g_quark_to_string(field);
        e.fields = json::Json::object();
        gst_structure_foreach(
            s,
            [](GQuark f, const GValue* v, gpointer d) -> gboolean {
              (*static_cast<json::Json*>(d))[g_quark_to_string(f)] = gvalue_to_json(v);
              return TRUE;
            },
            &e.fields);
        if (e.fields.contains("type") && e.fields["type"].is_string()) e.type = e.fields["type"].get<std::string>();
        r->push_back(std::move(e));
        return TRUE;
      },
      &report);
  co_return report;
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
  GstElement* pipeline = impl->pipeline;
  co_await runtime::run_blocking([pipeline] { gst_element_set_state(pipeline, GST_STATE_NULL); });
  impl->conn_state = static_cast<int>(PeerConnectionState::Closed);
  // What the far end can no longer say: every channel closed, and the peer with them. Then the handlers go, so
  // that nothing they hold keeps this peer alive.
  for (auto& ch : channels) {
    auto ci = ch->impl_;
    ci->peer_closed = true;
    ci->enqueue({DataChannel::Impl::EventKind::Close, {}});
    asio::post(ci->strand, [ci] { ci->clear_handlers(); });
  }
  auto fn = impl->handler(&Impl::on_state);
  auto done = std::make_shared<runtime::Notify>();
  asio::post(impl->strand, [impl, fn, channels, done] {
    if (fn) fn(PeerConnectionState::Closed);
    {
      std::lock_guard lk(impl->m);
      impl->on_state = {};
      impl->on_ice_state = {};
      impl->on_candidate = {};
      impl->on_pair = {};
      impl->on_channel = {};
      impl->on_track = {};
      impl->channels.clear();
    }
    done->notify_one();
  });
  co_await done->notified();
}

}  // namespace kiv::rtc
