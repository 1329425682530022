#pragma once
// Audio/video calls: the registry of calls, the call session that every call command shares, and the
// operations behind the call_* commands (create and close, negotiation, sending Opus audio and H.264 video,
// receiving and decoding what the far end sends). Each call reports to the UI on its own event sink, one
// compact JSON text per event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "call/raw_request.hpp"
#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "encode/h264_encoder.hpp"
#include "rtc/peer_connection.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "viewer/viewer.hpp"

struct OpusEncoder;

namespace kiv::call {

using runtime::Task;
using Clock = std::chrono::steady_clock;
inline constexpr std::string_view kTarget = "kiv_zuvu_agent::call::imp";

inline constexpr std::size_t kOpusFrameSamples = 960;  // 20 ms at 48 kHz
inline constexpr std::size_t kOpusMaxPacketBytes = 4000;
inline constexpr std::size_t kOpusDecodeLimit = 5760;   // 120 ms
inline constexpr std::size_t kCallPcmQueueMax = 12000;  // 250 ms
inline constexpr std::size_t kPendingPcmReserve = 3840;
inline constexpr std::uint32_t kCallVideoBitrateBps = 700000;
inline constexpr std::uint32_t kCallVideoFps = 15;
inline constexpr std::size_t kCallLatenessWindowPackets = 256;
inline constexpr std::chrono::milliseconds kCallFirstSampleDuration{66};
inline constexpr std::chrono::milliseconds kCallMinSampleDuration{1};
inline constexpr std::chrono::milliseconds kCallMaxSampleDuration{2000};
inline constexpr std::chrono::milliseconds kOpusSampleDuration{20};

// The call's time constants; tests may shorten them.
struct CallTimings {
  std::chrono::milliseconds rtp_read_timeout{500};
  std::chrono::milliseconds pli_interval{500};
  std::chrono::milliseconds pcm_poll_timeout{60};
  std::chrono::milliseconds frame_poll_timeout{250};
  std::chrono::milliseconds stats_interval{5000};
  std::chrono::milliseconds idr_interval{3000};
};

// One compact JSON text per event; false when it was not delivered (ignored).
using EventSink = std::function<bool(std::string)>;

struct CallCreateOptions {
  std::vector<rtc::IceServerConfig> ice_servers;
};
// {"iceServers": [...]} (other keys ignored) or the positional form [[...]].
Result<CallCreateOptions> read_call_create_options(const json::Json& v);

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const;
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

using Notifier = viewer::FrameNotifier;

struct VideoEncoderState {
  std::optional<encode::H264Encoder> encoder;
  std::optional<Clock::time_point> last_sample_at;
  std::optional<Clock::time_point> last_idr_at;
};

// Gives the pages that a closed call freed back to the system. Its encoders, decoders, pictures and pipeline
// were allocated on many threads (runtime workers, receivers, GStreamer's) and glibc keeps what they free in its
// arenas for reuse: without this every call leaves megabytes behind.
struct ReturnFreedMemory {
  ReturnFreedMemory() = default;
  ReturnFreedMemory(const ReturnFreedMemory&) = delete;
  ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
  ~ReturnFreedMemory();
};

struct CallSession {
  // First, so that it runs last: after every other part of the session has been freed.
  ReturnFreedMemory return_freed_memory;
  CallTimings timings;
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  rtc::TrackSpec audio_spec, video_spec;
  // Set once the tracks are attached (written before tracks_attached's waiters may read it: under track_mutex).
  std::mutex track_mutex;
  std::shared_ptr<rtc::LocalTrack> audio_track, video_track;
  std::shared_ptr<std::atomic<bool>> force_keyframe = std::make_shared<std::atomic<bool>>(true);
  std::mutex opus_mutex;
  OpusEncoderPtr opus_encoder;
  int opus_channels = 1;
  std::mutex pending_mutex;
  std::vector<std::int16_t> pending_pcm;
  std::mutex video_mutex;
  VideoEncoderState video;
  std::mutex incoming_mutex;
  std::deque<std::int16_t> incoming_pcm;
  Notifier audio_notify;
  std::shared_ptr<viewer::FrameSlot> frame_slot = std::make_shared<viewer::FrameSlot>();
  std::mutex keyframe_mutex;
  std::optional<Clock::time_point> last_keyframe_request;
  // The remote video track whose SSRC remote_video_ssrc holds: picture-loss indications go out through it.
  std::weak_ptr<rtc::RemoteTrack> remote_video_track;
  std::atomic<std::uint64_t> audio_sent{0}, audio_received{0}, video_sent{0}, video_decoded{0};
  // Picture-loss indications sent and key frames received (how loss recovery went).
  std::atomic<std::uint64_t> keyframe_requests{0}, keyframes_received{0};
  std::atomic<std::uint32_t> remote_video_ssrc{0};
  std::atomic<bool> tracks_attached{false};
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // Woken once at close, so the statistics task ends then rather than at its next pass.
  Notifier close_notify;
  // One WARN per call for remote pictures beyond kMaxFrameSide.
  std::atomic<bool> oversize_warned{false};
  // Receiver threads still running.
  std::atomic<int> receivers{0};
};

using CallMap = std::map<std::string, std::shared_ptr<CallSession>>;
class CallRegistry : public runtime::Locked<CallMap> {};

// Builds the peer, the tracks' specs and the Opus encoder, installs the handlers and registers the call,
// replacing (and closing) an earlier call of the id.
Task<Result<void>> call_create(std::shared_ptr<CallRegistry> registry, std::string call_id, CallCreateOptions options,
                               EventSink on_event, CallTimings timings = {});
// Removes and closes the call; nothing for an unknown id.
Task<void> call_close(std::shared_ptr<CallRegistry> registry, std::string call_id);
// "call {} not found" for an unknown id.
Task<Result<std::shared_ptr<CallSession>>> get_call(std::shared_ptr<CallRegistry> registry, std::string call_id);

Task<Result<rtc::SessionDescription>> call_create_offer(std::shared_ptr<CallRegistry> registry, std::string call_id);
Task<Result<rtc::SessionDescription>> call_create_answer(std::shared_ptr<CallRegistry> registry, std::string call_id);
Task<Result<void>> call_set_remote_description(std::shared_ptr<CallRegistry> registry, std::string call_id,
                                               rtc::SessionDescription description);
Task<Result<void>> call_add_ice_candidate(std::shared_ptr<CallRegistry> registry, std::string call_id,
                                          rtc::IceCandidateInit candidate);
// Adds the local tracks once per call and starts the key-frame request watcher of the video sender.
Result<void> attach_call_tracks(CallSession& session);

// The raw-body commands.
Task<Result<void>> call_push_audio(std::shared_ptr<CallRegistry> registry, RawRequest request);
Task<Result<void>> call_push_video(std::shared_ptr<CallRegistry> registry, RawRequest request);
// The queued remote samples (s16le), waiting up to the poll timeout when there are none.
Task<Result<std::vector<std::uint8_t>>> call_pull_audio(std::shared_ptr<CallRegistry> registry, std::string call_id);
// The newest frame packet when its number differs from `after`; else waits up to the poll timeout.
Task<Result<std::vector<std::uint8_t>>> call_next_video_frame(std::shared_ptr<CallRegistry> registry,
                                                              std::string call_id, std::uint32_t after);

// Pieces of the media paths (for tests).
// Encodes the pending samples in 20 ms packets; the packets are not written anywhere.
Result<std::vector<std::vector<std::uint8_t>>> encode_pending_audio(CallSession& session,
                                                                    std::span<const std::uint8_t> pcm);
// Appends decoded samples, keeping at most kCallPcmQueueMax (the oldest go first), and wakes the pullers.
void queue_incoming_pcm(CallSession& session, std::span<const std::int16_t> samples);
// Throttled picture-loss indication to the remote video sender (never blocks on the network).
void request_call_keyframe(CallSession& session);
// The body of the threads "kiv-call-audio" and "kiv-call-video".
void run_call_receiver(std::shared_ptr<CallSession> session, std::shared_ptr<rtc::RemoteTrack> track, bool is_audio);
// The video sample duration rule: 66 ms for the first, else the time since the last, within 1 ms..2 s.
std::chrono::milliseconds call_sample_duration(std::optional<Clock::time_point> last, Clock::time_point now);

std::string call_event(std::string_view type, std::string_view key, json::OJson value);

}  // namespace kiv::call
