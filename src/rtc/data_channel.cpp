#include <fmt/format.h>

#include "common/panic.hpp"
#include "rtc/data_channel_impl.hpp"

namespace kiv::rtc {

namespace {

// Once this many events wait for handlers, enqueue discards newer ones and keeps the oldest.
constexpr std::size_t kMaxBufferedChannelEvents = 4096;

using Weak = std::weak_ptr<DataChannel::Impl>;
using EventKind = DataChannel::Impl::EventKind;

// Signal handlers on webrtcbin's thread: they only queue.
void on_open(GstWebRTCDataChannel*, gpointer data) {
  panic::c_callback([&] {
    if (auto self = static_cast<Weak*>(data)->lock()) self->enqueue({EventKind::Open, {}});
  });
}
void on_close(GstWebRTCDataChannel*, gpointer data) {
  panic::c_callback([&] {
    if (auto self = static_cast<Weak*>(data)->lock()) self->enqueue({EventKind::Close, {}});
  });
}
void on_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  panic::c_callback([&] {
    if (auto self = static_cast<Weak*>(data)->lock())
      self->enqueue({EventKind::Message, {true, str ? std::string(str) : std::string()}});
  });
}
void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  panic::c_callback([&] {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self) return;
    gsize n = 0;
    const void* p = bytes ? g_bytes_get_data(bytes, &n) : nullptr;
    self->enqueue({EventKind::Message, {false, p ? std::string(static_cast<const char*>(p), n) : std::string()}});
  });
}
void free_weak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

}  // namespace

std::shared_ptr<DataChannel::Impl> DataChannel::Impl::wrap(GstWebRTCDataChannel* ch) {
  auto impl = std::make_shared<Impl>();
  impl->channel.reset(ch);
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  gst::CharPtr owned(label);
  impl->label = label ? label : "";
  impl->buffering = true;
  // Has to wait until make_shared has returned: inside a constructor weak_from_this is still
  // empty, and no callback could ever lock it.
  impl->connect_signals();
  return impl;
}

// Others may still hold the GObject after this Impl is gone, so the connections are cut here,
// which also frees their weak pointers.
DataChannel::Impl::~Impl() {
  if (channel)
    for (auto id : signal_ids) g_signal_handler_disconnect(channel.get(), id);
}

void DataChannel::Impl::deliver(const Event& e) {
  // The handlers are copied under the lock and called outside it, so a handler may itself replace
  // or clear them without a deadlock. They are read at delivery, so an event posted before
  // clear_handlers finds nothing to call.
  Handlers h;
  {
    std::lock_guard lk(m);
    h = handlers;
  }
  switch (e.kind) {
    case EventKind::Open:
      if (h.on_open) h.on_open();
      break;
    case EventKind::Message:
      if (h.on_message) h.on_message(e.message);
      break;
    case EventKind::Close:
      if (h.on_close) h.on_close();
      break;
  }
}

// The caller holds m, which makes the order of posts the order of events; the strand keeps it from
// there. The weak pointer means that a queued event does not keep the channel alive.
void DataChannel::Impl::post_locked(Event e) {
  runtime::asio::post(strand, [w = weak_from_this(), e = std::move(e)] {
    if (auto self = w.lock()) self->deliver(e);
  });
}

void DataChannel::Impl::enqueue(Event e) {
  std::lock_guard lk(m);
  if (e.kind == EventKind::Close) {
    if (close_reported) return;
    close_reported = true;
  }
  if (dispatching) {
    post_locked(std::move(e));
  } else if (buffering && pending.size() < kMaxBufferedChannelEvents) {
    pending.push_back(std::move(e));
  }
}

void DataChannel::Impl::start(Handlers h) {
  std::lock_guard lk(m);
  handlers = std::move(h);
  if (dispatching) return;
  dispatching = true;
  // Posting under the lock keeps the order: a signal that arrives now waits in enqueue and lands
  // behind the kept events.
  for (auto& e : pending) post_locked(std::move(e));
  pending.clear();
}

void DataChannel::Impl::stop_buffering() {
  std::lock_guard lk(m);
  // After start this does nothing. Before it, later events are dropped, yet a start that still
  // comes turns delivery on for what follows.
  if (dispatching) return;
  buffering = false;
  pending.clear();
}

void DataChannel::Impl::clear_handlers() {
  std::lock_guard lk(m);
  handlers = {};
}

void DataChannel::Impl::connect_signals() {
  auto connect = [&](const char* sig, GCallback cb) {
    signal_ids.push_back(
        g_signal_connect_data(channel.get(), sig, cb, new Weak(weak_from_this()), &free_weak, GConnectFlags(0)));
  };
  connect("on-open", G_CALLBACK(&on_open));
  connect("on-close", G_CALLBACK(&on_close));
  connect("on-message-string", G_CALLBACK(&on_string));
  connect("on-message-data", G_CALLBACK(&on_data));
}

DataChannel::State DataChannel::Impl::state() const {
  if (peer_closed) return State::Closed;
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel.get(), "ready-state", &s, nullptr);
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return State::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return State::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return State::Closed;
    default:
      return State::Connecting;
  }
}

// ---------------------------------------------------------------------------------------------- the API

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;
const std::string& DataChannel::label() const { return impl_->label; }
DataChannel::State DataChannel::ready_state() const { return impl_->state(); }
int DataChannel::id() const {
  gint id = -1;
  g_object_get(impl_->channel.get(), "id", &id, nullptr);
  return id;
}
void DataChannel::set_handlers(Handlers handlers) { impl_->start(std::move(handlers)); }

Result<void> DataChannel::send_text(std::string_view text) {
  // webrtcbin stalls the channel on an empty text and fails late on one above the far end's limit.
  if (text.empty()) return Error("cannot send an empty message");
  if (text.size() > kMaxMessageBytes)
    return Error(fmt::format("message of {} bytes is above the limit of {} bytes", text.size(), kMaxMessageBytes));
  // GStreamer gets a C string, which ends at the first NUL: "ab", NUL, "cd" would go out as "ab".
  if (text.find('\0') != std::string_view::npos) return Error("cannot send a text that holds a NUL character");
  if (impl_->state() != State::Open) return Error(fmt::format("data channel {} is not open", impl_->label));
  // A string_view need not end in a NUL; the copy adds the one that c_str needs.
  std::string s(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel.get(), s.c_str(), &err))
    return Error(gerror_text(err, "sending on the data channel failed"));
  return ok();
}

Result<void> DataChannel::send_binary(std::span<const std::uint8_t> data) {
  if (data.empty()) return Error("cannot send an empty message");
  if (data.size() > kMaxMessageBytes)
    return Error(fmt::format("message of {} bytes is above the limit of {} bytes", data.size(), kMaxMessageBytes));
  if (impl_->state() != State::Open) return Error(fmt::format("data channel {} is not open", impl_->label));
  // g_bytes_new copies the data, so the caller's span need not outlive this call.
  gst::BytesPtr b(g_bytes_new(data.data(), data.size()));
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_data_full(impl_->channel.get(), b.get(), &err))
    return Error(gerror_text(err, "sending on the data channel failed"));
  return ok();
}

void DataChannel::close() {
  if (impl_->state() == State::Closed) return;
  gst_webrtc_data_channel_close(impl_->channel.get());
}

}  // namespace kiv::rtc
