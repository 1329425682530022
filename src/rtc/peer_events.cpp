// What webrtcbin tells a peer, on webrtcbin's own thread: each callback records and posts to the peer's queue,
// never blocks and never waits for another webrtcbin operation.
#include "app_log/app_log.hpp"
#include "common/panic.hpp"
#include "rtc/peer_impl.hpp"

namespace kiv::rtc {

namespace {

using Impl = PeerConnection::Impl;
using Weak = std::weak_ptr<Impl>;

// The signal data is a heap-held weak reference. A signal that fires after the peer is gone yields
// null here, and while the returned pointer is held the peer can't be destroyed in the middle of a
// callback.
std::shared_ptr<Impl> self_of(gpointer data) { return static_cast<Weak*>(data)->lock(); }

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
  // Reached only by a value outside the listed cases. The switch has no default, so the compiler
  // can point out an enumerator that was left unhandled.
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

void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data) {
  panic::c_callback([&] {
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
      if (auto fn = s.handler(&Impl::on_candidate)) fn(c);
    });
  });
}

void on_state_cb(GObject*, GParamSpec*, gpointer data) {
  panic::c_callback([&] {
    auto self = self_of(data);
    if (!self || self->closed) return;
    GstWebRTCPeerConnectionState s;
    g_object_get(self->webrtc, "connection-state", &s, nullptr);
    auto st = to_state(s);
    self->conn_state = static_cast<int>(st);
    self->post([st](Impl& i) {
      if (i.closed) return;
      // Looked up on the runtime: reaching the transports takes webrtcbin's own locks.
      if (st == PeerConnectionState::Connected && !i.transports_watched.exchange(true)) i.watch_transports();
      if (auto fn = i.handler(&Impl::on_state)) fn(st);
    });
  });
}

void post_transport_end(Impl& self, TransportEnd e) {
  log::debug(kTarget, "[{}] {}", self.name, transport_end_name(e));
  self.post([e](Impl& i) {
    if (i.closed) return;
    if (auto fn = i.handler(&Impl::on_transport_end)) fn(e);
  });
}

// Each transport is reported once, and only after it was up: a transport still being set up is the
// connection's business. Read on webrtcbin's threads and once on the runtime, hence the atomics.
struct TransportWatch {
  Weak peer;
  std::atomic<bool> up{false};
  std::atomic<bool> reported{false};
};

void on_transport_state_cb(GObject* object, GParamSpec*, gpointer data) {
  panic::c_callback([&] {
    auto* w = static_cast<TransportWatch*>(data);
    auto self = w->peer.lock();
    if (!self || self->closed) return;
    std::optional<TransportEnd> end;
    if (GST_IS_WEBRTC_DTLS_TRANSPORT(object)) {
      GstWebRTCDTLSTransportState s = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
      g_object_get(object, "state", &s, nullptr);
      if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) w->up = true;
      if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) end = TransportEnd::DtlsClosed;
      if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) end = TransportEnd::DtlsFailed;
    } else {
      GstWebRTCSCTPTransportState s = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
      g_object_get(object, "state", &s, nullptr);
      if (s == GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) w->up = true;
      if (s == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) end = TransportEnd::SctpClosed;
    }
    if (end && w->up && !w->reported.exchange(true)) post_transport_end(*self, *end);
  });
}

void free_watch(gpointer data, GClosure*) { delete static_cast<TransportWatch*>(data); }

void on_ice_state_cb(GObject*, GParamSpec*, gpointer data) {
  panic::c_callback([&] {
    auto self = self_of(data);
    if (!self || self->closed) return;
    GstWebRTCICEConnectionState s;
    g_object_get(self->webrtc, "ice-connection-state", &s, nullptr);
    auto st = to_ice_state(s);
    self->ice_state = static_cast<int>(st);
    self->post([st](Impl& i) {
      if (auto fn = i.handler(&Impl::on_ice_state)) fn(st);
    });
  });
}

void on_gathering_cb(GObject*, GParamSpec*, gpointer data) {
  panic::c_callback([&] {
    auto self = self_of(data);
    if (!self) return;
    GstWebRTCICEGatheringState s;
    g_object_get(self->webrtc, "ice-gathering-state", &s, nullptr);
    if (s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) self->gathering_reported = false;
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || self->gathering_reported.exchange(true)) return;
    self->post([](Impl& i) {
      if (auto fn = i.handler(&Impl::on_candidate)) fn(std::nullopt);
    });
  });
}

void on_selected_pair_cb(GObject*, guint, guint, gchar*, gchar*, gpointer data) {
  panic::c_callback([&] {
    auto self = self_of(data);
    if (!self) return;
    // Looked up on the runtime: the lookup takes webrtcbin's own locks.
    self->post([](Impl& i) {
      auto pair = i.selected_pair();
      if (!pair) return;
      if (auto fn = i.handler(&Impl::on_pair)) fn(*pair);
    });
  });
}

void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  panic::c_callback([&] {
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
  });
}

void on_ssrc_active_cb(GstElement*, guint, guint, gpointer data) {
  panic::c_callback([&] {
    if (auto self = self_of(data)) self->last_rtcp_ns = steady_ns();
  });
}

void on_pad_added_cb(GstElement*, GstPad* pad, gpointer data) {
  panic::c_callback([&] {
    auto self = self_of(data);
    if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto t = attach_receive_sink(self->pipeline.get(), pad, self->name);
    auto handle = std::make_shared<RemoteTrack>(t);
    {
      std::lock_guard lk(self->m);
      self->remote_tracks.push_back(t);
    }
    self->post([handle](Impl& i) {
      if (auto fn = i.handler(&Impl::on_track)) fn(handle);
    });
  });
}

void on_new_jitterbuffer_cb(GstElement*, GstElement* jitterbuffer, guint session, guint ssrc, gpointer data) {
  panic::c_callback([&] {
    if (auto self = self_of(data); self && jitterbuffer) self->on_new_jitterbuffer(jitterbuffer, session, ssrc);
  });
}

void on_new_transceiver_cb(GstElement*, GstWebRTCRTPTransceiver* trans, gpointer) {
  // webrtcbin makes the transceiver of an offered section that no local track takes while it writes the answer,
  // where nothing else can reach it first: lost packets of what it receives are asked for again (the answer then
  // takes up the offer's NACK and RTX). Not on audio, where a peer may refuse feedback it did not offer; a local
  // track sets its own transceiver up after this.
  panic::c_callback([&] {
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    g_object_get(trans, "kind", &kind, nullptr);
    if (kind != GST_WEBRTC_KIND_AUDIO) g_object_set(trans, "do-nack", TRUE, nullptr);
  });
}

// Two deleters for the same data: a signal closure's notifier also receives the closure, while the
// bus handler's takes the data alone.
void free_weak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
void free_weak_plain(gpointer data) { delete static_cast<Weak*>(data); }

// Nobody iterates this pipeline's bus: its messages are handled as they are posted and never queued.
void handle_bus_message(GstMessage* msg, gpointer data) {
  auto self = self_of(data);
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_LATENCY:
      // Elements joined the running pipeline: distribute the latency again, off the streaming thread.
      if (self && !self->closed) {
        run_in_background([w = Weak(self)] {
          if (auto s = w.lock(); s && !s->closed && s->pipeline)
            gst_bin_recalculate_latency(GST_BIN(s->pipeline.get()));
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
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* msg, gpointer data) {
  panic::c_callback([&] { handle_bus_message(msg, data); });
  // A sync handler that drops a message owns it.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

}  // namespace

PeerConnection::Impl::~Impl() {
  GstElement* p = pipeline.release();
  GstWebRTCICE* i = ice.release();
  GObject* a = agent.release();
  if (!p) return;
  // May run on webrtcbin's own thread (the last reference dropped in a callback), where stopping the
  // pipeline would wait for that very thread: hand the stop to the blocking pool.
  run_in_background([p, i, a] {
    // The owners are declared so that the pipeline is released last, after the agent and the ICE
    // object. The state goes to NULL before any of them is dropped, as GStreamer requires of an
    // element that is to be disposed.
    gst::ElementPtr owned_pipeline(p);
    gst::ObjectPtr<GstWebRTCICE> owned_ice(i);
    gst::GObjectPtr<GObject> owned_agent(a);
    gst_element_set_state(p, GST_STATE_NULL);
  });
}

void PeerConnection::Impl::clear_handlers() {
  std::lock_guard lk(m);
  on_state = {};
  on_ice_state = {};
  on_candidate = {};
  on_pair = {};
  on_channel = {};
  on_track = {};
  on_transport_end = {};
}

void PeerConnection::Impl::watch_transports() {
  std::vector<gst::ObjectPtr<GstWebRTCDTLSTransport>> dtls;
  auto add_dtls = [&](GstWebRTCDTLSTransport* d) {
    gst::ObjectPtr<GstWebRTCDTLSTransport> owned(d);
    if (!owned) return;
    for (const auto& seen : dtls)
      if (seen.get() == owned.get()) return;
    dtls.push_back(std::move(owned));
  };
  GArray* raw_trans = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &raw_trans);
  if (gst::ArrayPtr trans{raw_trans}) {
    for (guint i = 0; i < trans->len; ++i) {
      auto* t = g_array_index(trans.get(), GstWebRTCRTPTransceiver*, i);
      GstWebRTCRTPSender* raw_sender = nullptr;
      g_object_get(t, "sender", &raw_sender, nullptr);
      if (gst::ObjectPtr<GstWebRTCRTPSender> sender{raw_sender}) {
        GstWebRTCDTLSTransport* d = nullptr;
        g_object_get(sender.get(), "transport", &d, nullptr);
        add_dtls(d);
      }
    }
  }
  GstWebRTCSCTPTransport* raw_sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &raw_sctp, nullptr);
  gst::ObjectPtr<GstWebRTCSCTPTransport> sctp(raw_sctp);
  if (sctp) {
    GstWebRTCDTLSTransport* d = nullptr;
    g_object_get(sctp.get(), "transport", &d, nullptr);
    add_dtls(d);
  }
  // A state may have moved on before the watch was connected: each is read once after connecting.
  auto watch = [this](gpointer object) {
    auto* w = new TransportWatch{weak_from_this()};
    g_signal_connect_data(object, "notify::state", G_CALLBACK(&on_transport_state_cb), w, &free_watch,
                          GConnectFlags(0));
    on_transport_state_cb(G_OBJECT(object), nullptr, w);
  };
  for (const auto& d : dtls) watch(d.get());
  if (sctp) watch(sctp.get());
}

void PeerConnection::Impl::connect_signals() {
  auto connect = [this](gpointer instance, const char* sig, GCallback cb) {
    g_signal_connect_data(instance, sig, cb, new Weak(weak_from_this()), &free_weak, GConnectFlags(0));
  };
  connect(webrtc, "on-ice-candidate", G_CALLBACK(&on_ice_candidate_cb));
  connect(webrtc, "notify::connection-state", G_CALLBACK(&on_state_cb));
  connect(webrtc, "notify::ice-connection-state", G_CALLBACK(&on_ice_state_cb));
  connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(&on_gathering_cb));
  connect(webrtc, "on-data-channel", G_CALLBACK(&on_data_channel_cb));
  connect(webrtc, "pad-added", G_CALLBACK(&on_pad_added_cb));
  connect(webrtc, "on-new-transceiver", G_CALLBACK(&on_new_transceiver_cb));
  if (agent) connect(agent.get(), "new-selected-pair", G_CALLBACK(&on_selected_pair_cb));
  if (gst::ElementPtr rtpbin{gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")}) {
    connect(rtpbin.get(), "on-ssrc-active", G_CALLBACK(&on_ssrc_active_cb));
    // After webrtcbin's own handler, which sets the buffer up from the transceiver first.
    connect(rtpbin.get(), "new-jitterbuffer", G_CALLBACK(&on_new_jitterbuffer_cb));
  }
}

// The pipeline owns the bus and the bus owns this data, so a strong reference here would be a
// cycle that keeps the peer alive for good.
void PeerConnection::Impl::install_bus_handler() {
  if (gst::ObjectPtr<GstBus> bus{gst_pipeline_get_bus(GST_PIPELINE(pipeline.get()))})
    gst_bus_set_sync_handler(bus.get(), &on_bus_message, new Weak(weak_from_this()), &free_weak_plain);
}

}  // namespace kiv::rtc
