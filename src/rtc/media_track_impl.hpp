#pragma once
// Media tracks inside the layer. Send: appsrc -> RTP payloader -> capsfilter -> a webrtcbin sink pad, one branch
// per local track. Receive: each webrtcbin source pad into an appsink whose RTP packets the track hands out
// (every pad gets one, read or not: an unlinked pad stalls the whole bundle).
#include <atomic>
#include <mutex>
#include <optional>

#include "rtc/gst_handles.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/peer_connection.hpp"
#include "runtime/notify.hpp"

namespace kiv::rtc {

struct LocalTrack::Impl {
  TrackSpec spec;
  gst::ElementPtr appsrc;
  gst::ElementPtr payloader;
  gst::ElementPtr capsfilter;
  gst::ObjectPtr<GstWebRTCRTPTransceiver> transceiver;
  std::atomic<int> pt{96};
  std::uint32_t ssrc = 0;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<bool> request_pending{false};
  runtime::Notify notify;
  std::mutex clock_mutex;
  std::optional<GstClockTime> last_pts;
  GstClockTime last_duration = 0;
  // How long after the end of the last audio packet a write starts a new talk spurt (a larger jump of the RTP
  // timestamp) rather than continuing where the last packet ended.
  static constexpr GstClockTime kTalkSpurtGap = 500 * GST_MSECOND;

  bool is_video() const { return spec.kind == MediaKind::Video; }
  // The RTP caps the payloader's output carries (and webrtcbin writes into the SDP).
  gst::CapsPtr rtp_caps(int payload) const;
  // Follows the payload type of the negotiated SDP (a mismatch looks connected and sends nothing).
  void set_payload_type(int payload);
  // The stamp of a sample of `duration` written now: for video the pipeline's running time, strictly after the
  // previous one; for audio the end of the previous sample, or the running time after a long pause.
  GstClockTime next_timestamp(GstClockTime duration);
  void keyframe_requested();
  void close();
};

// Where a new local track goes: the webrtcbin and its pipeline, the m-line it takes (-1: a new one) and its
// payload type, and a serial for the element names.
struct SendBranchPlace {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::string peer_name;
  int serial = 0;
  int mline = -1;
  int payload_type = 96;
};
// Builds and starts the send branch of a track (kind and codec already checked). On failure nothing stays in
// the pipeline.
Result<std::shared_ptr<LocalTrack::Impl>> build_send_branch(const SendBranchPlace& place, const TrackSpec& spec);

struct RemoteTrack::Impl {
  gst::ElementPtr appsink;
  MediaKind kind = MediaKind::Unknown;
  std::string mime;
  std::uint32_t ssrc = 0;
  int pt = -1;
  std::uint32_t clock_rate = 0;
  std::atomic<bool> closed{false};
};

// Describes webrtcbin's new source pad and links it to an appsink in the pipeline.
std::shared_ptr<RemoteTrack::Impl> attach_receive_sink(GstElement* pipeline, GstPad* pad, const std::string& peer_name);

}  // namespace kiv::rtc
