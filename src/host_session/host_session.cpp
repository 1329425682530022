#include "host_session/host_session.hpp"

#include "app_log/app_log.hpp"
#include "rtc/ice_log.hpp"
#include "session_crypto/session_keys.hpp"
#include "signaling_client/signaling_client.hpp"
#include "host_session/control_channel.hpp"

namespace kiv::host_session {

using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_installers_mutex;
ChannelInstallers g_installers;

// The pipeline's writes go to the session's H.264 track.
class TrackSink final : public encode::VideoSampleSink {
 public:
  explicit TrackSink(std::shared_ptr<rtc::LocalTrack> track) : track_(std::move(track)) {}
  Result<void> write_sample(encode::VideoSample sample) override {
    return track_->write_sample(sample.data, sample.duration);
  }

 private:
  std::shared_ptr<rtc::LocalTrack> track_;
};

// The peer is gone (failed, closed, or silent): stop the session's work and tell the backend loop.
void post_peer_gone(const std::string& session_id, const Flag& active, const Flag& stop, const PeerClosedTx& tx) {
  active->store(false);
  stop->store(true);
  (void)tx.send(session_id);
}

// Picture loss indications and full intra requests of the viewer raise the key-frame request.
Task<void> read_video_rtcp(std::shared_ptr<rtc::LocalTrack> track, std::shared_ptr<encode::StreamControls> controls) {
  for (;;) {
    auto next = track->next_keyframe_request();
    bool more = co_await std::move(next);
    if (!more) co_return;
    controls->keyframe_requested.exchange(true);
  }
}

// webrtcbin keeps reporting "connected" when the viewer just vanishes: a connected viewer that has sent no RTCP
// for the silence limit counts as a failed connection.
Task<void> watch_peer_liveness(std::weak_ptr<rtc::PeerConnection> weak_pc, std::string session_id, Flag active,
                               Flag stop, PeerClosedTx tx, HostSessionTimings timings) {
  std::optional<Clock::time_point> connected_at;
  for (;;) {
    auto nap = runtime::sleep_for(timings.liveness_check_period);
    co_await std::move(nap);
    if (stop->load()) co_return;
    auto pc = weak_pc.lock();
    if (!pc || pc->is_closed()) co_return;
    if (pc->connection_state() != rtc::PeerConnectionState::Connected) continue;
    auto now = Clock::now();
    if (!connected_at) connected_at = now;
    // Only a viewer known to speak RTCP can fall silent: one that never sent any (no media flowing, say) is
    // left to the control channel and the connection watchdog.
    auto last = pc->last_rtcp_received();
    if (!last) continue;
    Clock::time_point heard = *last > *connected_at ? *last : *connected_at;
    if (now - heard >= timings.rtcp_silence_limit) {
      log::warn(kTarget, "No RTCP from the viewer of session {} for {} ms: treating the peer as gone", session_id,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - heard).count());
      post_peer_gone(session_id, active, stop, tx);
      co_return;
    }
  }
}

void run_pipeline_on_worker(encode::VideoPipelineShared shared, encode::FrameSourceOpener source) {
  runtime::Runtime::instance().submit_blocking([shared = std::move(shared), source = std::move(source)]() mutable {
    if (source)
      encode::run_video_pipeline(std::move(shared), source, encode::system_pipeline_clock());
    else
      encode::run_video_pipeline(std::move(shared));
  });
}

}  // namespace

void set_channel_installers(ChannelInstallers installers) {
  std::lock_guard lk(g_installers_mutex);
  g_installers = std::move(installers);
}

ChannelInstallers channel_installers() {
  std::lock_guard lk(g_installers_mutex);
  return g_installers;
}

json::Json offer_payload(const std::string& session_id, const std::string& sdp) {
  json::Json inner = json::Json::object();
  inner["sdp"] = sdp;
  inner["type"] = "offer";
  json::Json j = json::Json::object();
  j["sdp"] = std::move(inner);
  j["sessionId"] = session_id;
  return j;
}

json::Json local_candidate_payload(const std::string& session_id, const rtc::IceCandidateInit& c) {
  json::Json inner = json::Json::object();
  inner["candidate"] = c.candidate;
  inner["sdpMLineIndex"] = c.sdp_mline_index ? json::Json(*c.sdp_mline_index) : json::Json(nullptr);
  inner["sdpMid"] = c.sdp_mid ? json::Json(*c.sdp_mid) : json::Json(nullptr);
  inner["usernameFragment"] = c.username_fragment ? json::Json(*c.username_fragment) : json::Json(nullptr);
  json::Json j = json::Json::object();
  j["candidate"] = std::move(inner);
  j["sessionId"] = session_id;
  return j;
}

namespace {

// A step after the peer exists failed: stop what was started and close the peer, then hand back the error.
Task<Error> abandon(std::shared_ptr<rtc::PeerConnection> pc, Flag active, Flag stop, Error error) {
  active->store(false);
  stop->store(true);
  auto close = pc->close();
  co_await std::move(close);
  co_return error;
}

}  // namespace

Task<Result<std::shared_ptr<HostSession>>> start_host_session(
    std::string session_id, std::string session_token, std::vector<rtc::IceServerConfig> ice_servers, bool relay_only,
    signaling_client::SignalingSender signaling, PeerClosedTx peer_closed, bool clipboard_approved,
    bool file_transfer_approved, bool remote_control, HostSessionEnv env) {
  using R = Result<std::shared_ptr<HostSession>>;
  const auto start = Clock::now();
  log::info(kTarget, "Session {} approved: starting screen sharing (relay only: {})", session_id,
            relay_only ? "true" : "false");

  rtc::PeerConfig config;
  config.ice_servers = rtc::to_rtc_ice_servers(ice_servers);
  config.ice_transport_policy = relay_only ? rtc::IceTransportPolicy::Relay : rtc::IceTransportPolicy::All;
  config.settings = rtc::build_setting_engine();
  config.name = "host";
  auto created = rtc::PeerConnection::create(std::move(config));
  if (!created) co_return R(created.error());
  std::shared_ptr<rtc::PeerConnection> pc = std::move(*created);

  // Keys of this session for every channel; the previous session's are released.
  session_crypto::install_session_keys(session_crypto::SessionKeys::for_host(session_id, session_token));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto active = std::make_shared<std::atomic<bool>>(true);

  rtc::TrackSpec spec;
  spec.kind = rtc::MediaKind::Video;
  spec.id = std::string(kVideoTrackId);
  spec.stream_id = std::string(kVideoStreamId);
  spec.mime_type = "video/H264";
  spec.clock_rate = 90000;
  spec.channels = 0;
  spec.fmtp = std::string(kVideoFmtp);
  auto track = pc->add_track(spec);
  if (!track) {
    auto e = abandon(pc, active, stop, track.error());
    co_return R(co_await std::move(e));
  }

  std::shared_ptr<rtc::DataChannel> channels[4];
  const std::string_view labels[4] = {kInputLabel, kControlLabel, kClipboardLabel, kFileLabel};
  for (int i = 0; i < 4; ++i) {
    auto ch = pc->create_data_channel(std::string(labels[i]));
    if (!ch) {
      auto e = abandon(pc, active, stop, ch.error());
      co_return R(co_await std::move(e));
    }
    channels[i] = std::move(*ch);
  }

  auto session = std::make_shared<HostSession>();
  session->session_id = session_id;
  session->peer_connection = pc;
  session->stop = stop;
  session->active = active;
  session->clipboard_sync = std::make_shared<std::atomic<bool>>(clipboard_approved);
  session->clipboard_channel = std::make_shared<ChannelCell>(channels[2]);
  session->file_channel = std::make_shared<ChannelCell>(channels[3]);
  session->controls = std::make_shared<encode::StreamControls>();
  session->uac_active = std::make_shared<std::atomic<bool>>(false);
  session->early_candidates = std::make_shared<runtime::Locked<std::vector<rtc::IceCandidateInit>>>();
  session->control_channel = channels[1];
  session->call_signals = std::make_shared<CallSignalQueue>();
  session->started_at = start;
  session->video_track = *track;
  session->remote_control = remote_control;
  session->clipboard_approved = clipboard_approved;
  session->file_transfer_approved = file_transfer_approved;

  rtc::ice_log::attach_ice_logging(*pc, "host", start);

  pc->on_ice_candidate([session_id, start, signaling](std::optional<rtc::IceCandidateInit> c) {
    if (!c) return;  // end of gathering
    rtc::ice_log::log_local_candidate("host", start, *c);
    (void)signaling_client::emit_signaling_event(signaling, "webrtc:ice_candidate",
                                                 local_candidate_payload(session_id, *c));
  });

  runtime::spawn(read_video_rtcp(*track, session->controls));

  pc->on_connection_state_change(
      [session_id, start, controls = session->controls, active, stop, peer_closed](rtc::PeerConnectionState s) {
        log::info(kTarget, "WebRTC state for {}: {} after {} ms", session_id, rtc::state_name(s),
                  rtc::ice_log::ms_since(start));
        if (s == rtc::PeerConnectionState::Failed || s == rtc::PeerConnectionState::Closed) {
          post_peer_gone(session_id, active, stop, peer_closed);
        } else if (s == rtc::PeerConnectionState::Connected) {
          controls->keyframe_requested.exchange(true);
        }
      });
  runtime::spawn(watch_peer_liveness(pc, session_id, active, stop, peer_closed, env.timings));

  session->monitors = std::make_shared<capture::MonitorList>(
      env.list_monitors ? env.list_monitors() : std::vector<capture::MonitorInfo>{});

  ChannelInstallers installers = env.installers ? *env.installers : channel_installers();
  if (installers.input) {
    ChannelSetup setup{*session, channels[0]};
    installers.input(setup);
  }

  ControlContext ctx{channels[1], session->monitors, session->controls, session->call_signals};
  channels[1]->set_handlers({
      .on_open = [ctx] { send_monitors_list(ctx); },
      .on_message = [ctx](rtc::DataChannelMessage m) { handle_control_message(ctx, m.data); },
      // The viewer closing its control channel means it has gone, whatever webrtcbin's state says.
      .on_close =
          [session_id, active, stop, peer_closed] {
            if (stop->load()) return;
            log::warn(kTarget, "Control channel of session {} closed by the viewer", session_id);
            post_peer_gone(session_id, active, stop, peer_closed);
          },
  });

  if (installers.clipboard) {
    ChannelSetup setup{*session, channels[2]};
    installers.clipboard(setup);
  }
  if (installers.file) {
    ChannelSetup setup{*session, channels[3]};
    installers.file(setup);
  }

  auto offer_op = pc->create_offer();
  auto offer = co_await std::move(offer_op);
  if (!offer) {
    auto e = abandon(pc, active, stop, offer.error());
    co_return R(co_await std::move(e));
  }
  auto set_op = pc->set_local_description(*offer);
  auto set = co_await std::move(set_op);
  if (!set) {
    auto e = abandon(pc, active, stop, set.error());
    co_return R(co_await std::move(e));
  }

  if (auto sent = signaling_client::emit_signaling_event(signaling, "webrtc:offer", offer_payload(session_id, offer->sdp));
      !sent) {
    auto e = abandon(pc, active, stop, sent.error());
    co_return R(co_await std::move(e));
  }
  log::info(kTarget, "Offer sent for session {} after {} ms", session_id, rtc::ice_log::ms_since(start));

  if (env.start_video) {
    encode::VideoPipelineShared shared;
    shared.monitors = session->monitors;
    shared.stop = stop;
    shared.controls = session->controls;
    shared.sink = std::make_shared<TrackSink>(*track);
    shared.session_start = start;
    run_pipeline_on_worker(std::move(shared), env.frame_source);
  }
  co_return R(std::move(session));
}

Task<void> close_host_session(std::shared_ptr<HostSession> session) {
  if (!session) co_return;
  session->active->store(false);
  if (session->release_held_input) session->release_held_input();
  session->stop->store(true);
  if (session->peer_connection) {
    auto close = session->peer_connection->close();
    co_await std::move(close);
  }
}

}  // namespace kiv::host_session
