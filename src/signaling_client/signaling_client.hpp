#pragma once
// The agent's own minimal Socket.IO client (Engine.IO protocol 4) over a WebSocket: it answers the handshake
// and pings, reports each confirmed connection with a sender of the outbound queue, turns event frames into
// SignalingEvents, and sends queued frames through a writer task. It never reconnects by itself.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/link_timings.hpp"
#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "signaling_client/signaling_sender.hpp"

namespace kiv::signaling_client {

inline constexpr std::string_view kLogTarget = "kiv_zuvu_agent::signaling_client";

struct SignalingEvent {
  std::string name;
  json::Json data;  // null when the event carried none
  // JSON pointers into data of the objects that gave a key twice (the last value is the one kept), for readers
  // whose records refuse duplicates.
  std::vector<std::string> duplicated_in;
};

using EventSender = runtime::UnboundedSender<SignalingEvent>;
using ConnectedSender = runtime::UnboundedSender<SignalingSender>;

// Ends one run of the client from outside: its connection is closed, which ends the reader and the writer, so no
// old link stays open beside a new one. Safe from any thread, once or many times, before or during the run.
class LinkStop {
 public:
  void stop();
  bool stopped() const;
  // Installs what closes the live connection; runs it at once when the stop came first.
  void on_stop(std::function<void()> close);
  void clear();

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::function<void()> close_;
};

// "https://" -> "wss://", "http://" -> "ws://", ws/wss unchanged, anything else gets "ws://" in front; trailing
// "/" removed; then "/socket.io/?EIO=4&transport=websocket".
std::string websocket_url(std::string_view base_url);
// The URL as a browser writes it, without user name and password, for log lines (a text that is no URL: its
// scheme alone).
std::string redact_credentials(std::string_view url);

// Queues one event frame ("42" + [name, data]); never waits.
Result<void> emit_signaling_event(const SignalingSender& sender, std::string_view event, const json::Json& data);
std::string event_frame(std::string_view event, const json::Json& data);

// The largest message the link takes, as Socket.IO servers bound theirs by default: a larger one is dropped (with
// a warning) as it arrives, never held whole, and the link stays up.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// What one received text frame asks of the client.
struct FrameAction {
  enum class Kind { ignore, reply, connected, event, disconnected, connect_error };
  Kind kind = Kind::ignore;
  std::string reply;     // Kind::reply: the frame to queue
  SignalingEvent event;  // Kind::event
  std::string detail;    // Kind::connect_error: the payload text
};
FrameAction classify_frame(std::string_view text);

// Frames from this size on are given back to the system once handled: malloc would keep blocks this large in its
// arenas for good (the dynamic mmap threshold rises after the first one), so one burst would stay resident.
inline constexpr std::size_t kLargeFrameBytes = 1u << 20;
// Returns freed memory to the system when `frame_bytes` >= kLargeFrameBytes; call once the frame's copies are gone.
void release_large_frame(std::size_t frame_bytes);

// Where the reader hands what it receives, in the order the server sent it: a sender for each confirmed
// connection and each event. Called on the reader's strand; must not block.
struct SignalingSink {
  std::function<void(SignalingSender)> connected;
  std::function<void(SignalingEvent)> event;
};

// One connection attempt and, when it succeeds, one connection. An error when connecting fails or takes longer
// than the timings' connect limit; success once an established connection has ended for any reason.
runtime::Task<Result<void>> run_signaling_client(std::string base_url, SignalingSink sink,
                                                 std::shared_ptr<LinkStop> stop = nullptr,
                                                 backend::LinkTimings timings = {});
// The same, feeding the event queue and the connected queue (an item is dropped when its queue is closed).
runtime::Task<Result<void>> run_signaling_client(std::string base_url, EventSender events, ConnectedSender connected,
                                                 std::shared_ptr<LinkStop> stop = nullptr,
                                                 backend::LinkTimings timings = {});

}  // namespace kiv::signaling_client
