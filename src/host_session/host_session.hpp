#pragma once
// The host side of one support session: a peer connection toward the technician's viewer carrying this
// desktop as an H.264 track and four data channels (input, control, clipboard, file), the session's keys, the
// shared values its handlers and tasks use, and its start and teardown.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/monitor_info.hpp"
#include "common/result.hpp"
#include "encode/stream_controls.hpp"
#include "encode/video_pipeline.hpp"
#include "rtc/ice_setup.hpp"
#include "rtc/peer_connection.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "signaling_client/signaling_sender.hpp"

namespace kiv::input {
class InputInjector;  // the XTEST injector (src/input)
}

namespace kiv::host_session {

using runtime::Task;

inline constexpr std::string_view kTarget = "kiv_zuvu_agent::webrtc_peer";

// The data-channel labels, in the order the host creates the channels.
inline constexpr std::string_view kInputLabel = "kiv-input";
inline constexpr std::string_view kControlLabel = "kiv-control";
inline constexpr std::string_view kClipboardLabel = "kiv-clipboard";
inline constexpr std::string_view kFileLabel = "kiv-file";

inline constexpr std::string_view kVideoTrackId = "kiv-desktop";
inline constexpr std::string_view kVideoStreamId = "kiv-stream";
inline constexpr std::string_view kVideoFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f";

// The peer-closed queue: ids of sessions whose peer connection is gone, drained by the backend loop.
using PeerClosedTx = runtime::UnboundedSender<std::string>;
using Flag = std::shared_ptr<std::atomic<bool>>;
// A data channel that commands send on, behind an asynchronous mutex.
using ChannelCell = runtime::Locked<std::shared_ptr<rtc::DataChannel>>;

// Owned by the file-transfer handlers (file_transfer.hpp).
struct IncomingTransfers;
struct PendingFiles;

// Call signals received on the control channel for the local UI, oldest first.
inline constexpr std::size_t CALL_SIGNAL_QUEUE_LIMIT = 256;
struct CallSignalQueue {
  std::mutex mutex;
  std::deque<std::string> texts;
};

// One running host session, shared between AgentRuntime, its handlers and tasks, and the session commands.
struct HostSession {
  std::string session_id;
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  Flag stop;    // set at close and when the connection fails: the pipeline and the clipboard watcher end
  Flag active;  // cleared at close and when the connection fails: input is ignored from then on
  // Null when the XTEST set-up failed (the session runs without remote control). Has its own lock.
  std::shared_ptr<input::InputInjector> injector;
  Flag clipboard_sync;
  std::shared_ptr<ChannelCell> clipboard_channel;
  std::shared_ptr<ChannelCell> file_channel;
  std::shared_ptr<IncomingTransfers> incoming_transfers;
  std::shared_ptr<PendingFiles> pending_files;
  // The stream's tunables and statistics; sent_fps and sent_kbps are the session's live rates.
  std::shared_ptr<encode::StreamControls> controls;
  Flag uac_active;  // nothing sets it: stays false
  // Remote candidates that arrived before the answer.
  std::shared_ptr<runtime::Locked<std::vector<rtc::IceCandidateInit>>> early_candidates;
  std::shared_ptr<rtc::DataChannel> control_channel;
  std::shared_ptr<CallSignalQueue> call_signals;

  // Beside the record's own fields: what the handlers share.
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<capture::MonitorList> monitors;
  std::shared_ptr<rtc::LocalTrack> video_track;
  bool remote_control = false;
  bool clipboard_approved = false;
  bool file_transfer_approved = false;
  // Set by the input handler when it is installed: releases every key and button the injector holds.
  std::function<void()> release_held_input;

  std::uint32_t sent_fps() const { return controls ? controls->sent_fps.load() : 0; }
  std::uint32_t sent_kbps() const { return controls ? controls->sent_kbps.load() : 0; }
};

// What the handler of one of the input, clipboard and file channels gets while the session is being built.
// It may fill the session's fields it owns (injector and release_held_input; incoming_transfers and
// pending_files) and installs its handlers on `channel`.
struct ChannelSetup {
  HostSession& session;
  std::shared_ptr<rtc::DataChannel> channel;
};
using ChannelInstaller = std::function<void(ChannelSetup&)>;
struct ChannelInstallers {
  ChannelInstaller input;      // "kiv-input"; also opens the XTEST injector
  ChannelInstaller clipboard;  // "kiv-clipboard"; starts the clipboard thread and watcher
  ChannelInstaller file;       // "kiv-file"
};
// The process-wide table used when a start names none; empty entries leave that channel without a handler.
void set_channel_installers(ChannelInstallers installers);
ChannelInstallers channel_installers();

// Time limits of the session's own liveness rules (tests shorten them).
struct HostSessionTimings {
  // A connected viewer that sends no RTCP for this long counts as gone (webrtcbin keeps saying "connected").
  std::chrono::milliseconds rtcp_silence_limit{15000};
  std::chrono::milliseconds liveness_check_period{1000};
};

// What the caller supplies beside the session's own arguments.
struct HostSessionEnv {
  // The session's monitor list at start (the agent's display listing).
  std::function<std::vector<capture::MonitorInfo>()> list_monitors;
  // Empty: the process-wide table.
  std::optional<ChannelInstallers> installers;
  HostSessionTimings timings;
  // The video pipeline's picture source; empty: the X11 capturer.
  encode::FrameSourceOpener frame_source;
  // False: no video pipeline is started (the track stays silent).
  bool start_video = true;
};

// Builds and starts the host session: keys, peer, track, channels and their handlers, tasks, the offer sent
// as "webrtc:offer", then the video pipeline. Errors are the stack's (or the closed signaling queue's).
Task<Result<std::shared_ptr<HostSession>>> start_host_session(
    std::string session_id, std::string session_token, std::vector<rtc::IceServerConfig> ice_servers, bool relay_only,
    signaling_client::SignalingSender signaling, PeerClosedTx peer_closed, bool clipboard_approved,
    bool file_transfer_approved, bool remote_control, HostSessionEnv env = {});

// Stops the session: input off, held keys released, stream stopped, peer closed. Never fails.
Task<void> close_host_session(std::shared_ptr<HostSession> session);

// The "webrtc:offer" and "webrtc:ice_candidate" payloads (keys in ascending order).
json::Json offer_payload(const std::string& session_id, const std::string& sdp);
json::Json local_candidate_payload(const std::string& session_id, const rtc::IceCandidateInit& c);

}  // namespace kiv::host_session
