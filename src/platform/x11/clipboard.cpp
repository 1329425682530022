#include "platform/x11/clipboard.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app_log/app_log.hpp"
#include "common/text.hpp"
#include "input/input_injector.hpp"  // the input module's log target
#include "platform/x11/xcb_handles.hpp"
#include "runtime/blocking_job.hpp"

namespace kiv::platform::x11 {

using input::ClipboardPoll;
using input::ClipboardRequest;
using input::ClipboardRequestReceiver;
using input::kInputTarget;
using input::PollClipboard;
using input::SetClipboardText;

namespace {

using Clock = std::chrono::steady_clock;

// Latin-1 (the STRING target) to UTF-8 and back; characters beyond Latin-1 become "?".
std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two bytes hold every value from 0x80 to 0xFF: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80
      // | 0x29).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    // The lead byte alone decides how far to step, so a character of three or four bytes yields a
    // single "?" rather than one for each byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    if (len == 1) {
      out += static_cast<char>(c);
    } else if (len == 2 && i + 1 < in.size()) {
      // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9, which fits in Latin-1; 0xC4 0x80 gives 0x100 and
      // becomes "?".
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu);
      out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    } else {
      out += '?';
    }
    i += len;
  }
  return out;
}

}  // namespace

struct X11Clipboard::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_window_t window = 0;
  // Both the largest text sent in a single property and the size of each INCR chunk, in bytes;
  // open() sets it.
  std::size_t incr_chunk = 0;

  xcb_atom_t CLIPBOARD = 0, TARGETS = 0, TIMESTAMP = 0, UTF8_STRING = 0, TEXT = 0, INCR = 0, MIME_UTF8 = 0,
             MIME_PLAIN = 0, READ_PROP = 0, TIME_PROP = 0;

  // The text we serve while we own the selection, and when we took it.
  std::shared_ptr<const std::string> owned;
  // Requests stamped earlier than this are refused. It is XCB_CURRENT_TIME (0) when the server
  // gave no time stamp, and then no request counts as too early.
  xcb_timestamp_t owned_time = 0;

  // One chunked transfer to another program's window. It shares the text it started with, so it
  // can finish unchanged after a new text is set or the selection is lost.
  struct IncrSend {
    xcb_window_t requestor = 0;
    xcb_atom_t property = 0;
    xcb_atom_t type = 0;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    bool finished = false;  // the closing empty chunk was written
    Clock::time_point last_step;
  };
  std::vector<IncrSend> incr_sends;

  // What the events of an ongoing read or time-stamp look-up have said so far.
  bool notify_seen = false;
  xcb_atom_t notify_property = 0;
  bool read_value_seen = false;
  bool time_seen = false;
  xcb_timestamp_t time_value = 0;

  // An xcb connection must be disconnected even when connecting failed, so the early error returns
  // of open() rely on this too.
  ~Impl() {
    if (conn != nullptr) xcb_disconnect(conn);
  }

  xcb_atom_t intern(const char* name) {
    auto r = Reply<xcb_intern_atom_reply_t>(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  bool healthy() const { return xcb_connection_has_error(conn) == 0; }

  void handle(xcb_generic_event_t* ev) {
    // The top bit marks events that another client sent with SendEvent, which is how a selection
    // owner delivers SelectionNotify; without the mask those answers would match no case.
    switch (ev->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        serve(reinterpret_cast<xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        if (e->selection == CLIPBOARD && e->owner == window) owned.reset();
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        if (e->requestor == window && e->selection == CLIPBOARD) {
          notify_seen = true;
          notify_property = e->property;
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (e->window == window) {
          if (e->atom == TIME_PROP && e->state == XCB_PROPERTY_NEW_VALUE) {
            time_seen = true;
            time_value = e->time;
          } else if (e->atom == READ_PROP && e->state == XCB_PROPERTY_NEW_VALUE) {
            read_value_seen = true;
          }
        } else if (e->state == XCB_PROPERTY_DELETE) {
          // A delete on a foreign window means that a paster has taken the last chunk and is ready
          // for the next.
          incr_step(e->window, e->atom);
        }
        break;
      }
      default:
        break;  // errors of requests to windows that went away, and the like
    }
  }

  // Sends queued requests, handles each waiting event and drops idle transfers; false means the
  // connection has failed. Call it before polling the descriptor: xcb may have read events into
  // its own queue while waiting for a reply, and those no longer make the socket readable.
  bool dispatch_pending() {
    xcb_flush(conn);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      handle(ev);
      std::free(ev);
    }
    expire_incr_sends();
    // The answers to what was just handled go out now, not at the next wake-up.
    xcb_flush(conn);
    return healthy();
  }

  // Handles events until `done` holds, the deadline passes or the connection fails.
  template <class P>
  bool wait_until(P done, Clock::time_point deadline) {
    for (;;) {
      if (!dispatch_pending()) return false;
      // Checked before the deadline, so an answer that is already here counts even when the time
      // has run out. Paste requests from other programs are still served during the wait.
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

  // Answers a selection request. A property of XCB_ATOM_NONE tells the requestor that it was
  // refused; otherwise the data must already be stored in that property.
  void send_notify(const xcb_selection_request_event_t* req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req->time;
    n.requestor = req->requestor;
    n.selection = req->selection;
    n.target = req->target;
    n.property = property;
    xcb_send_event(conn, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  void serve(const xcb_selection_request_event_t* req) {
    // Older clients may name no property; the convention is then to use the target atom as the
    // property name.
    xcb_atom_t property = req->property != XCB_ATOM_NONE ? req->property : req->target;
    bool ours = req->selection == CLIPBOARD && req->owner == window && owned &&
                (req->time == XCB_CURRENT_TIME || req->time >= owned_time);
    if (!ours) return send_notify(req, XCB_ATOM_NONE);
    if (req->target == TARGETS) {
      const xcb_atom_t targets[] = {TARGETS, TIMESTAMP, UTF8_STRING, MIME_UTF8, MIME_PLAIN, TEXT, XCB_ATOM_STRING};
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32, std::size(targets),
                          targets);
      return send_notify(req, property);
    }
    if (req->target == TIMESTAMP) {
      std::uint32_t t = owned_time;
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_INTEGER, 32, 1, &t);
      return send_notify(req, property);
    }
    std::shared_ptr<const std::string> data;
    xcb_atom_t type = 0;
    if (req->target == UTF8_STRING || req->target == TEXT) {
      data = owned;
      type = UTF8_STRING;
    } else if (req->target == MIME_UTF8 || req->target == MIME_PLAIN) {
      data = owned;
      type = req->target;
    } else if (req->target == XCB_ATOM_STRING) {
      // Converted for this request alone, so the size check below applies to the Latin-1 length,
      // which can be shorter than the UTF-8 text.
      data = std::make_shared<const std::string>(utf8_to_latin1(*owned));
      type = XCB_ATOM_STRING;
    } else {
      return send_notify(req, XCB_ATOM_NONE);
    }
    if (data->size() <= incr_chunk) {
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req->requestor, property, type, 8,
                          static_cast<std::uint32_t>(data->size()), data->data());
      return send_notify(req, property);
    }
    // Too large for one request: INCR. The paster deletes the property for each next chunk.
    std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
    // Watching has to start before the INCR property is written and announced, or the paster's
    // first delete could go unseen and the transfer would never begin.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn, req->requestor, XCB_CW_EVENT_MASK, &mask);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req->requestor, property, INCR, 32, 1, &size);
    incr_sends.push_back(IncrSend{req->requestor, property, type, std::move(data), 0, false, Clock::now()});
    send_notify(req, property);
  }

  // Moves one transfer forward by a step for each delete. With a chunk size of 262144 and 600000
  // bytes of text, successive deletes bring 262144, 262144, 75712 and then 0 bytes; the delete of
  // that empty chunk removes the entry.
  void incr_step(xcb_window_t requestor, xcb_atom_t property) {
    for (auto it = incr_sends.begin(); it != incr_sends.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      if (it->finished) {
        stop_watching(requestor);
        incr_sends.erase(it);
        return;
      }
      std::size_t n = std::min(incr_chunk, it->data->size() - it->offset);
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, it->type, 8, static_cast<std::uint32_t>(n),
                          it->data->data() + it->offset);
      it->offset += n;
      it->finished = n == 0;  // the empty chunk ends the transfer
      it->last_step = Clock::now();
      return;
    }
  }

  // Ends property events from this window unless another unfinished transfer to it still needs
  // them. The entry being removed is still in the list here, but is already marked finished and so
  // does not count.
  void stop_watching(xcb_window_t requestor) {
    for (const auto& s : incr_sends)
      if (s.requestor == requestor && !s.finished) return;
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(conn, requestor, XCB_CW_EVENT_MASK, &none);
  }

  // A paster that quits midway never deletes the property again, so its entry would otherwise hold
  // the text for as long as the connection lasts.
  void expire_incr_sends() {
    auto now = Clock::now();
    std::erase_if(incr_sends, [&](const IncrSend& s) { return now - s.last_step > kIncrSendIdleLimit; });
  }

  xcb_timestamp_t server_time() {
    time_seen = false;
    // Appending zero bytes changes nothing but still makes the server send a PropertyNotify
    // carrying its current time, which handle() stores in time_value.
    xcb_change_property(conn, XCB_PROP_MODE_APPEND, window, TIME_PROP, XCB_ATOM_STRING, 8, 0, nullptr);
    if (wait_until([&] { return time_seen; }, Clock::now() + std::chrono::seconds(1))) return time_value;
    return XCB_CURRENT_TIME;
  }

  // Claims the selection first and replaces the served text only once the server confirms the
  // claim, so a failed attempt leaves the new text unserved. No events are handled between claim
  // and update, so a paste request arriving then already gets the new text.
  Result<void> own(std::string text) {
    xcb_timestamp_t t = server_time();
    xcb_set_selection_owner(conn, window, CLIPBOARD, t);
    // The server ignores a claim with an outdated time stamp without reporting an error, so asking
    // who owns the selection is the only way to know.
    auto r = Reply<xcb_get_selection_owner_reply_t>(
        xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, CLIPBOARD), nullptr));
    if (!r || r->owner != window) return Error("could not take the X11 clipboard");
    owned = std::make_shared<const std::string>(std::move(text));
    owned_time = t;
    return ok();
  }

  // One property read (deleting it); nullopt when it is missing or too large.
  struct Chunk {
    xcb_atom_t type = 0;
    std::string bytes;
  };
  // The delete is also the signal that makes an INCR sender write its next chunk. The length is
  // requested in units of four bytes, and the extra unit makes up for the rounding down.
  std::optional<Chunk> take_property() {
    auto r = Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
        conn,
        xcb_get_property(conn, 1, window, READ_PROP, XCB_GET_PROPERTY_TYPE_ANY, 0, kClipboardReadMaxBytes / 4 + 1),
        nullptr));
    // The server deletes the property only when the whole value was returned, so an oversized one
    // stays behind. A property that does not exist still gets a reply, with type XCB_ATOM_NONE and
    // no bytes.
    if (!r || r->bytes_after > 0) return std::nullopt;
    int len = xcb_get_property_value_length(r.get());
    const char* v = static_cast<const char*>(xcb_get_property_value(r.get()));
    return Chunk{r->type, std::string(v, v + std::max(len, 0))};
  }

  // Asks the owner for one format and waits for the result, whole or in chunks, under one
  // deadline. Any refusal, timeout or excess size gives nullopt; partial text is never returned.
  std::optional<std::string> convert(xcb_atom_t target, Clock::time_point deadline) {
    // Clears what an earlier, abandoned read may have left, so that it cannot be taken for the new
    // answer.
    xcb_delete_property(conn, window, READ_PROP);
    notify_seen = false;
    xcb_convert_selection(conn, window, CLIPBOARD, target, READ_PROP, XCB_CURRENT_TIME);
    if (!wait_until([&] { return notify_seen; }, deadline)) return std::nullopt;
    if (notify_property == XCB_ATOM_NONE) return std::nullopt;
    // Must be cleared before the property is taken: taking it lets an INCR sender write the first
    // chunk, and clearing afterwards could lose that notice.
    read_value_seen = false;
    auto first = take_property();
    if (!first) return std::nullopt;
    std::string bytes;
    xcb_atom_t type = first->type;
    if (first->type == INCR) {
      type = XCB_ATOM_NONE;
      for (;;) {
        if (!wait_until([&] { return read_value_seen; }, deadline)) return std::nullopt;
        read_value_seen = false;
        auto c = take_property();
        if (!c) return std::nullopt;
        if (c->type == XCB_ATOM_NONE) continue;  // a notice of our own delete, not a chunk
        if (c->bytes.empty()) break;
        type = c->type;
        // Each chunk is limited by take_property, but their sum is not, so the total is checked
        // here before it grows.
        if (bytes.size() + c->bytes.size() > kClipboardReadMaxBytes) return std::nullopt;
        bytes += c->bytes;
      }
    } else {
      bytes = std::move(first->bytes);
    }
    // The type the owner actually delivered decides the decoding, not the target that was asked
    // for.
    if (type == XCB_ATOM_STRING) return latin1_to_utf8(bytes);
    return text::utf8_lossy(bytes);
  }

  std::optional<std::string> read() {
    // While we own the selection, the text comes straight from memory, with no round trip to the
    // server.
    if (owned) return *owned;
    auto r = Reply<xcb_get_selection_owner_reply_t>(
        xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, CLIPBOARD), nullptr));
    if (!r || r->owner == XCB_WINDOW_NONE) return std::nullopt;
    // Both attempts share this deadline, so falling back to STRING does not double the longest
    // wait.
    auto deadline = Clock::now() + kClipboardReadLimit;
    if (auto t = convert(UTF8_STRING, deadline)) return t;
    return convert(XCB_ATOM_STRING, deadline);
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open() {
  auto impl = std::make_unique<Impl>();
  int screen = 0;
  impl->conn = xcb_connect(nullptr, &screen);
  if (int code = xcb_connection_has_error(impl->conn); code != 0)
    return Error("cannot connect to the X server", {fmt::format("connection error {}", code)});
  auto it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  // xcb_connect reports the preferred screen as an index, and the setup data can only be walked
  // one screen at a time.
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (screen < 0 || it.rem <= 0) return Error("no X screen");
  impl->root = it.data->root;
  impl->window = xcb_generate_id(impl->conn);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // This window is never mapped; it only owns the selection and receives properties. Its
  // PropertyChange mask is essential: server_time() and chunked reads wait for those events.
  xcb_create_window(impl->conn, XCB_COPY_FROM_PARENT, impl->window, impl->root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  auto& c = *impl;
  c.CLIPBOARD = c.intern("CLIPBOARD");
  c.TARGETS = c.intern("TARGETS");
  c.TIMESTAMP = c.intern("TIMESTAMP");
  c.UTF8_STRING = c.intern("UTF8_STRING");
  c.TEXT = c.intern("TEXT");
  c.INCR = c.intern("INCR");
  c.MIME_UTF8 = c.intern("text/plain;charset=utf-8");
  c.MIME_PLAIN = c.intern("text/plain");
  c.READ_PROP = c.intern("KIV_CLIPBOARD_READ");
  c.TIME_PROP = c.intern("KIV_CLIPBOARD_TIME");
  if (!c.healthy() || c.CLIPBOARD == XCB_ATOM_NONE) return Error("the X11 clipboard could not be set up");
  // Chunks stay well below the request limit (big requests or not).
  std::size_t max_request = static_cast<std::size_t>(xcb_get_maximum_request_length(c.conn)) * 4;
  // The maximum request length counts units of four bytes. For 65535 units that is 262140 bytes,
  // giving chunks of 261116; a larger limit is capped at 262144, and 1024 is the floor.
  c.incr_chunk = std::min<std::size_t>(max_request > 1024 ? max_request - 1024 : 1024, 256u << 10);
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

Result<void> X11Clipboard::set_text(std::string text) { return impl_->own(std::move(text)); }
std::optional<std::string> X11Clipboard::read_text() { return impl_->read(); }
// Reflects the events handled so far: a loss still waiting in the queue shows only after
// dispatch_pending().
bool X11Clipboard::owns_selection() const { return impl_->owned != nullptr; }
int X11Clipboard::fd() const { return xcb_get_file_descriptor(impl_->conn); }
bool X11Clipboard::dispatch_pending() { return impl_->dispatch_pending(); }
// With a transfer open, the thread wakes at least twice a second, so that dispatch_pending() gets
// to expire idle ones even when no event arrives.
std::chrono::milliseconds X11Clipboard::next_timeout() const {
  return impl_->incr_sends.empty() ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(500);
}

namespace {

std::unique_ptr<X11Clipboard> open_or_none() {
  auto c = X11Clipboard::open();
  if (!c) {
    log::debug(kInputTarget, "No X11 clipboard: {}", c.error().chain());
    return nullptr;
  }
  return std::move(c).value();
}

// The thread's own state: the reference text and how many sets from the viewer it has applied.
struct ClipboardThreadState {
  std::optional<std::string> reference;
  // Counted even when no clipboard could be opened, so that it can catch up with the number of
  // sets sent.
  std::uint64_t sets_applied = 0;
};

// Applies one set or answers one poll. It may open or drop the connection through `cb`, so the
// caller must check `cb` again afterwards.
void serve_request(ClipboardRequest& req, std::unique_ptr<X11Clipboard>& cb, ClipboardThreadState& st,
                   const ClipboardRequestReceiver& rx) {
  if (!cb) cb = open_or_none();
  if (auto* set = std::get_if<SetClipboardText>(&req)) {
    if (cb && !cb->set_text(set->text)) {
      // A failed claim alone keeps the connection; it is closed only when the connection itself is
      // broken.
      if (!cb->dispatch_pending()) cb.reset();
    }
    // Remembered so that the next poll does not report the viewer's own text back as a local
    // change.
    st.reference = std::move(set->text);
    ++st.sets_applied;
    return;
  }
  auto& poll = std::get<PollClipboard>(req);
  if (!poll.reply || poll.reply->abandoned()) return;
  std::optional<std::string> text;
  // Events first: a loss of the selection that is already waiting must not leave us serving our old text.
  if (cb && !cb->dispatch_pending()) cb.reset();
  if (cb) {
    text = cb->read_text();
    if (!cb->dispatch_pending()) cb.reset();
  }
  if (!text) {
    poll.reply->deliver({ClipboardPoll::Kind::NoText, {}});
    return;
  }
  // A set from the viewer queued behind this poll makes the local text stale: it is about to be replaced.
  bool stale = rx.sets_sent() != st.sets_applied;
  // A reset takes the present text as the new reference without reporting it: with reference "a"
  // and local text "b", the answer is Unchanged and "b" becomes the reference, so only a later "c"
  // counts as Changed.
  if (poll.reset || stale || (st.reference && *st.reference == *text)) {
    if (poll.reply->deliver({ClipboardPoll::Kind::Unchanged, {}}) && poll.reset && !stale)
      st.reference = std::move(*text);
    return;
  }
  // The reference moves only if the answer was delivered; otherwise the same change is reported at
  // the next poll.
  if (poll.reply->deliver({ClipboardPoll::Kind::Changed, *text})) st.reference = std::move(*text);
}

}  // namespace

// Runs until the request queue is finished. Returning closes the connection, which also gives up
// the selection, so the text can no longer be pasted from here.
void run_clipboard_thread(ClipboardRequestReceiver rx) {
  std::unique_ptr<X11Clipboard> cb = open_or_none();
  ClipboardThreadState st;
  for (;;) {
    while (auto req = rx.try_pop()) serve_request(*req, cb, st, rx);
    if (rx.finished()) break;
    if (cb && !cb->dispatch_pending()) cb.reset();
    // Without a connection only the request queue is polled, with no timeout, as there are no
    // events to handle or transfers to expire.
    pollfd fds[2] = {{rx.wait_fd(), POLLIN, 0}, {cb ? cb->fd() : -1, POLLIN, 0}};
    int timeout = cb ? static_cast<int>(cb->next_timeout().count()) : -1;
    ::poll(fds, cb ? 2 : 1, timeout);
  }
}

void start_clipboard_thread(ClipboardRequestReceiver requests) {
  auto shared = std::make_shared<ClipboardRequestReceiver>(std::move(requests));
  runtime::run_blocking_job("kiv-clipboard", [shared] { run_clipboard_thread(std::move(*shared)); });
}

// The X connection is opened on the new thread, so a missing X server is not an error here; polls
// are then answered with NoText.
std::shared_ptr<input::Clipboard> open_x11_clipboard() {
  auto [requests, receiver] = input::clipboard_request_queue();
  start_clipboard_thread(std::move(receiver));
  return input::clipboard_over_queue(std::move(requests));
}

}  // namespace kiv::platform::x11
