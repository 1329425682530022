#pragma once
// The technician's receiving peer of a remote screen: the registry of viewers, the viewer session, and the
// operations behind the viewer_* commands (create and close, negotiation, data-channel texts, the frame slot
// with its long poll, key-frame requests, statistics). Each viewer reports to the UI on its own event sink,
// one compact JSON text per event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "rtc/peer_connection.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_list.hpp"
#include "viewer/frame_packet.hpp"

namespace kiv::viewer {

using runtime::Task;
using Clock = std::chrono::steady_clock;
inline constexpr std::string_view kTarget = "kiv_zuvu_agent::viewer";

// The viewer's time constants; tests may shorten them.
struct ViewerTimings {
  std::chrono::milliseconds rtp_read_timeout{500};
  std::chrono::milliseconds keyframe_spacing{400};
  std::chrono::milliseconds next_frame_wait{250};
  // The receive jitter buffer passes packets in order at once; behind a missing one it asks for a resend and
  // holds the packets as long as the link's measured jitter and a resend's round trip need. This is the least
  // of that wait; what a resend cannot repair is repaired by a key frame.
  std::chrono::milliseconds jitter_buffer_latency{50};
  // A decoded picture is shown the link's measured spread after the earliest its time has lately come (see
  // PlayoutSchedule), at most this late: on a clean link at once.
  std::chrono::milliseconds max_playout_delay{120};
};
inline constexpr std::size_t kLatenessWindowPackets = 512;
inline constexpr std::uint32_t kVideoClockRate = 90000;

// One compact JSON text per event; false when it was not delivered (ignored).
using EventSink = std::function<bool(std::string)>;

struct ViewerCreateOptions {
  std::vector<rtc::IceServerConfig> ice_servers;
  bool force_relay = false;
};
// "iceServers" required, "forceRelay" optional boolean, other keys ignored.
Result<ViewerCreateOptions> read_viewer_create_options(const json::Json& v);

// Wakes all its waiters at once. A wait names the epoch it saw, so a notification that comes after that
// look but before the wait begins still ends the wait.
class FrameNotifier {
  struct State : runtime::detail::WaitList {
    std::uint64_t epoch = 0;
  };

 public:
  FrameNotifier() : s_(std::make_shared<State>()) {}
  std::uint64_t epoch() const;
  void notify_all();
  // Completes once the epoch differs from `seen` or at `deadline`.
  Task<void> wait(std::uint64_t seen, Clock::time_point deadline);
  // Whether a wait is parked on it now (a test waits for a poll to be parked before it acts).
  bool has_waiters() const;

 private:
  std::shared_ptr<State> s_;
};

using FrameBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The newest decoded picture of a peer, handed out by long poll (the viewer's and each call's).
struct ViewerFrameSlot {
  FrameNotifier notifier;
  std::mutex mutex;
  std::uint32_t sequence = 0;
  FrameBytes frame;
};
using FrameSlot = ViewerFrameSlot;

// Publishes `picture` into `slot` as frame `frame_number + 1` and wakes the slot's waiters; the number is
// raised only when the picture was published. A picture frame_packet_size refuses fails before anything is
// allocated.
Result<void> publish_to_slot(FrameSlot& slot, const PictureView& picture, std::uint32_t& frame_number);
// The slot's packet when its number differs from `after`; else waits for one until `deadline`. Empty when none
// came or `closed` was set (a closing owner wakes the slot's notifier).
Task<std::vector<std::uint8_t>> poll_frame_slot(std::shared_ptr<FrameSlot> slot, std::uint32_t after,
                                                Clock::time_point deadline,
                                                std::shared_ptr<const std::atomic<bool>> closed);

struct ViewerStatsCounters {
  std::atomic<std::uint64_t> packets_received{0}, bytes_received{0}, frames_decoded{0}, first_seq{0}, max_seq{0};
  std::atomic<std::uint32_t> width{0}, height{0};
};

struct ViewerSession {
  ViewerTimings timings;
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::mutex channels_mutex;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
  std::shared_ptr<ViewerFrameSlot> frame_slot = std::make_shared<ViewerFrameSlot>();
  std::shared_ptr<ViewerStatsCounters> counters = std::make_shared<ViewerStatsCounters>();
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> remote_video_ssrc = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::mutex keyframe_mutex;
  std::optional<Clock::time_point> last_keyframe_request;
  // The video track whose SSRC remote_video_ssrc holds: key-frame requests go out through it.
  std::weak_ptr<rtc::RemoteTrack> video_track;
  // One WARN per viewer for pictures larger than a host may send.
  std::atomic<bool> oversize_warned{false};
  // Key-frame requests sent and key frames received (how loss recovery went).
  std::atomic<std::uint64_t> keyframe_requests{0}, keyframes_received{0};
};

using ViewerMap = std::map<std::string, std::shared_ptr<ViewerSession>>;
class ViewerRegistry : public runtime::Locked<ViewerMap> {};

// Builds the peer, installs its handlers and registers it, replacing (and closing) an earlier viewer of the id.
Task<Result<void>> viewer_create(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id,
                                 ViewerCreateOptions options, EventSink on_event, ViewerTimings timings = {});
// Removes and closes the viewer; nothing for an unknown id.
Task<void> viewer_close(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id);
// "viewer {} not found" for an unknown id.
Task<Result<std::shared_ptr<ViewerSession>>> get_viewer(std::shared_ptr<ViewerRegistry> registry,
                                                        std::string viewer_id);

// The newest frame packet when its number differs from `after`; else waits for one up to the viewer's
// next-frame wait. Empty when none came or the viewer was closed.
Task<Result<std::vector<std::uint8_t>>> viewer_next_frame(std::shared_ptr<ViewerRegistry> registry,
                                                          std::string viewer_id, std::uint32_t after);
Task<Result<void>> viewer_request_keyframe(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id);
Task<Result<json::OJson>> viewer_stats(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id);

Task<Result<void>> viewer_set_remote_description(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id,
                                                 rtc::SessionDescription description);
Task<Result<rtc::SessionDescription>> viewer_create_answer(std::shared_ptr<ViewerRegistry> registry,
                                                           std::string viewer_id);
Task<Result<void>> viewer_add_ice_candidate(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id,
                                            rtc::IceCandidateInit candidate);
// False (not an error) when the label has no channel, a send fails, or a text is empty or above the channel's
// limit (those never reach the stack, which stalls on an empty text and refuses a long one).
Task<Result<bool>> viewer_send(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id, std::string label,
                               std::string data);
Task<Result<bool>> viewer_send_many(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id, std::string label,
                                    std::vector<std::string> data);

// A decoded picture built into its frame packet, numbered, to be shown at `due`.
struct BuiltPicture {
  FrameBytes packet;
  std::uint32_t number = 0, width = 0, height = 0;
  Clock::time_point due;
};
// Builds `picture` as frame `++frame_number`; nullopt (one WARN per viewer) for a picture larger than a host
// may send, with nothing allocated.
std::optional<BuiltPicture> build_picture(ViewerSession& session, const PictureView& picture,
                                          std::uint32_t& frame_number);
// Puts the picture into the session's slot and counts it.
void show_picture(ViewerSession& session, const BuiltPicture& picture);
// The wait before a picture is shown on a link of this measured jitter (the receive buffers'), up to `most`.
std::chrono::milliseconds playout_delay(std::chrono::nanoseconds jitter, std::chrono::milliseconds most);

// Throttled key-frame request (never blocks on the network).
void request_viewer_keyframe(ViewerSession& session);
// Publishes a decoded picture as frame `++frame_number` into the slot; a picture larger than a host may send
// is dropped (one WARN per viewer) without allocating. False when nothing was published.
bool publish_picture(ViewerSession& session, const PictureView& picture, std::uint32_t& frame_number);
// The body of the thread "kiv-viewer-decode".
void run_viewer_decoder(std::shared_ptr<ViewerSession> session, std::shared_ptr<rtc::RemoteTrack> track);

// The event texts.
std::string viewer_event(std::string_view type);
std::string viewer_event(std::string_view type, std::string_view key, json::OJson value);

// The counters' sequence bookkeeping of one decode thread (extension across wraps, first and highest).
struct SequenceCounter {
  std::uint64_t base = 0;
  std::optional<std::uint16_t> previous;
  void count(ViewerStatsCounters& c, std::uint16_t seq, std::size_t payload_bytes);
};
// "packetsLost" of the counters.
std::uint64_t packets_lost(const ViewerStatsCounters& c);

}  // namespace kiv::viewer
