#include "session_control/backend_loop.hpp"

#include <atomic>
#include <deque>
#include <variant>

#include "app_log/app_log.hpp"
#include "app_sign/request_signature.hpp"
#include "app_sign/signing_path.hpp"
#include "backend/http_client.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "kiv/build_config.hpp"
#include "agent/state/agent_config.hpp"
#include "runtime/channel.hpp"

namespace kiv::session_control {

using agent::AgentRuntime;
using agent::PeerClosedRx;
using agent::PeerClosedTx;
using agent::ReconnectNotify;
using agent::SharedRuntime;
using runtime::Task;
using signaling_client::SignalingEvent;
using signaling_client::SignalingSender;

// The send result is dropped on purpose: a session is ended locally whether or not the message
// could be sent.
void emit_session_terminate(const SignalingSender& link, std::string_view reason, const std::string& session_id) {
  json::Json payload = json::Json::object();
  payload["reason"] = reason;
  payload["sessionId"] = session_id;
  (void)signaling_client::emit_signaling_event(link, "session:terminate", payload);
}

// ---- registration ----

json::Json monitors_to_json(const std::vector<capture::MonitorInfo>& monitors) {
  // Registration, device:auth and the heartbeat all build their monitor list here, so the backend
  // gets the same form from each.
  return capture::to_sorted_json(monitors);
}

// Returns the exact text that register_device hashes and sends. The keys are added in alphabetical
// order, as in the other payloads here; keep to it when adding a field.
std::string device_registration_body(const std::string& hardware_fingerprint, const std::string& hostname,
                                     const std::vector<capture::MonitorInfo>& monitors,
                                     const std::string& organization_slug) {
  json::Json j = json::Json::object();
  j["agentVersion"] = build::kVersion;
  j["hardwareFingerprint"] = hardware_fingerprint;
  j["hostname"] = hostname;
  j["isElevated"] = false;
  j["monitors"] = monitors_to_json(monitors);
  j["organizationSlug"] = organization_slug;
  j["osVersion"] = agent::os_version_text();
  return json::dump(j);
}

// Reads the three fields in order and stops at the first that fails, so the caller gets either a
// complete response or an error, never a partly filled one. The reply may be an object or an
// array; the numbers 0 to 2 give the field order.
Result<RegisterDeviceResponse> parse_register_device_response(std::string_view body) {
  auto fail = [](const std::string& why) { return Error("error decoding response body: " + why); };
  auto v = json::parse(body, json::Duplicates::reject);
  if (!v) return fail(v.error().text());
  if (!v->is_object() && !v->is_array()) return fail(json::invalid_type(*v, "struct RegisterDeviceResponse").text());
  auto f = json::Fields::of(*v, 3, /*allow_array=*/true);
  if (!f) return fail(f.error().text());
  RegisterDeviceResponse r;
  auto id = f->string(0, "deviceId");
  if (!id) return fail(id.error().text());
  auto kiv = f->string(1, "kivId");
  if (!kiv) return fail(kiv.error().text());
  auto token = f->string(2, "deviceToken");
  if (!token) return fail(token.error().text());
  r.device_id = std::move(*id);
  r.kiv_id = std::move(*kiv);
  r.device_token = std::move(*token);
  return r;
}

Task<Result<RegisterDeviceResponse>> register_device(std::string backend_url, std::string body,
                                                     std::chrono::milliseconds timeout) {
  backend::HttpRequest rq;
  rq.method = "POST";
  rq.url = backend_url + "/api/devices/register";
  auto sig = app_sign::build_request_signature("POST", app_sign::signing_path_of(rq.url), sha256::hex(body));
  rq.headers.emplace_back("content-type", "application/json");
  for (auto& h : app_sign::signature_headers(sig)) rq.headers.push_back(std::move(h));
  rq.body = std::move(body);
  // The same overall limit as every other backend request: a backend that never answers must not hold the
  // loop (and with it every reconnect request) for ever.
  rq.timeout = timeout;
  auto exchange = backend::http_exchange(std::move(rq));
  auto r = co_await std::move(exchange);
  if (!r) co_return r.error();
  if (r->status < 200 || r->status > 299) {
    std::string text = r->body_read ? kiv::text::utf8_lossy(r->body) : std::string();
    co_return Error(fmt::format("Device registration failed ({}): {}", backend::status_text(r->status), text));
  }
  if (!r->body_read) co_return Error("error reading response body");
  co_return parse_register_device_response(r->body);
}

// ---- the loop ----

namespace {

// Everything the loop waits for arrives on one queue, in the order it happened. A select over several queues
// could drop an item that became ready in the same instant as another source.
struct Connected {
  // Items that come from a connection carry its number. An old link can still have items in the
  // queue after the next one has started, and linked() drops those whose number is not the current
  // one.
  std::uint64_t link;
  SignalingSender sender;
};
struct Event {
  std::uint64_t link;
  SignalingEvent event;
};
struct PeerClosed {
  // Has no link number: on_peer_closed matches it by session, so a notice that arrives between two
  // links can be kept for the next.
  std::string session_id;
};
struct Tick {
  std::uint64_t link;
};
struct Reconnect {};
struct LinkEnded {
  std::uint64_t link;
  // ok is a normal return of the signaling client, error a failed Result, and fault an exception
  // that escaped it. They differ only in what is logged; each of them ends the link.
  enum class How { ok, error, fault } how = How::ok;
  std::string text;
};
struct Timeout {
  std::uint64_t token;
};
struct Stop {};
using Input = std::variant<Connected, Event, PeerClosed, Tick, Reconnect, LinkEnded, Timeout, Stop>;
using InboxTx = runtime::UnboundedSender<Input>;
using InboxRx = runtime::UnboundedReceiver<Input>;

// Ends when the source channel has no more ids or when the inbox refuses the item.
Task<void> forward_peer_closed(PeerClosedRx rx, InboxTx tx) {
  for (;;) {
    auto id = co_await rx.recv();
    if (!id || !tx.send(PeerClosed{std::move(*id)})) co_return;
  }
}

// Notices that the inbox is gone only when a send is refused, which takes one more notification;
// run_backend_loop gives it that one at the end.
Task<void> forward_reconnect(ReconnectNotify notify, InboxTx tx) {
  for (;;) {
    auto wait = notify->notified();
    co_await std::move(wait);
    if (!tx.send(Reconnect{})) co_return;
  }
}

// Nothing cancels this timer. A wait that ends early leaves it running, and its Timeout arrives
// later with a token nobody waits for any more.
Task<void> send_after(std::chrono::milliseconds delay, InboxTx tx, Input item) {
  auto sleep = runtime::sleep_for(delay);
  co_await std::move(sleep);
  tx.send(std::move(item));
}

// The heartbeat timer of one link: a tick at once, then one per period on a fixed schedule, so that ticks missed
// while the loop was busy wait in the queue and are served one after another.
Task<void> heartbeat_ticker(std::uint64_t link, std::chrono::milliseconds period, InboxTx tx,
                            std::shared_ptr<std::atomic<bool>> done) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (done->load() || !tx.send(Tick{link})) co_return;
    // Adding to the planned time instead of to the current time keeps delays from piling up. With
    // a period of 30 s, a tick sent at 31 s sets the next for 60 s and sleeps 29 s. If the planned
    // time has already passed, the next tick follows at once.
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (next > now) {
      auto sleep = runtime::sleep_for(next - now);
      co_await std::move(sleep);
    }
  }
}

// What belongs to the current link. linked() fills in the token and monitors, then start_link sets
// the number and makes new shared objects, so callbacks of an older link keep their own flags and
// cannot touch those of the new one.
struct LinkState {
  std::uint64_t id = 0;
  std::string device_token;
  std::vector<capture::MonitorInfo> monitors;
  std::shared_ptr<signaling_client::LinkStop> stop;
  // Set by the completion handler of the signaling client and read by linked() after each input it
  // has served.
  std::shared_ptr<std::atomic<bool>> finished;
  // Set when the loop leaves the link. The ticker checks it on waking, so it may live for up to
  // one more period.
  std::shared_ptr<std::atomic<bool>> ticker_done;
};

class BackendLoop {
 public:
  BackendLoop(SharedRuntime rt, PeerClosedTx peer_tx, ReconnectNotify reconnect, BackendLoopConfig config, InboxTx tx,
              InboxRx rx)
      : rt_(std::move(rt)),
        peer_tx_(std::move(peer_tx)),
        reconnect_(std::move(reconnect)),
        config_(std::move(config)),
        tx_(std::move(tx)),
        rx_(std::move(rx)) {}

  // Registration comes before every link, so each link authenticates with the token that
  // registration has just stored. A failed registration goes through retry_wait and never reaches
  // linked().
  Task<void> run() {
    while (!stopped_) {
      auto reg = co_await registration_pass();
      if (stopped_) break;
      if (!reg) {
        co_await retry_wait();
        continue;
      }
      co_await linked();
      if (stopped_) break;
      co_await pause(config_.timings.reconnect_delay);
    }
    // No link was ever started if every registration failed, and then both pointers are null.
    if (link_.stop) link_.stop->stop();
    if (link_.ticker_done) link_.ticker_done->store(true);
  }

 private:
  // The next input: the ones set aside while waiting come first.
  Task<Input> next() {
    if (!deferred_.empty()) {
      Input v = std::move(deferred_.front());
      deferred_.pop_front();
      co_return v;
    }
    auto recv = rx_.recv();
    auto v = co_await std::move(recv);
    // A closed inbox counts as a request to stop; otherwise the loop would spin on a queue that
    // gives nothing more.
    if (!v) co_return Stop{};
    co_return std::move(*v);
  }

  // Returns the token that the matching Timeout will carry. Tokens only go up, so one from an
  // earlier wait cannot match a later one.
  std::uint64_t schedule(std::chrono::milliseconds delay) {
    std::uint64_t token = ++timer_token_;
    runtime::spawn(send_after(delay, tx_, Timeout{token}));
    return token;
  }

  // Waits for the given time. A reconnect request ends the wait early or stays pending for the next link;
  // peer-closed inputs are set aside, inputs of links already left and stale timeouts are dropped.
  Task<void> pause(std::chrono::milliseconds delay, bool reconnect_ends_wait = false) {
    auto token = schedule(delay);
    // Kept apart from deferred_ during the wait: next() reads deferred_ first and would hand the
    // same item back again and again.
    std::deque<Input> aside;
    for (;;) {
      auto in = co_await next();
      // If a reconnect cut short the wait with token 1, the next wait has token 2, and the late
      // Timeout 1 falls through and is dropped.
      if (auto* t = std::get_if<Timeout>(&in); t && t->token == token) break;
      if (std::holds_alternative<Stop>(in)) {
        stopped_ = true;
        break;
      }
      if (std::holds_alternative<Reconnect>(in)) {
        // A request that ends the wait is used up here. Otherwise it is remembered, because the
        // item itself has already left the queue.
        if (reconnect_ends_wait) break;
        reconnect_pending_ = true;
      } else if (std::holds_alternative<PeerClosed>(in)) {
        aside.push_back(std::move(in));
      }
    }
    // Going backwards while pushing to the front keeps the order of arrival: A and B set aside
    // come out again as A, then B, ahead of anything deferred earlier.
    for (auto it = aside.rbegin(); it != aside.rend(); ++it) deferred_.push_front(std::move(*it));
  }

  // After a failed registration: REGISTER_RETRY_DELAY, or less when a reconnect is requested.
  Task<void> retry_wait() {
    // A request remembered from an earlier pause is spent on an immediate retry.
    if (reconnect_pending_) {
      reconnect_pending_ = false;
      co_return;
    }
    co_await pause(config_.timings.register_retry_delay, /*reconnect_ends_wait=*/true);
  }

  Task<bool> registration_pass() {
    std::string url, slug, fingerprint;
    std::vector<capture::MonitorInfo> monitors;
    {
      auto lock = rt_->lock();
      auto g = co_await std::move(lock);
      url = g->config.backend_url;
      slug = g->config.organization_slug;
      fingerprint = g->config.hardware_fingerprint;
      monitors = capture::clone_monitors(g->monitors);
    }
    auto body = device_registration_body(fingerprint, agent::read_hostname(), monitors, slug);
    auto exchange = register_device(url, std::move(body), config_.timings.request_timeout);
    auto reply = co_await std::move(exchange);
    std::optional<Error> failure;
    if (reply) {
      auto lock = rt_->lock();
      auto g = co_await std::move(lock);
      g->config.device_id = reply->device_id;
      g->config.kiv_id = reply->kiv_id;
      g->config.device_token = reply->device_token;
      g->last_error.reset();
      auto saved = agent::save_agent_config(g->config);
      if (!saved) failure = saved.error();
    } else {
      failure = reply.error();
    }
    if (!failure) {
      log::info(log::kMain, "Registered with Kiv Connect backend. Device ID: {}", reply->kiv_id);
      co_return true;
    }
    log::warn(log::kMain, "Registration error: {}", failure->text());
    auto lock = rt_->lock();
    auto g = co_await std::move(lock);
    g->without_link = agent::NoLink::offline;
    g->last_error = failure->text();
    co_return false;
  }

  // Starts the client and its ticker and returns without waiting for a connection; the outcome
  // arrives later as Connected, Event and LinkEnded items. The token and monitors in link_ must be
  // set before.
  void start_link(const std::string& url) {
    // Numbers start at 1, so the 0 of a fresh LinkState belongs to no link.
    link_.id = ++link_counter_;
    link_.stop = std::make_shared<signaling_client::LinkStop>();
    link_.finished = std::make_shared<std::atomic<bool>>(false);
    link_.ticker_done = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t id = link_.id;
    InboxTx tx = tx_;
    signaling_client::SignalingSink sink{[tx, id](SignalingSender s) {
                                           tx.send(Connected{id, std::move(s)});
                                         },
                                         [tx, id](SignalingEvent e) {
                                           tx.send(Event{id, std::move(e)});
                                         }};
    auto finished = link_.finished;
    auto client = signaling_client::run_signaling_client(url, std::move(sink), link_.stop, config_.timings);
    runtime::asio::co_spawn(runtime::executor(), std::move(client),
                            [tx, id, finished](std::exception_ptr e, Result<void> r) {
                              // Set before the item is queued, so the loop can see that the link
                              // is over while LinkEnded still waits behind other inputs.
                              finished->store(true);
                              LinkEnded end{id, LinkEnded::How::ok, {}};
                              if (e) {
                                end.how = LinkEnded::How::fault;
                                // An exception_ptr gives no access to its message; rethrowing it
                                // is the way to read it.
                                try {
                                  std::rethrow_exception(e);
                                } catch (const std::exception& x) {
                                  end.text = x.what();
                                } catch (...) {
                                  end.text = "unknown fault";
                                }
                              } else if (!r) {
                                end.how = LinkEnded::How::error;
                                end.text = r.error().chain();
                              }
                              tx.send(std::move(end));
                            });
    runtime::spawn(heartbeat_ticker(id, config_.timings.heartbeat_interval, tx_, link_.ticker_done));
  }

  // Serves one link from start to end. Every return after start_link goes through leave(), which
  // resets the shared record; a new exit must do the same.
  Task<void> linked() {
    std::string url;
    {
      auto lock = rt_->lock();
      auto g = co_await std::move(lock);
      url = g->config.backend_url;
      // Token and monitors are copied now and used when the connection is up. Heartbeats read the
      // monitors from the record instead, so they follow later changes.
      link_.device_token = g->config.device_token.value_or("");
      link_.monitors = capture::clone_monitors(g->monitors);
    }
    start_link(url);
    if (reconnect_pending_) {
      // A request made while registering or pausing takes effect at the first wait.
      reconnect_pending_ = false;
      link_.stop->stop();
      co_await leave();
      co_return;
    }
    for (;;) {
      auto in = co_await next();
      bool served = true;  // a source of the first four kinds was handled
      if (auto* c = std::get_if<Connected>(&in)) {
        if (c->link != link_.id) continue;
        co_await on_connected(std::move(c->sender));
      } else if (auto* e = std::get_if<Event>(&in)) {
        if (e->link != link_.id) continue;
        if (config_.handle_event) {
          // Called without the record's lock, which the handler can take through rt_. The loop
          // waits for the handler, so ticks, reconnects and the end of the link stay queued until
          // it is done.
          auto task = config_.handle_event(std::move(e->event), rt_, peer_tx_);
          co_await std::move(task);
        } else {
          log::debug(log::kMain, "Signaling event {} not handled", e->event.name);
        }
      } else if (auto* p = std::get_if<PeerClosed>(&in)) {
        co_await on_peer_closed(p->session_id);
      } else if (auto* t = std::get_if<Tick>(&in)) {
        if (t->link != link_.id) continue;
        co_await on_tick();
      } else if (std::holds_alternative<Reconnect>(in)) {
        link_.stop->stop();
        co_await leave();
        co_return;
      } else if (auto* end = std::get_if<LinkEnded>(&in)) {
        if (end->link != link_.id) continue;
        switch (end->how) {
          case LinkEnded::How::ok:
            log::warn(log::kMain, "Signaling connection closed, reconnecting");
            break;
          case LinkEnded::How::error:
            log::warn(log::kMain, "Signaling connection failed: {}", end->text);
            break;
          case LinkEnded::How::fault:
            log::warn(log::kMain, "Signaling task ended: {}", end->text);
            break;
        }
        co_await leave();
        co_return;
      } else if (std::holds_alternative<Stop>(in)) {
        stopped_ = true;
        co_await leave();
        co_return;
      } else {
        served = false;  // a stale timeout
      }
      // Once the client has finished, the inputs still queued for this link are not served. The
      // next pause drops them, its LinkEnded included, but keeps peer-closed items.
      if (served && link_.finished->load()) {
        co_await leave();
        co_return;
      }
    }
  }

  Task<void> on_connected(SignalingSender sender) {
    json::Json payload = json::Json::object();
    payload["deviceToken"] = link_.device_token;
    payload["isElevated"] = false;
    payload["monitors"] = monitors_to_json(link_.monitors);
    // The same signature the UI's sign_socket_auth gives, its keys sorted like the rest of the payload.
    payload["sig"] = json::Json(app_sign::to_json(app_sign::sign_socket_auth("device:auth", link_.device_token)));
    (void)signaling_client::emit_signaling_event(sender, "device:auth", payload);
    auto lock = rt_->lock();
    auto g = co_await std::move(lock);
    g->signaling = std::move(sender);
    g->last_error.reset();
  }

  Task<void> on_peer_closed(const std::string& session_id) {
    auto lock = rt_->lock();
    auto g = co_await std::move(lock);
    const auto* running = agent::running_session(g->session);
    if (!running || running->session.session_id != session_id) co_return;
    log::warn(log::kMain, "Peer for session {} closed; ending the session", session_id);
    if (g->signaling) emit_session_terminate(*g->signaling, kTerminateReasonPeerLost, session_id);
    auto end = end_host_session(*g);
    co_await std::move(end);
  }

  Task<void> on_tick() {
    auto lock = rt_->lock();
    auto g = co_await std::move(lock);
    // The first tick comes at once, often before the connection is up, and is then skipped; the
    // next one tries again.
    if (!g->signaling) co_return;
    json::Json payload = json::Json::object();
    payload["isElevated"] = false;
    payload["monitors"] = monitors_to_json(g->monitors);
    (void)signaling_client::emit_signaling_event(*g->signaling, "device:heartbeat", payload);
  }

  // Forgets the record's running session and closes its host session (the caller holds the lock).
  Task<void> end_host_session(AgentRuntime& rt) {
    auto host = agent::end_running_session(rt.session);
    if (host && config_.close_host_session) {
      auto close = config_.close_host_session(std::move(host));
      co_await std::move(close);
    }
  }

  Task<void> leave() {
    link_.ticker_done->store(true);
    // The old connection closes now, so it never stays open beside the next one.
    link_.stop->stop();
    auto lock = rt_->lock();
    auto g = co_await std::move(lock);
    g->signaling.reset();
    g->without_link = agent::NoLink::offline;
    auto end = end_host_session(*g);
    co_await std::move(end);
  }

  SharedRuntime rt_;
  PeerClosedTx peer_tx_;
  ReconnectNotify reconnect_;
  BackendLoopConfig config_;
  InboxTx tx_;
  InboxRx rx_;
  // Inputs set aside by pause(), oldest first; next() empties it before it reads the inbox.
  std::deque<Input> deferred_;
  LinkState link_;
  std::uint64_t link_counter_ = 0;
  std::uint64_t timer_token_ = 0;
  // A reconnect request that came during a pause it could not end. retry_wait or linked() clears
  // it when acting on it, so it causes one reconnect, not several.
  bool reconnect_pending_ = false;
  bool stopped_ = false;
};

}  // namespace

Task<void> run_backend_loop(SharedRuntime runtime, PeerClosedTx peer_closed_tx, PeerClosedRx peer_closed_rx,
                            ReconnectNotify reconnect, BackendLoopConfig config,
                            std::shared_ptr<signaling_client::LinkStop> stop) {
  auto [tx, rx] = runtime::unbounded_channel<Input>();
  runtime::spawn(forward_peer_closed(std::move(peer_closed_rx), tx));
  runtime::spawn(forward_reconnect(reconnect, tx));
  // Stop queues up like any other input, so a handler that is already running finishes first.
  if (stop) stop->on_stop([tx = tx] { tx.send(Stop{}); });
  {
    // The inner block destroys the loop, and the inbox receiver with it, before the last
    // notification below. The forwarder woken by it then finds its send refused and ends.
    BackendLoop loop(std::move(runtime), std::move(peer_closed_tx), reconnect, std::move(config), tx, std::move(rx));
    auto run = loop.run();
    co_await std::move(run);
  }
  // Only a test ends the loop: release the reconnect forwarder too.
  if (stop) stop->clear();
  reconnect->notify_one();
}

// Returns at once. The arguments are moved into the coroutine, which owns them for as long as the
// loop runs.
void spawn_backend_loop(SharedRuntime runtime, PeerClosedTx peer_closed_tx, PeerClosedRx peer_closed_rx,
                        ReconnectNotify reconnect, BackendLoopConfig config) {
  runtime::spawn(run_backend_loop(std::move(runtime), std::move(peer_closed_tx), std::move(peer_closed_rx),
                                  std::move(reconnect), std::move(config)));
}

}  // namespace kiv::session_control
