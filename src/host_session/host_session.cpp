/*
 * Runs the host's side of one screen-sharing session. start() creates the peer connection and the
 * session keys, then open() adds the video track and four data channels, sets up the watchers and
 * handlers, sends the offer and starts the video. The answer, the remote candidates and the user's
 * decisions come in later through separate calls. Callbacks, tasks and the video pipeline share
 * the monitor list, the stream controls and one stop state; a lost peer and close() both end the
 * session's work by requesting that stop.
 */
#include "host_session/host_session.hpp"

#include "app_log/app_log.hpp"
#include "encode/video_pipeline.hpp"
#include "host_session/clipboard_sync.hpp"
#include "host_session/control_channel.hpp"
#include "host_session/file_transfer.hpp"
#include "rtc/ice_log.hpp"
#include "session_crypto/session_keys.hpp"
#include "signaling_client/signaling_client.hpp"

namespace kiv::host_session {

using Clock = std::chrono::steady_clock;

namespace {

// The pipeline's writes go to the session's H.264 track.
class TrackSink final : public encode::VideoSampleSink {
 public:
  // Shares ownership of the track, so it stays alive for as long as the pipeline holds the sink.
  explicit TrackSink(std::shared_ptr<rtc::LocalTrack> track) : track_(std::move(track)) {}
  Result<void> write_sample(encode::VideoSample sample) override {
    return track_->write_sample(sample.data, sample.duration);
  }

 private:
  std::shared_ptr<rtc::LocalTrack> track_;
};

// The peer is gone (failed, closed, or silent): stop the session's work and tell the backend loop.
void post_peer_gone(const std::string& session_id, std::stop_source& stop, const PeerClosedTx& tx) {
  // The stop comes first, so the work has already been told to end when the backend loop reads the
  // id. More than one watcher can notice the same loss, so the same id can be sent more than once.
  stop.request_stop();
  (void)tx.send(session_id);
}

// Picture loss indications and full intra requests of the viewer raise the key-frame request.
Task<void> read_video_rtcp(std::shared_ptr<rtc::LocalTrack> track, std::shared_ptr<encode::StreamControls> controls) {
  for (;;) {
    auto next = track->next_keyframe_request();
    bool more = co_await std::move(next);
    if (!more) co_return;
    // A flag and not a counter: several requests before the pipeline looks at it ask for one key
    // frame.
    controls->keyframe_requested.exchange(true);
  }
}

// webrtcbin keeps reporting "connected" when the viewer just vanishes: a connected viewer that has sent no RTCP
// for the silence limit counts as a failed connection.
Task<void> watch_peer_liveness(std::weak_ptr<rtc::PeerConnection> weak_pc, std::string session_id,
                               std::stop_source stop, PeerClosedTx tx, HostSessionTimings timings) {
  // Set at the first check that finds the peer connected, so it can be up to one check period
  // later than the connection itself. It is not reset when the state changes.
  std::optional<Clock::time_point> connected_at;
  for (;;) {
    auto nap = runtime::sleep_for(timings.liveness_check_period);
    co_await std::move(nap);
    if (stop.stop_requested()) co_return;
    // Locked anew in each round and released before the next sleep, so this task does not keep the
    // peer connection alive.
    auto pc = weak_pc.lock();
    if (!pc || pc->is_closed()) co_return;
    if (pc->connection_state() != rtc::PeerConnectionState::Connected) continue;
    auto now = Clock::now();
    if (!connected_at) connected_at = now;
    // Only a viewer known to speak RTCP can fall silent: one that never sent any (no media flowing, say) is
    // left to the control channel and the connection watchdog.
    auto last = pc->last_rtcp_received();
    if (!last) continue;
    // Silence counts from the later of the last RTCP and the first connected check. With RTCP last
    // heard at 10 s, the connection first seen at 12 s and the time now 20 s, the silence is 8 s
    // and not 10 s.
    Clock::time_point heard = *last > *connected_at ? *last : *connected_at;
    if (now - heard >= timings.rtcp_silence_limit) {
      log::warn(kTarget, "No RTCP from the viewer of session {} for {} ms: treating the peer as gone", session_id,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - heard).count());
      post_peer_gone(session_id, stop, tx);
      co_return;
    }
  }
}

}  // namespace

// The outer "sdp" is an object with its own "sdp" text inside: {"sdp": {"sdp": ..., "type":
// "offer"}, "sessionId": ...}.
json::Json offer_payload(const std::string& session_id, const std::string& sdp) {
  json::Json inner = json::Json::object();
  inner["sdp"] = sdp;
  inner["type"] = "offer";
  json::Json j = json::Json::object();
  j["sdp"] = std::move(inner);
  j["sessionId"] = session_id;
  return j;
}

// Absent optional values are written as null, so all four keys are present. The test is on the
// optional and not on the number, so a line index of 0 is written as 0.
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

// clipboard_sync_ reads request_, not the parameter that was moved from, so request_ must be
// declared before it in the class: members are initialised in declaration order.
HostSession::HostSession(Passkey, HostSessionRequest request, std::shared_ptr<rtc::PeerConnection> pc)
    : request_(std::move(request)),
      pc_(std::move(pc)),
      started_at_(Clock::now()),
      clipboard_sync_(std::make_shared<std::atomic<bool>>(request_.clipboard_approved)),
      controls_(std::make_shared<encode::StreamControls>()),
      monitors_(std::make_shared<capture::MonitorList>()),
      call_signals_(std::make_shared<CallSignalQueue>()) {}

Task<Result<std::shared_ptr<HostSession>>> HostSession::start(HostSessionRequest request) {
  using R = Result<std::shared_ptr<HostSession>>;
  // Taken before the peer is created, so the logged times include that step.
  const auto start = Clock::now();
  log::info(kTarget, "Session {} approved: starting screen sharing (relay only: {})", request.session_id,
            request.relay_only ? "true" : "false");

  rtc::PeerConfig config;
  config.ice_servers = rtc::to_rtc_ice_servers(request.ice_servers);
  config.ice_transport_policy = request.relay_only ? rtc::IceTransportPolicy::Relay : rtc::IceTransportPolicy::All;
  config.settings = rtc::build_setting_engine();
  config.name = "host";
  auto created = rtc::PeerConnection::create(std::move(config));
  // Returning here leaves the previous session's keys installed, because they are replaced only
  // once the new peer exists.
  if (!created) co_return R(created.error());

  // Keys of this session for every channel; the previous session's are released.
  session_crypto::install_session_keys(
      session_crypto::SessionKeys::for_host(request.session_id, request.session_token));

  // The request is moved away here, so whatever needs its id or token must come before this line.
  auto session = std::make_shared<HostSession>(Passkey{}, std::move(request), std::move(*created));
  // Set before open(), which copies the start time into its callbacks.
  session->started_at_ = start;
  auto opened = session->open();
  // No cleanup is needed here: on failure open() has already stopped the work and closed the peer.
  if (auto r = co_await std::move(opened); !r) co_return R(r.error());
  co_return R(std::move(session));
}

// Gives an installer what its channel needs and takes back what it leaves in the setup. Without an
// installer the channel gets no handlers from here.
void HostSession::install(const ChannelInstaller& installer, const std::shared_ptr<rtc::DataChannel>& channel,
                          bool keep_outputs) {
  if (!installer) return;
  ChannelSetup setup;
  setup.session_id = request_.session_id;
  setup.channel = channel;
  setup.stop = stop_.get_token();
  setup.monitors = monitors_;
  setup.desktop = request_.setup.desktop;
  setup.remote_control = request_.remote_control;
  setup.clipboard_approved = request_.clipboard_approved;
  setup.file_transfer_approved = request_.file_transfer_approved;
  setup.clipboard_sync = clipboard_sync_;
  installer(setup);
  if (!keep_outputs) return;
  // Only filled outputs are taken over. Each installer gets a fresh setup, so copying empty ones
  // as well would let the clipboard or file installer wipe the release function left by the input
  // installer.
  if (setup.release_held_input) release_held_input_ = std::move(setup.release_held_input);
  if (setup.incoming_transfers) incoming_transfers_ = std::move(setup.incoming_transfers);
  if (setup.pending_files) pending_files_ = std::move(setup.pending_files);
}

// A step after the peer exists failed: stop what was started and close the peer, then hand back the error.
Task<Error> HostSession::abandon(Error error) {
  // Requested before the close, so the transport-end and control-channel handlers see it and do
  // not report the viewer as having left.
  stop_.request_stop();
  auto close = pc_->close();
  co_await std::move(close);
  co_return error;
}

// The order matters. The track and the channels must exist before the offer that describes them,
// and the monitor list is filled before the control channel's handler can send it. From the first
// failed step on, everything goes through abandon().
Task<Result<void>> HostSession::open() {
  Result<void> built = add_video_track();
  if (built) built = create_channels();
  if (!built) {
    auto e = abandon(built.error());
    co_return co_await std::move(e);
  }
  // Before the offer, because setting the local description can start the gathering of candidates,
  // and the callback must be there to pass them on.
  watch_peer();
  monitors_->replace(request_.setup.desktop.list_monitors ? request_.setup.desktop.list_monitors()
                                                          : std::vector<capture::MonitorInfo>{});
  install_channel_handlers();
  auto offer_op = send_offer();
  if (auto sent = co_await std::move(offer_op); !sent) {
    auto e = abandon(sent.error());
    co_return co_await std::move(e);
  }
  log::info(kTarget, "Offer sent for session {} after {} ms", request_.session_id, rtc::ice_log::ms_since(started_at_));
  // Does not wait for the answer, so the pipeline can be running before the viewer is connected.
  if (request_.setup.start_video) start_video();
  co_return ok();
}

Result<void> HostSession::add_video_track() {
  rtc::TrackSpec spec;
  spec.kind = rtc::MediaKind::Video;
  spec.id = std::string(kVideoTrackId);
  spec.stream_id = std::string(kVideoStreamId);
  spec.mime_type = "video/H264";
  // The RTP clock rate that H.264 uses.
  spec.clock_rate = 90000;
  spec.channels = 0;
  spec.fmtp = std::string(kVideoFmtp);
  auto track = pc_->add_track(spec);
  if (!track) return track.error();
  video_track_ = *track;
  return ok();
}

Result<void> HostSession::create_channels() {
  // Created in this order: the viewer sees the channels in label order.
  std::shared_ptr<rtc::DataChannel>* const slots[] = {&channels_.input, &channels_.control, &channels_.clipboard,
                                                      &channels_.file};
  const std::string_view labels[] = {kInputLabel, kControlLabel, kClipboardLabel, kFileLabel};
  // Slots and labels are matched by index, so both arrays must keep the same order and length. A
  // failure half-way leaves the earlier channels in place, and closing the peer in abandon() deals
  // with them.
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    auto ch = pc_->create_data_channel(std::string(labels[i]));
    if (!ch) return ch.error();
    *slots[i] = std::move(*ch);
  }
  // Made only when all four channels exist; toggle_clipboard and answer_file_offer check for a
  // missing cell.
  clipboard_cell_ = std::make_shared<ChannelCell>(channels_.clipboard);
  file_cell_ = std::make_shared<ChannelCell>(channels_.file);
  return ok();
}

// The callbacks and tasks get copies and shared pointers, not the session itself, so they do not
// depend on its lifetime. session_id is a reference here, but capturing it by value copies the
// string.
void HostSession::watch_peer() {
  const std::string& session_id = request_.session_id;
  const auto start = started_at_;
  rtc::ice_log::attach_ice_logging(*pc_, "host", start);

  pc_->on_ice_candidate([session_id, start, signaling = request_.signaling](std::optional<rtc::IceCandidateInit> c) {
    if (!c) return;  // end of gathering
    rtc::ice_log::log_local_candidate("host", start, *c);
    (void)signaling_client::emit_signaling_event(signaling, "webrtc:ice_candidate",
                                                 local_candidate_payload(session_id, *c));
  });

  runtime::spawn(read_video_rtcp(video_track_, controls_));

  // Copies of a stop source share one state, so a stop requested in this callback reaches the
  // tasks and the pipeline too.
  pc_->on_connection_state_change([session_id, start, controls = controls_, stop = stop_,
                                   tx = request_.peer_closed](rtc::PeerConnectionState s) mutable {
    log::info(kTarget, "WebRTC state for {}: {} after {} ms", session_id, rtc::state_name(s),
              rtc::ice_log::ms_since(start));
    // The remaining states, a temporary disconnection among them, are only logged and do not end
    // the session.
    if (s == rtc::PeerConnectionState::Failed || s == rtc::PeerConnectionState::Closed) {
      post_peer_gone(session_id, stop, tx);
    } else if (s == rtc::PeerConnectionState::Connected) {
      // A decoder can only start at a key frame, and the pipeline may have sent its first one
      // before the viewer was connected.
      controls->keyframe_requested.exchange(true);
    }
  });
  // A viewer that closes its peer sends the DTLS close alert and ends the SCTP association; webrtcbin's
  // connection state stays "Connected", so these are what end the session at once.
  pc_->on_transport_end([session_id, stop = stop_, tx = request_.peer_closed](rtc::TransportEnd e) mutable {
    // With the stop already requested, the session is ending anyway and there is nothing to
    // report.
    if (stop.stop_requested()) return;
    log::warn(kTarget, "Viewer of session {} closed its connection ({})", session_id, rtc::transport_end_name(e));
    post_peer_gone(session_id, stop, tx);
  });
  runtime::spawn(watch_peer_liveness(pc_, session_id, stop_, request_.peer_closed, request_.setup.timings));
}

void HostSession::install_channel_handlers() {
  // Input, clipboard and file go through the installers of the request; the control channel gets
  // its handlers directly, below.
  install(request_.setup.installers.input, channels_.input, true);

  ControlContext ctx{channels_.control, monitors_, controls_, call_signals_};
  channels_.control->set_handlers({
      .on_open = [ctx] { send_monitors_list(ctx); },
      .on_message = [ctx](rtc::DataChannelMessage m) { handle_control_message(ctx, m.data); },
      // The viewer closing its control channel means it has gone, whatever webrtcbin's state says.
      .on_close =
          [session_id = request_.session_id, stop = stop_, tx = request_.peer_closed]() mutable {
            if (stop.stop_requested()) return;
            log::warn(kTarget, "Control channel of session {} closed by the viewer", session_id);
            post_peer_gone(session_id, stop, tx);
          },
  });

  install(request_.setup.installers.clipboard, channels_.clipboard, true);
  install(request_.setup.installers.file, channels_.file, true);
}

Task<Result<void>> HostSession::send_offer() {
  auto offer_op = pc_->create_offer();
  auto offer = co_await std::move(offer_op);
  if (!offer) co_return offer.error();
  auto set_op = pc_->set_local_description(*offer);
  // When this fails the offer is not sent, so the viewer does not answer a description the peer
  // never took on.
  if (auto set = co_await std::move(set_op); !set) co_return set;
  co_return signaling_client::emit_signaling_event(request_.signaling, "webrtc:offer",
                                                   offer_payload(request_.session_id, offer->sdp));
}

// The pipeline gets shared pointers, a stop token and copied values, and no reference to the
// session.
void HostSession::start_video() {
  encode::VideoPipelineShared shared;
  shared.monitors = monitors_;
  shared.stop = stop_.get_token();
  shared.controls = controls_;
  shared.sink = std::make_shared<TrackSink>(video_track_);
  shared.session_start = started_at_;
  encode::start_video_pipeline(std::move(shared), request_.setup.desktop.open_capturer);
}

Task<Result<void>> HostSession::apply_answer(rtc::SessionDescription answer) {
  auto set = pc_->set_remote_description(std::move(answer));
  auto applied = co_await std::move(set);
  // After a failed answer the session still counts as unanswered, so candidates go on being held.
  if (!applied) co_return applied;
  // Held under the lock while the early ones are added, so that a candidate arriving meanwhile is neither
  // lost nor added ahead of them.
  auto lock = early_candidates_.lock();
  auto early = co_await std::move(lock);
  early->answered = true;
  // Takes the list and leaves an empty one behind, so each held candidate is added once, in the
  // order of arrival.
  std::vector<rtc::IceCandidateInit> held = std::exchange(early->held, {});
  for (auto& c : held) {
    // The result is ignored: one candidate that cannot be added does not keep the others from
    // being tried.
    auto add = pc_->add_ice_candidate(std::move(c));
    (void)co_await std::move(add);
  }
  co_return ok();
}

Task<void> HostSession::add_remote_candidate(rtc::IceCandidateInit candidate) {
  auto lock = early_candidates_.lock();
  auto early = co_await std::move(lock);
  // A candidate can be added only after the remote description is set, so those that overtake the
  // answer wait here for apply_answer.
  if (!early->answered) {
    early->held.push_back(std::move(candidate));
    co_return;
  }
  // answered does not go back to false, so the lock is no longer needed, and holding it during the
  // wait would block other callers.
  early.unlock();
  auto add = pc_->add_ice_candidate(std::move(candidate));
  (void)co_await std::move(add);
}

Task<void> HostSession::toggle_clipboard(bool enabled) {
  // Stored first, so the setting holds on the host even when there is no channel to tell the
  // viewer through.
  clipboard_sync_->store(enabled);
  if (!clipboard_cell_) co_return;
  auto lock = clipboard_cell_->lock();
  auto channel = co_await std::move(lock);
  if (*channel) {
    auto message = write_clipboard_message(ClipboardToggle{enabled});
    if (message) (void)seal_and_send_text(kClipboardLabel, channel_text_sender(*channel), *message);
  }
}

Task<void> HostSession::answer_file_offer(std::string transfer_id, bool accept) {
  // This reply stands only when no file records were installed; otherwise the one from
  // apply_file_decision replaces it.
  FileTransferMessage reply = accept ? FileTransferMessage{FileAccept{transfer_id}}
                                     : FileTransferMessage{FileReject{transfer_id, std::string(kRejectDeclined)}};
  if (incoming_transfers_ && pending_files_)
    reply = apply_file_decision(*incoming_transfers_, *pending_files_, transfer_id, accept);
  if (!file_cell_) co_return;
  auto lock = file_cell_->lock();
  auto channel = co_await std::move(lock);
  if (*channel) send_file_reply(channel_text_sender(*channel), reply);
}

Result<void> HostSession::send_call_signal(std::string_view message) {
  return host_session::send_call_signal(channels_.control, message);
}

std::vector<std::string> HostSession::take_call_signals() { return host_session::take_call_signals(*call_signals_); }

// The values are read one by one, so they can come from slightly different moments.
HostSessionStats HostSession::stats() const {
  HostSessionStats s;
  s.sent_fps = controls_->sent_fps.load();
  s.sent_kbps = controls_->sent_kbps.load();
  s.clipboard_enabled = clipboard_sync_->load();
  return s;
}

// A copy made under the list's mutex, so the caller can go through it freely while the file
// handler works on. Empty when no file handler was installed.
std::vector<PendingFile> HostSession::pending_files() const {
  if (!pending_files_) return {};
  return pending_files_->snapshot();
}

Task<void> HostSession::close() {
  // Input is refused from here on, before the held keys and buttons are let go.
  stop_.request_stop();
  // Empty unless an installer provided it.
  if (release_held_input_) release_held_input_();
  auto close = pc_->close();
  co_await std::move(close);
}

}  // namespace kiv::host_session
