#pragma once
// A data channel inside the layer: webrtcbin's channel, and its events kept in order until the handlers are
// installed, then delivered on the channel's own queue.
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "rtc/gst_handles.hpp"
#include "rtc/gst_support.hpp"
#include "rtc/peer_connection.hpp"

namespace kiv::rtc {

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  enum class EventKind { Open, Message, Close };
  struct Event {
    EventKind kind;
    DataChannelMessage message;
  };

  gst::ObjectPtr<GstWebRTCDataChannel> channel;
  std::string label;
  Strand strand = new_strand();
  mutable std::mutex m;
  Handlers handlers;
  bool dispatching = false;
  bool buffering = true;
  bool close_reported = false;
  std::atomic<bool> peer_closed{false};
  std::deque<Event> pending;
  std::vector<gulong> signal_ids;

  // Takes over the reference to `ch` and listens to its signals.
  static std::shared_ptr<Impl> wrap(GstWebRTCDataChannel* ch);
  ~Impl();

  // Queues an event: delivered at once when handlers run, kept (up to a bound) before, dropped when nobody will
  // ever listen. A second close is not reported.
  void enqueue(Event e);
  // Installs the handlers and delivers what was kept.
  void start(Handlers h);
  // A remote channel whose announcement handler installed nothing: its events have nobody to go to.
  void stop_buffering();
  void clear_handlers();
  State state() const;

 private:
  void deliver(const Event& e);
  void post_locked(Event e);
  void connect_signals();
};

}  // namespace kiv::rtc
