#pragma once
// Our one layer over GStreamer's webrtcbin, used by every peer of the program (host, viewer, call).
//
// Threads: webrtcbin calls back on one internal thread per peer. The layer only records and enqueues there;
// every handler given to it runs on the async runtime, peer events in order on the peer's own queue and each
// data channel's events in order on that channel's queue. The asynchronous operations wait on webrtcbin's
// promises from the runtime, never from webrtcbin's thread. Handlers may call any operation of the layer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "rtc/ice_setup.hpp"
#include "rtc/sdp_checks.hpp"
#include "rtc/signaling_records.hpp"
#include "rtc/stats.hpp"
#include "runtime/runtime.hpp"

namespace kiv::rtc {

using runtime::Task;

// Peer connections carry no data-channel message above this size: no max-message-size is announced, so the
// far end assumes 65,536 bytes.
inline constexpr std::size_t kMaxMessageBytes = 65536;
// The mean change in transit time (a receive buffer's jitter) is about a third of the spread of a uniformly
// jittered link: this many of it cover the reordering.
inline constexpr int kJittersPerSpread = 4;

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { Unspecified, New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class IceTransportPolicy { All, Relay };
// How the far end ended a transport that was up: its DTLS close alert, a DTLS failure, or the end of the SCTP
// association (a shutdown or an abort).
enum class TransportEnd { DtlsClosed, DtlsFailed, SctpClosed };
std::string_view transport_end_name(TransportEnd e);  // "DTLS closed", "DTLS failed", "SCTP closed"
// "New", "Connecting", ... ("Unspecified" for the unset value).
std::string_view state_name(PeerConnectionState s);
// "new", "checking", ... ("Unspecified" for the unset value).
std::string_view state_name(IceConnectionState s);

struct PeerConfig {
  std::vector<RtcIceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
  SettingEngine settings = build_setting_engine();
  // Names the peer's GStreamer objects (and so webrtcbin's thread); letters, digits and "-".
  std::string name = "peer";
  // How long the receive jitter buffer holds packets for reordering and retransmission; nullopt keeps the
  // stack's 200 ms. For received video it is the least wait: that buffer asks for lost packets again and
  // waits as long as the measured jitter and a resend need (receive_buffer.hpp).
  std::optional<std::chrono::milliseconds> jitter_buffer_latency;
};

struct DataChannelMessage {
  bool is_string = true;
  std::string data;
};

class PeerConnection;

class DataChannel {
 public:
  enum class State { Connecting, Open, Closing, Closed };
  struct Handlers {
    std::function<void()> on_open;
    std::function<void(DataChannelMessage)> on_message;
    std::function<void()> on_close;
  };

  ~DataChannel();
  const std::string& label() const;
  // The SCTP stream id (channels get them in creation order), or -1 before it is known.
  int id() const;
  State ready_state() const;
  // Installs the handlers and starts delivering events to them, in order, beginning with any that arrived
  // before (a channel the far end opened: only those after the peer's data-channel handler returned are kept
  // when it installs none). Calling it again replaces the handlers.
  void set_handlers(Handlers handlers);
  // Sends one text message. Fails without touching the stack for an empty text, a text above
  // kMaxMessageBytes bytes, or a channel that is not open; otherwise fails with the stack's error.
  Result<void> send_text(std::string_view text);
  Result<void> send_binary(std::span<const std::uint8_t> data);
  void close();

  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl);

 private:
  friend class PeerConnection;
  std::shared_ptr<Impl> impl_;
};

enum class MediaKind { Audio, Video, Unknown };
std::string_view kind_name(MediaKind k);  // "audio", "video", "unknown"

// A local sample track: H.264 access units (Annex B) or Opus packets handed to the stack whole.
struct TrackSpec {
  MediaKind kind = MediaKind::Video;
  std::string id;
  std::string stream_id;
  std::string mime_type;  // "video/H264" or "audio/opus"
  std::uint32_t clock_rate = 90000;
  std::uint16_t channels = 0;
  std::string fmtp;  // "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"
};

class LocalTrack {
 public:
  ~LocalTrack();
  const TrackSpec& spec() const;
  std::uint32_t ssrc() const;
  // The payload type in use (follows the negotiated SDP).
  int payload_type() const;
  // Queues one sample, stamped with the pipeline's running time now (strictly increasing, one tick of the RTP
  // clock apart at least): a receiver shows it as soon as it arrives, also after a still period. `duration` is
  // recorded with the sample. Fails once the peer is closed.
  Result<void> write_sample(std::span<const std::uint8_t> data, std::chrono::nanoseconds duration);
  // Waits for the next key-frame request of the far end (an RTCP PLI or FIR; requests that came while nobody
  // waited are folded into one). False when the track's peer is closed.
  Task<bool> next_keyframe_request();
  // Key-frame requests received so far.
  std::uint64_t keyframe_requests() const;

  struct Impl;
  explicit LocalTrack(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

struct RtpPacket {
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  bool marker = false;
  std::vector<std::uint8_t> payload;
};

// A track the far end sends; its RTP packets are kept for reading (the oldest dropped when nobody reads).
class RemoteTrack {
 public:
  struct Timeout {};
  struct Ended {
    std::string reason;
  };
  using ReadResult = std::variant<RtpPacket, Timeout, Ended>;

  ~RemoteTrack();
  MediaKind kind() const;
  std::string mime_type() const;  // "video/H264", "audio/opus", or "<media>/<encoding name>"
  std::uint32_t ssrc() const;
  int payload_type() const;
  std::uint32_t clock_rate() const;
  // Blocks the calling thread (never a runtime worker or a GStreamer thread) for the next packet.
  ReadResult read_rtp(std::chrono::milliseconds timeout);
  // Asks the sender for a key frame (an RTCP picture loss indication). Never blocks on the network.
  Result<void> request_keyframe();

  struct Impl;
  explicit RemoteTrack(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

class PeerConnection {
 public:
  // Builds the peer: max-bundle, the ICE servers (the first STUN URL; every TURN URL), the transport policy,
  // UDP over the filtered IPv4 addresses only. Errors are the stack's.
  static Result<std::shared_ptr<PeerConnection>> create(PeerConfig config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  const std::string& name() const;

  // An ordered, reliable channel negotiated in band; channels created before the offer keep their order.
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label);
  // Adds a local sample track. On an answering peer call it after the remote offer is applied: it then takes
  // the offer's media section of that kind.
  Result<std::shared_ptr<LocalTrack>> add_track(const TrackSpec& spec);

  Task<Result<SessionDescription>> create_offer();
  Task<Result<SessionDescription>> create_answer();
  Task<Result<void>> set_local_description(SessionDescription desc);
  Task<Result<void>> set_remote_description(SessionDescription desc);
  // Adds a remote candidate; an empty candidate text (end of candidates) is accepted and ignored.
  Task<Result<void>> add_ice_candidate(IceCandidateInit candidate);
  // webrtcbin's report as it stands. Under max-bundle it swaps the local and remote candidate entries and
  // mislabels kind and codec ids: match entries by id, and take the chosen path from selected_candidate_pair().
  Task<Result<StatsReport>> get_stats();
  // The ICE agent's selected pair, nullopt before one is chosen.
  std::optional<CandidatePair> selected_candidate_pair();

  PeerConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  // When the far end's last RTCP packet arrived (a sign of life that webrtcbin's state does not give).
  std::optional<std::chrono::steady_clock::time_point> last_rtcp_received() const;
  // The receive buffers' measured jitter of the incoming video (the largest of them; zero before any).
  std::chrono::nanoseconds video_receive_jitter() const;

  // Handlers; each replaces the earlier one of its kind.
  void on_connection_state_change(std::function<void(PeerConnectionState)> fn);
  void on_ice_connection_state_change(std::function<void(IceConnectionState)> fn);
  // A local candidate, or nullopt at the end of gathering. A peer with no acceptable local address offers no
  // candidate and may never report the end. A relay-only peer whose TURN server refuses it stays "New": keep a
  // time limit of your own.
  void on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> fn);
  void on_selected_candidate_pair_change(std::function<void(CandidatePair)> fn);
  // A channel the far end opened. Install its handlers inside this handler to see its first events.
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn);
  void on_track(std::function<void(std::shared_ptr<RemoteTrack>)> fn);
  // The far end closed or broke a transport after the connection was up. webrtcbin's connection state stays
  // "Connected" when the far end closes its peer (and ICE has no consent checks), so this is how a close is seen.
  // Reported once per transport; not after close().
  void on_transport_end(std::function<void(TransportEnd)> fn);

  // Closes the peer and waits for the stack; channels report their close and the state becomes "Closed".
  Task<void> close();
  bool is_closed() const;

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kiv::rtc
