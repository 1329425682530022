/*
 * Runs one Socket.IO link over a WebSocket, from the base URL to the end of the connection. For
 * each connection a reader, a writer and a watchdog run as coroutines on one strand and share the
 * state in ConnBase without a lock. Incoming text is classified and either answered through the
 * outbound queue, handed to the sink or taken as the end of the link. The link is ended from
 * outside the reader by setting a flag and then closing the socket; the flag tells the reader why
 * its operation failed. An error result means the link never opened, while a link that opened and
 * later ended returns success.
 */
#include "signaling_client/signaling_client.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <malloc.h>

#include <chrono>

#include "app_log/app_log.hpp"
#include "backend/link_timings.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace kiv::signaling_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using runtime::ErrorCode;
using runtime::Task;

// ---- stop handle ----

void LinkStop::stop() {
  // The callback is taken out under the lock but run after it is released, so it may itself use
  // this handle without deadlocking on the mutex. A second stop finds the flag set and does
  // nothing.
  std::function<void()> close;
  {
    std::lock_guard lk(mutex_);
    if (stopped_) return;
    stopped_ = true;
    close = std::move(close_);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    close_ = nullptr;
  }
  if (close) close();
}

bool LinkStop::stopped() const {
  std::lock_guard lk(mutex_);
  return stopped_;
}

// Holds one callback; a later registration replaces the earlier one. If the stop came first, close
// runs at once on the calling thread, so a stop just before the registration is not lost.
void LinkStop::on_stop(std::function<void()> close) {
  {
    std::lock_guard lk(mutex_);
    if (!stopped_) {
      close_ = std::move(close);
      return;
    }
  }
  close();
}

// Forgets the callback but not the stop: stopped() keeps its answer, and a later on_stop still
// runs its callback immediately.
void LinkStop::clear() {
  std::lock_guard lk(mutex_);
  close_ = nullptr;
}

// ---- URLs and frames ----

std::string websocket_url(std::string_view base_url) {
  std::string_view t = text::trim(base_url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string url;
  if (t.starts_with("https://"))
    url = "wss://" + std::string(t.substr(8));
  else if (t.starts_with("http://"))
    url = "ws://" + std::string(t.substr(7));
  else if (t.starts_with("wss://") || t.starts_with("ws://"))
    url = std::string(t);
  else
    url = "ws://" + std::string(t);
  return url + "/socket.io/?EIO=4&transport=websocket";
}

// Changes a parsed copy for the log only; the URL used for connecting stays as it was.
std::string redact_credentials(std::string_view url) {
  auto parsed = url::parse(url);
  // A text that is no URL cannot be told apart into its parts, so none of it is shown but its scheme.
  if (!parsed) return std::string(url.substr(0, url.find(':'))) + ":(not a URL)";
  parsed->username.clear();
  parsed->password.clear();
  return parsed->href();
}

// "4" is an Engine.IO message and "2" a Socket.IO event, so event "move" with data {"x":1} gives
// 42["move",{"x":1}]. Null data is still sent, as a second element.
std::string event_frame(std::string_view event, const json::Json& data) {
  json::Json arr = json::Json::array({std::string(event), data});
  return "42" + json::dump(arr);
}

// Success means the frame was queued, not that it reached the server. The send fails once the
// receiving end is closed, which happens when the link or its writer ends.
Result<void> emit_signaling_event(const SignalingSender& sender, std::string_view event, const json::Json& data) {
  if (!sender.send(event_frame(event, data))) return Error("Signaling outbound channel closed: channel closed");
  return {};
}

namespace {
// A Socket.IO packet of the given type for the default namespace: the type alone or followed by its payload
// (a packet for another namespace carries "/name," after the type).
bool default_namespace_packet(std::string_view text, std::string_view type) {
  // For type "41", both "41" and "41" with a payload match, but "41/chat," does not: losing
  // another namespace must not end this link.
  return text.starts_with(type) && (text.size() == type.size() || text[type.size()] != '/');
}
}  // namespace

// malloc_trim hands free heap pages back to the system. It can only return memory that is already
// free, so callers drop the buffer first; the threshold spares small frames the cost.
void release_large_frame(std::size_t frame_bytes) {
  if (frame_bytes >= kLargeFrameBytes) malloc_trim(0);
}

// Decides from the leading digits and sends nothing itself. Anything not recognised, including an
// event that does not parse, comes back as the untouched default action.
FrameAction classify_frame(std::string_view text) {
  FrameAction a;
  if (text.empty()) return a;
  // The Engine.IO open packet is answered with "40", which asks to join the default namespace; the
  // server's own "40" later confirms it.
  if (text[0] == '0') {
    a.kind = FrameAction::Kind::reply;
    a.reply = "40";
    return a;
  }
  // The whole text must be "2" for a ping; a longer text starting with 2 gets no pong.
  if (text == "2") {
    a.kind = FrameAction::Kind::reply;
    a.reply = "3";
    return a;
  }
  if (text.size() == 1) return a;
  if (text.starts_with("40")) {
    a.kind = FrameAction::Kind::connected;
    return a;
  }
  if (text.starts_with("42")) {
    std::vector<std::string> duplicated_in;
    auto parsed = json::parse(text.substr(2), duplicated_in);
    if (!parsed) return a;
    auto& v = parsed.value();
    // An event needs an array with its name first. Without a second element the data keeps its
    // default.
    if (!v.is_array() || v.empty() || !v[0].is_string()) return a;
    a.kind = FrameAction::Kind::event;
    a.event.name = std::move(v[0].get_ref<std::string&>());
    // Moved, never copied: the frame is the data's only owner.
    if (v.size() >= 2) a.event.data = std::move(v[1]);
    // Paths count from the whole array, where the data is element 1, so the first two characters
    // are cut: "/1/user" becomes "/user" and "/1" becomes the empty path. Asking for "/1/" keeps
    // "/10" from matching.
    for (auto& p : duplicated_in)
      if (p == "/1" || p.starts_with("/1/")) a.event.duplicated_in.push_back(p.substr(2));
    return a;
  }
  // A real Socket.IO server keeps the Engine.IO link (and its pings) alive after these two, so they must end
  // the link here, or the agent would look online on a dead socket.
  if (default_namespace_packet(text, "41")) {
    a.kind = FrameAction::Kind::disconnected;
    return a;
  }
  if (default_namespace_packet(text, "44")) {
    a.kind = FrameAction::Kind::connect_error;
    a.detail = std::string(text.substr(2));
    return a;
  }
  return a;
}

// ---- the connection ----

namespace {

struct WsTarget {
  bool tls = false;
  std::string host;  // for name resolution and certificate checks (no brackets)
  std::string port;
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query
};

// Takes only ws and wss URLs with a host. User name and password are not carried into the target.
Result<WsTarget> parse_ws_url(std::string_view text) {
  auto url = url::parse(text);
  if (!url) return Error("invalid WebSocket URL: not a URL");
  WsTarget t;
  if (url->scheme == "wss")
    t.tls = true;
  else if (url->scheme != "ws")
    return Error("invalid WebSocket URL: unsupported scheme");
  if (!url->host || url->host->empty()) return Error("invalid WebSocket URL: empty host");
  t.host_header = *url->host;
  if (url->port) t.host_header += ":" + std::to_string(*url->port);
  // An IPv6 literal loses its brackets for resolving but keeps them in the header: "[::1]" gives
  // host "::1". The port falls back to 443 for wss and 80 for ws, and the header names a port only
  // if the parsed URL has one.
  t.host = url->host->starts_with('[') ? url->host->substr(1, url->host->size() - 2) : *url->host;
  t.port = url->port ? std::to_string(*url->port) : (t.tls ? "443" : "80");
  t.target = url->path.empty() ? "/" : url->path;
  if (url->query) t.target += "?" + *url->query;
  return t;
}

using Strand = asio::strand<asio::any_io_executor>;
using OutboundRx = runtime::UnboundedReceiver<std::string>;

// Only moves forward. It tells the watchdog what a passed deadline means, a failed connect or an
// idle link, and done makes it end.
enum class Phase { connecting, open, done };

// Everything here is touched on the strand only, so there is no mutex. The virtual close_socket
// lets the watchdog and the stop callback work without knowing the stream type.
struct ConnBase {
  explicit ConnBase(Strand s, std::shared_ptr<ssl::context> context = nullptr)
      : strand(s), resolver(s), timer(s), ctx(std::move(context)) {}
  virtual ~ConnBase() = default;
  virtual void close_socket() = 0;

  // Runs on the strand.
  void close_now() {
    // Each step wakes a different waiter: name resolution, whatever waits on the socket, and the
    // writer waiting for a frame. The timer is left alone, as the watchdog calls this too; others
    // cancel it themselves.
    resolver.cancel();
    close_socket();
    if (rx) rx->close();
  }

  Strand strand;
  asio::ip::tcp::resolver resolver;
  asio::steady_timer timer;
  // Renewed by plain assignment, without touching the running timer.
  Clock::time_point deadline;
  Phase phase = Phase::connecting;
  bool timed_out = false;
  bool idle_fired = false;
  bool stopped = false;
  // Null until the link is open, so closing during the connect has no queue to close.
  std::shared_ptr<OutboundRx> rx;
  std::shared_ptr<ssl::context> ctx;  // outlives the stream that uses it
};

// The deadline of the current phase: the connect limit, then the idle limit that every message renews.
Task<void> watchdog(std::shared_ptr<ConnBase> c) {
  // With an idle limit of 30 s, a message at 20 s moves the deadline to 50 s. The timer still
  // fires at 30 s, finds the deadline in the future and waits again until 50 s.
  for (;;) {
    if (c->phase == Phase::done) co_return;
    c->timer.expires_at(c->deadline);
    // The error is ignored: a cancelled wait is just an early wake-up to read phase and deadline
    // again.
    ErrorCode ec;
    co_await c->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->phase == Phase::done) co_return;
    if (Clock::now() >= c->deadline) {
      // The flag is set before the close, so that it is in place when the failed operation resumes
      // the reader.
      if (c->phase == Phase::connecting)
        c->timed_out = true;
      else
        c->idle_fired = true;
      c->close_now();
      co_return;
    }
  }
}

template <class Ws>
struct Conn : ConnBase {
  explicit Conn(Strand s) : ConnBase(s), ws(s) {}
  // The base is built before ws and destroyed after it, so *ctx is there for the stream's whole
  // life.
  Conn(Strand s, std::shared_ptr<ssl::context> context) : ConnBase(s, std::move(context)), ws(s, *ctx) {}
  void close_socket() override {
    ErrorCode ec;
    // The error is dropped on purpose: close_now can run more than once, and closing a closed
    // socket does no harm.
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  Ws ws;
};

template <class Ws>
Task<void> run_writer(std::shared_ptr<Conn<Ws>> c, std::shared_ptr<OutboundRx> rx) {
  // The link's single writer. Beast allows one async_write at a time, so replies and events all
  // pass through the queue and go out in the order they were queued. The local frame keeps the
  // bytes alive during the write.
  for (;;) {
    auto frame = co_await rx->recv();
    if (!frame) break;
    c->ws.text(true);
    ErrorCode ec;
    co_await c->ws.async_write(asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // After a failed write the queue would have no reader; closing it makes further sends report
  // failure.
  rx->close();
}

// The ordinary ways a link ends, which the reader does not log as read errors.
bool end_of_stream(const ErrorCode& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

template <class Ws>
Task<Result<void>> run_connection(std::shared_ptr<Conn<Ws>> c, WsTarget t, SignalingSink sink,
                                  std::shared_ptr<LinkStop> stop, backend::LinkTimings timings) {
  const auto started = Clock::now();
  // Must be set before the watchdog starts: a default time point lies in the past and would time
  // the connect out at once.
  c->deadline = started + timings.signaling_connect_timeout;
  asio::co_spawn(c->strand, watchdog(c), asio::detached);
  if (stop) {
    // Weak, so that a long-lived stop handle does not keep the connection alive. stop() may come
    // from any thread, so the work is posted to the strand, which is captured by itself to be
    // usable without the connection.
    std::weak_ptr<ConnBase> weak = c;
    stop->on_stop([weak, strand = c->strand] {
      asio::post(strand, [weak] {
        if (auto cc = weak.lock()) {
          cc->stopped = true;
          cc->close_now();
          cc->timer.cancel();
        }
      });
    });
  }
  auto finish = [&] {
    // Set before the timer is cancelled, so the woken watchdog sees done and ends instead of
    // waiting again.
    c->phase = Phase::done;
    c->timer.cancel();
    c->close_now();
    if (stop) stop->clear();
  };
  // The flags are checked before the error code, because after a timeout or a stop the code only
  // says that the operation was aborted.
  auto fail = [&](const ErrorCode& ec) -> Error {
    finish();
    if (c->timed_out)
      return make_error("Signaling connect timed out after {}s",
                        backend::whole_seconds(timings.signaling_connect_timeout));
    if (c->stopped) return Error("Signaling connection cancelled");
    return Error(ec.message());
  };

  // Connecting: name resolution, TCP, TLS for wss, the HTTP upgrade, all within the connect limit.
  ErrorCode ec;
  auto results = co_await c->resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  // The flags are tested even without an error: the step may have completed just before the socket
  // was closed. The later steps check the same way.
  if (ec || c->timed_out || c->stopped) co_return fail(ec);
  co_await beast::get_lowest_layer(c->ws).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || c->timed_out || c->stopped) co_return fail(ec);
  // The plain stream has no TLS layer, so this block would not even compile for it; hence if
  // constexpr.
  if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
    auto& tls = c->ws.next_layer();
    ErrorCode addr_ec;
    asio::ip::make_address(t.host, addr_ec);
    // SNI for names (never for address literals); the peer must present a chain to a trusted root for this host.
    if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
      co_return fail(asio::error::invalid_argument);
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(t.host));
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || c->timed_out || c->stopped) co_return fail(ec);
  }
  // Beast's own handshake and idle timeouts and its keep-alive pings are switched off, since the
  // watchdog enforces both limits.
  c->ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Only the headers the WebSocket protocol needs.
  c->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  co_await c->ws.async_handshake(t.host_header, t.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || c->timed_out || c->stopped) co_return fail(ec);

  // Connected: the outbound queue and its writer.
  c->phase = Phase::open;
  // Nothing suspends between setting the phase, setting the deadline and cancelling the timer, so
  // the watchdog wakes to a consistent state.
  c->deadline = Clock::now() + timings.signaling_idle_timeout;
  c->timer.cancel();  // the watchdog re-arms for the idle limit, which may come before the connect limit
  auto [out_tx, out_rx_value] = runtime::unbounded_channel<std::string>();
  auto out_rx = std::make_shared<OutboundRx>(std::move(out_rx_value));
  c->rx = out_rx;
  asio::co_spawn(c->strand, run_writer<Ws>(c, out_rx), asio::detached);
  // WebSocket pings, pongs and close frames count as traffic too.
  std::weak_ptr<ConnBase> weak = c;
  // The callback is stored inside the connection's own stream, so a shared pointer here would be a
  // cycle that keeps the connection alive for ever.
  c->ws.control_callback([weak, idle = timings.signaling_idle_timeout](websocket::frame_type, beast::string_view) {
    if (auto cc = weak.lock()) cc->deadline = Clock::now() + idle;
  });

  // Messages are read in pieces of at most kReadPiece bytes, so that one larger than kMaxMessageBytes is
  // counted and dropped as it comes rather than held (Beast itself would fail the whole link for it).
  constexpr std::size_t kReadPiece = 64 * 1024;
  // Zero switches off Beast's size limit; the loop below applies kMaxMessageBytes itself.
  c->ws.read_message_max(0);
  for (;;) {
    std::string text;
    std::uint64_t length = 0;
    for (;;) {
      beast::flat_buffer piece;
      co_await c->ws.async_read_some(piece, kReadPiece, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      c->deadline = Clock::now() + timings.signaling_idle_timeout;
      // Counts the dropped pieces too. Once the limit is passed the count stays above it, so text
      // stays empty until the message is done. Swapping with a fresh string frees the memory,
      // which clear() need not do.
      length += piece.size();
      if (length <= kMaxMessageBytes) {
        text += beast::buffers_to_string(piece.data());
      } else if (!text.empty()) {
        std::string().swap(text);
      }
      if (c->ws.is_message_done()) break;
    }
    // The idle case is tested first, since the watchdog closes the socket and the read error is
    // only the result. A requested stop or an ordinary end is not logged here.
    if (ec) {
      if (c->idle_fired)
        log::warn(kLogTarget, "No data from the signaling server for {}s, reconnecting",
                  backend::whole_seconds(timings.signaling_idle_timeout));
      else if (!c->stopped && !end_of_stream(ec))
        log::warn(kLogTarget, "WebSocket read error: {}", ec.message());
      break;
    }
    // Binary messages are skipped, though they have already renewed the idle deadline.
    if (!c->ws.got_text()) continue;
    if (length > kMaxMessageBytes) {
      log::warn(kLogTarget, "Dropped a signaling message of {} bytes (more than {})", length, kMaxMessageBytes);
      release_large_frame(kMaxMessageBytes);
      continue;
    }
    auto action = classify_frame(text);
    bool leave = false;
    switch (action.kind) {
      case FrameAction::Kind::ignore:
        break;
      case FrameAction::Kind::reply:
        out_tx.send(std::move(action.reply));
        break;
      case FrameAction::Kind::connected: {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        log::info(kLogTarget, "Signaling connected after {} ms", ms);
        // Runs on the server's "40", not right after the WebSocket handshake, so the sink gets its
        // sender once the namespace is joined.
        if (sink.connected) sink.connected(out_tx);
        break;
      }
      case FrameAction::Kind::event:
        if (sink.event) sink.event(std::move(action.event));
        break;
      case FrameAction::Kind::disconnected:
        log::warn(kLogTarget, "Signaling server disconnected the socket, reconnecting");
        leave = true;
        break;
      case FrameAction::Kind::connect_error:
        log::warn(kLogTarget, "Signaling connect error: {}, reconnecting", action.detail);
        leave = true;
        break;
    }
    // The size is noted before the text is freed, and the trim comes after, when there is
    // something to give back. The action holds its own strings and data, so it does not need the
    // text.
    const std::size_t frame_bytes = text.size();
    std::string().swap(text);
    release_large_frame(frame_bytes);
    if (leave) break;
  }
  // Also reached after an idle limit or a stop: once the link was open its end is not an error,
  // and the reason, if any, is in the log.
  finish();
  co_return Result<void>{};
}

}  // namespace

// Adapts the two channels to a sink and leaves the rest to the other overload.
Task<Result<void>> run_signaling_client(std::string base_url, EventSender events, ConnectedSender connected,
                                        std::shared_ptr<LinkStop> stop, backend::LinkTimings timings) {
  SignalingSink sink{[connected](SignalingSender s) { connected.send(std::move(s)); },
                     [events](SignalingEvent e) { events.send(std::move(e)); }};
  auto task = run_signaling_client(std::move(base_url), std::move(sink), std::move(stop), timings);
  co_return co_await std::move(task);
}

Task<Result<void>> run_signaling_client(std::string base_url, SignalingSink sink, std::shared_ptr<LinkStop> stop,
                                        backend::LinkTimings timings) {
  auto url = websocket_url(base_url);
  log::info(kLogTarget, "Connecting Socket.IO signaling to {}", redact_credentials(url));
  auto target = parse_ws_url(url);
  if (!target) co_return target.error();
  // A stop made before this point ends the call without opening a socket; a later one is caught by
  // on_stop in run_connection.
  if (stop && stop->stopped()) co_return Error("Signaling connection cancelled");
  Strand strand = asio::make_strand(runtime::executor());
  if (target->tls) {
    // Verification always: the system roots (or SSL_CERT_FILE), the peer's chain and its host name.
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto c = std::make_shared<Conn<Ws>>(strand, std::move(ctx));
    // Spawned on the strand so that the reader shares it with writer and watchdog, whatever
    // executor the caller runs on. The caller is resumed with the result when the link has ended.
    auto op = asio::co_spawn(strand, run_connection<Ws>(c, std::move(*target), std::move(sink), stop, timings),
                             asio::use_awaitable);
    co_return co_await std::move(op);
  }
  using Ws = websocket::stream<beast::tcp_stream>;
  auto c = std::make_shared<Conn<Ws>>(strand);
  auto op = asio::co_spawn(strand, run_connection<Ws>(c, std::move(*target), std::move(sink), stop, timings),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace kiv::signaling_client
