#pragma once
// The host side of one support session: a peer connection toward the technician's viewer carrying this
// desktop as an H.264 track and four data channels (input, control, clipboard, file), the session's keys, and
// what the agent does with a running session (the viewer's answer and candidates, clipboard switch, file
// decisions, call signals, statistics, close).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "capture/monitor_info.hpp"
#include "common/result.hpp"
#include "encode/stream_controls.hpp"
#include "host_session/channel_setup.hpp"
#include "host_session/desktop_environment.hpp"
#include "rtc/ice_setup.hpp"
#include "rtc/peer_connection.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "signaling_client/signaling_sender.hpp"

namespace kiv::host_session {

using runtime::Task;

inline constexpr std::string_view kVideoTrackId = "kiv-desktop";
inline constexpr std::string_view kVideoStreamId = "kiv-stream";
inline constexpr std::string_view kVideoFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f";

// The peer-closed queue: ids of sessions whose peer connection is gone, drained by the backend loop.
using PeerClosedTx = runtime::UnboundedSender<std::string>;

struct PendingFile;  // file_transfer.hpp

// Time limits of the session's own liveness rules (tests shorten them).
struct HostSessionTimings {
  // A connected viewer that sends no RTCP for this long counts as gone (webrtcbin keeps saying "connected").
  std::chrono::milliseconds rtcp_silence_limit{15000};
  std::chrono::milliseconds liveness_check_period{1000};
};

// The agent's part of every session's start: the desktop, the channel handlers and the session's rules.
struct HostSessionSetup {
  DesktopEnvironment desktop;
  // The handlers of the input, clipboard and file channels (host_channel_installers() in the agent).
  ChannelInstallers installers;
  HostSessionTimings timings;
  // False: no video pipeline is started (the track stays silent).
  bool start_video = true;
};

// Everything one session is started with: the approved request's values and the agent's set-up.
struct HostSessionRequest {
  std::string session_id;
  std::string session_token;
  std::vector<rtc::IceServerConfig> ice_servers;
  bool relay_only = false;
  signaling_client::SignalingSender signaling;
  PeerClosedTx peer_closed;
  // What the user approved and the technician asked for.
  bool clipboard_approved = false;
  bool file_transfer_approved = false;
  bool remote_control = false;
  HostSessionSetup setup;
};

// The session's four data channels, by role.
struct HostChannels {
  std::shared_ptr<rtc::DataChannel> input;
  std::shared_ptr<rtc::DataChannel> control;
  std::shared_ptr<rtc::DataChannel> clipboard;
  std::shared_ptr<rtc::DataChannel> file;
};

// The session's live values for the agent's status.
struct HostSessionStats {
  std::uint32_t sent_fps = 0;
  std::uint32_t sent_kbps = 0;
  bool uac_active = false;  // nothing sets it: stays false
  bool clipboard_enabled = false;
};

// One running host session, shared between AgentRuntime, its tasks and the session commands. Every method may
// be called from any runtime thread.
class HostSession {
  struct Passkey {};

 public:
  // Builds and starts the session: keys, peer, track, channels and their handlers, tasks, the offer sent as
  // "webrtc:offer", then the video pipeline. Errors are the stack's (or the closed signaling queue's).
  static Task<Result<std::shared_ptr<HostSession>>> start(HostSessionRequest request);

  HostSession(Passkey, HostSessionRequest request, std::shared_ptr<rtc::PeerConnection> pc);
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  const std::string& session_id() const { return request_.session_id; }
  rtc::PeerConnection& peer_connection() const { return *pc_; }
  const encode::StreamControls& stream_controls() const { return *controls_; }
  // The desktop's video track (null when the session has none).
  rtc::LocalTrack* video_track() const { return video_track_.get(); }
  // True once the session was closed or its peer is gone.
  bool stopped() const { return stop_.stop_requested(); }

  // The viewer's answer. Remote candidates that came before it are added once it is applied.
  Task<Result<void>> apply_answer(rtc::SessionDescription answer);
  // A remote candidate: held back until the answer is applied, added at once after that.
  Task<void> add_remote_candidate(rtc::IceCandidateInit candidate);
  // Sets the clipboard switch and tells the viewer (under the clipboard channel's lock); a failed send is ignored.
  Task<void> toggle_clipboard(bool enabled);
  // The user's decision on an offered file, applied to the records and sent to the viewer.
  Task<void> answer_file_offer(std::string transfer_id, bool accept);
  // `message` is a call signal's JSON text; it goes to the viewer on the control channel.
  Result<void> send_call_signal(std::string_view message);
  // The call signals received since the last take, oldest first.
  std::vector<std::string> take_call_signals();
  HostSessionStats stats() const;
  // The offered files the status shows (their list's own lock is taken here).
  std::vector<PendingFile> pending_files() const;
  // Stops the session: input off, held keys released, stream stopped, peer closed. Never fails.
  Task<void> close();

 private:
  // open()'s steps, in order: the track and the channels (either failing abandons the session), the peer's
  // watchers, the monitor list and the channel handlers, the offer, then the video pipeline.
  Task<Result<void>> open();
  Result<void> add_video_track();
  Result<void> create_channels();
  void watch_peer();
  void install_channel_handlers();
  // Creates the offer, applies it and sends it as "webrtc:offer".
  Task<Result<void>> send_offer();
  void start_video();
  Task<Error> abandon(Error error);
  void install(const ChannelInstaller& installer, const std::shared_ptr<rtc::DataChannel>& channel, bool keep_outputs);

  HostSessionRequest request_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::chrono::steady_clock::time_point started_at_;
  // Requested at close and when the connection fails: the pipeline, the watchers and input handling end.
  std::stop_source stop_;
  Flag clipboard_sync_;
  HostChannels channels_;
  std::shared_ptr<ChannelCell> clipboard_cell_;
  std::shared_ptr<ChannelCell> file_cell_;
  std::shared_ptr<IncomingTransfers> incoming_transfers_;
  std::shared_ptr<PendingFiles> pending_files_;
  // The stream's tunables and statistics; sent_fps and sent_kbps are the session's live rates.
  std::shared_ptr<encode::StreamControls> controls_;
  std::shared_ptr<capture::MonitorList> monitors_;
  std::shared_ptr<rtc::LocalTrack> video_track_;
  std::shared_ptr<CallSignalQueue> call_signals_;
  std::function<void()> release_held_input_;
  // Remote candidates that arrived before the answer; `answered` is set under the same lock once it is applied.
  struct EarlyCandidates {
    bool answered = false;
    std::vector<rtc::IceCandidateInit> held;
  };
  runtime::Locked<EarlyCandidates> early_candidates_;
};

// The "webrtc:offer" and "webrtc:ice_candidate" payloads (keys in ascending order).
json::Json offer_payload(const std::string& session_id, const std::string& sdp);
json::Json local_candidate_payload(const std::string& session_id, const rtc::IceCandidateInit& c);

}  // namespace kiv::host_session
