#pragma once
// The peer connection inside the layer: the pipeline around one webrtcbin, its ICE agent, what the peer has
// recorded, and the handlers. The webrtcbin callbacks (peer_events.cpp) only record and post to the peer's queue.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "rtc/data_channel_impl.hpp"
#include "rtc/gst_handles.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/media_track_impl.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/receive_buffer.hpp"

namespace kiv::rtc {

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  std::string name;
  gst::ElementPtr pipeline;
  GstElement* webrtc = nullptr;  // held by the pipeline
  gst::ObjectPtr<GstWebRTCICE> ice;
  gst::GObjectPtr<GObject> agent;  // libnice's agent
  Strand strand = new_strand();
  std::atomic<bool> closed{false};
  std::atomic<int> conn_state{static_cast<int>(PeerConnectionState::New)};
  std::atomic<int> ice_state{static_cast<int>(IceConnectionState::New)};
  std::atomic<std::int64_t> last_rtcp_ns{0};
  std::atomic<bool> gathering_reported{false};
  std::atomic<bool> transports_watched{false};

  mutable std::mutex m;
  std::function<void(PeerConnectionState)> on_state;
  std::function<void(IceConnectionState)> on_ice_state;
  std::function<void(std::optional<IceCandidateInit>)> on_candidate;
  std::function<void(CandidatePair)> on_pair;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  std::function<void(std::shared_ptr<RemoteTrack>)> on_track;
  std::function<void(TransportEnd)> on_transport_end;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<std::shared_ptr<LocalTrack::Impl>> local_tracks;
  std::vector<std::shared_ptr<RemoteTrack::Impl>> remote_tracks;
  std::vector<int> used_mlines;
  std::optional<SessionDescription> local_desc, remote_desc;
  std::map<int, std::string> local_mids;  // m-line index -> mid of our own description
  // Our DTLS role ("active" or "passive") since the first answer; "" before. webrtcbin answers every later offer
  // with active whatever the role in force, and keeps the transport's role, so the answer is told the truth.
  std::string dtls_role;
  // "address:port" -> related address and port, from the candidate texts seen on either side.
  std::map<std::string, std::pair<std::string, std::uint16_t>> related;
  int track_serial = 0;
  // The jitter buffers of received video (under m), whose wait follows the link while the peer lives.
  std::vector<gst::ElementPtr> video_jitterbuffers;
  std::chrono::milliseconds receive_floor = kReceiveWaitFloor;
  std::atomic<bool> receive_wait_follows{false};

  ~Impl();

  // Runs f on the peer's queue while the peer lives.
  template <class F>
  void post(F f) {
    runtime::asio::post(strand, [w = weak_from_this(), f = std::move(f)]() mutable {
      if (auto self = w.lock()) f(*self);
    });
  }
  // A copy of one handler, taken under the lock.
  template <class F>
  F handler(F Impl::*member) {
    std::lock_guard lk(m);
    return this->*member;
  }
  void clear_handlers();

  // peer_events.cpp: webrtcbin's signals and the pipeline's bus.
  void connect_signals();
  void install_bus_handler();
  // Once connected: the DTLS and SCTP transports' own states, which tell of a far end that closed.
  void watch_transports();

  // peer_ice.cpp: the ICE agent's set-up, the related addresses of candidates, the selected pair.
  void configure_ice(const PeerConfig& config);
  void remember_related(std::string_view candidate);
  std::optional<CandidatePair> selected_pair();

  // receive_buffer: a new jitter buffer of rtpbin for the remote SSRC; the loop that adapts the waits.
  void on_new_jitterbuffer(GstElement* jitterbuffer, std::uint32_t session_id, std::uint32_t ssrc);
  // Asks for retransmissions on every video transceiver (the answer then offers NACK and RTX).
  void nack_on_video_transceivers();

  // The payload types of the local tracks follow the remote description.
  void update_payload_types();
  // The local tracks' stream and track ids written into a description of ours.
  std::string with_local_track_ids(const std::string& sdp);

 private:
  gst::ObjectPtr<GstWebRTCICEStream> ice_stream();
  CandidateInfo info_of(const GstWebRTCICECandidateStats* s);
};

}  // namespace kiv::rtc
