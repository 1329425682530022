#pragma once
// The "kiv-control" channel: the viewer steers the screen stream (monitor, key frames, quality, pings), the
// host reports its monitors and stream statistics, and the two UIs relay their call signals through it. Every
// text on it is a sealed envelope of its own label.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/monitor_info.hpp"
#include "common/result.hpp"
#include "encode/stream_controls.hpp"
#include "rtc/peer_connection.hpp"
#include "host_session/channel_setup.hpp"

namespace kiv::host_session {

struct MonitorsList {
  std::vector<capture::MonitorInfo> monitors;
  std::uint64_t active_monitor_index = 0;
  bool is_elevated = false;
};
struct SelectMonitor {
  std::uint64_t monitor_index = 0;
};
struct RequestKeyframe {};
struct QualityHint {
  std::uint32_t max_bitrate_kbps = 0;
  std::uint32_t target_fps = 0;
};
struct UacPromptDetected {
  bool active = false;
  std::string message;
};
struct Ping {
  std::uint64_t timestamp = 0;
};
struct AgentStreamStats {
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string codec = "H264";
  std::string encoder_name = "OpenH264";
};
struct Pong {
  std::uint64_t timestamp = 0;
  std::optional<AgentStreamStats> agent_stats;
};

using ControlMessage =
    std::variant<MonitorsList, SelectMonitor, RequestKeyframe, QualityHint, UacPromptDetected, Ping, Pong>;

// One JSON value (white space around it allowed), keys in any order, unknown keys ignored; a key given twice,
// an unknown tag, a missing key or a value of the wrong type or width fails.
Result<ControlMessage> read_control_message(std::string_view text);
// "type" first, then the variant's keys in order; compact.
Result<std::string> write_control_message(const ControlMessage& message);

// A JSON object whose "type" is a text beginning "call_".
bool is_call_signal_message(std::string_view text);
// The kind shown in the relay's log line: the text between the third and fourth double quote of the first 60
// bytes ("?" when there are fewer than three, or when byte 60 falls inside a multi-byte character).
std::string call_signal_kind(std::string_view message);

// What the control handlers of one session share.
struct ControlContext {
  std::shared_ptr<rtc::DataChannel> channel;
  std::shared_ptr<capture::MonitorList> monitors;
  std::shared_ptr<encode::StreamControls> controls;
  std::shared_ptr<CallSignalQueue> call_signals;
};

// Seals `text` with the channel's label and sends it; the label's counter and the wire stay in one order.
Result<void> send_sealed(rtc::DataChannel& channel, std::string_view text);

// The open handler: requests a key frame, then sends monitors_list.
void send_monitors_list(const ControlContext& ctx);
// The message handler: opens the envelope, queues call signals, acts on control messages.
void handle_control_message(const ControlContext& ctx, std::string_view bytes);

// A call signal (`message` is its JSON text) sealed onto the session's control channel; only call_* messages.
Result<void> send_call_signal(const std::shared_ptr<rtc::DataChannel>& control, std::string_view message);
// Empties the queue, oldest first.
std::vector<std::string> take_call_signals(CallSignalQueue& queue);

}  // namespace kiv::host_session
