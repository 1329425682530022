#include "session_control/session_events.hpp"

#include <algorithm>

#include "app_log/app_log.hpp"
#include "rtc/ice_log.hpp"
#include "kiv/build_config.hpp"
#include "session_control/backend_loop.hpp"

namespace kiv::session_control {

using agent::ApprovedRequest;
using agent::ConnectionRequestPayload;
using agent::PeerClosedTx;
using agent::RequestedPermissions;
using agent::SharedRuntime;
using json::Json;
using runtime::Task;

namespace {

// The session an event names, when its data carries a "sessionId" text.
std::optional<std::string> named_session(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("sessionId");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An event without an id counts as meant for the current session: no name against "a" gives false,
// "a" against "a" gives false, and "b" against "a" gives true.
bool names_other(const std::optional<std::string>& named, const std::string& id) { return named && *named != id; }

}  // namespace

// The number given to each read is the value's place when the record comes as an array; the key is
// used when it comes as an object. The first unreadable field ends the read, so a partly filled
// record is never returned.
Result<RequestedPermissions> read_requested_permissions(const Json& v) {
  auto f = json::Fields::of(v, 3);
  if (!f) return f.error();
  RequestedPermissions p;
  auto rc = f->boolean(0, "remoteControl");
  if (!rc) return rc.error();
  auto cb = f->boolean(1, "clipboard");
  if (!cb) return cb.error();
  auto ft = f->boolean(2, "fileTransfer");
  if (!ft) return ft.error();
  p.remote_control = *rc;
  p.clipboard = *cb;
  p.file_transfer = *ft;
  return p;
}

Result<ConnectionRequestPayload> read_connection_request(const Json& data) {
  auto f = json::Fields::of(data, 9);
  if (!f) return f.error();
  ConnectionRequestPayload r;
  // texts and keys run in parallel, and their shared index is also the array position. A new field
  // has to be added at the same place in both, and the positions after it move.
  std::string* texts[] = {&r.session_id, &r.session_token, &r.agent_id,
                          &r.agent_name, &r.agent_email,   &r.organization_name};
  const char* keys[] = {"sessionId", "sessionToken", "agentId", "agentName", "agentEmail", "organizationName"};
  for (std::size_t i = 0; i < 6; ++i) {
    auto s = f->string(i, keys[i]);
    if (!s) return s.error();
    *texts[i] = std::move(*s);
  }
  // The reason may be missing, yet it keeps place 6 in the array form, so expiresAt stays at 7 and
  // the permissions at 8.
  auto reason = f->opt_string(6, "reason");
  if (!reason) return reason.error();
  r.reason = std::move(*reason);
  auto expires = f->string(7, "expiresAt");
  if (!expires) return expires.error();
  r.expires_at = std::move(*expires);
  auto perms = f->required(8, "requestedPermissions");
  if (!perms) return perms.error();
  auto p = read_requested_permissions(**perms);
  if (!p) return p.error();
  r.requested_permissions = *p;
  return r;
}

Result<rtc::SessionDescription> read_signaling_description(const Json& v) {
  auto f = json::Fields::of(v, 2, false);
  if (!f) return f.error();
  auto t = f->required(0, "type");
  if (!t) return t.error();
  std::string type;
  // Both "answer" and {"answer": null} give the type "answer"; the value behind the single key is
  // not looked at. An object with two keys, or a number, falls through to the type error.
  if ((*t)->is_string()) {
    type = (*t)->get<std::string>();
  } else if ((*t)->is_object() && (*t)->size() == 1) {
    type = (*t)->begin().key();
  } else {
    return json::invalid_type(**t, "enum RTCSdpType");
  }
  static constexpr std::string_view kTypes[] = {"offer", "pranswer", "answer", "rollback", "Unspecified"};
  // The comparison is exact, so "Answer" is refused while "Unspecified" needs its capital letter.
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes))
    return Error(fmt::format("unknown variant `{}`", type));
  auto sdp = f->string(1, "sdp");
  if (!sdp) return sdp.error();
  return rtc::SessionDescription{std::move(type), std::move(*sdp)};
}

Result<rtc::IceCandidateInit> read_signaling_candidate(const Json& v) {
  if (!v.is_array()) return rtc::read_ice_candidate_init(v);
  // The four index reads below rely on this length check. The array is then rewritten as an
  // object, so both forms pass through the same reader and its field checks.
  if (v.size() != 4) return Error(fmt::format("invalid length {}, expected 4 elements", v.size()));
  Json o = Json::object();
  o["candidate"] = v[0];
  o["sdpMid"] = v[1];
  o["sdpMLineIndex"] = v[2];
  o["usernameFragment"] = v[3];
  return rtc::read_ice_candidate_init(o);
}

ApprovedData read_approved_data(const Json& data, const std::vector<std::string>& duplicated_in) {
  ApprovedData out;
  bool have_servers = false;
  // The list's records refuse a key given twice, even where the event as a whole kept the last one.
  bool servers_duplicated = std::any_of(duplicated_in.begin(), duplicated_in.end(), [](const std::string& p) {
    return p == "/iceServers" || p.starts_with("/iceServers/");
  });
  if (data.is_object()) {
    auto it = data.find("iceServers");
    if (it != data.end() && it->is_array() && !servers_duplicated) {
      if (auto servers = rtc::read_ice_server_config(*it)) {
        out.ice_servers = std::move(*servers);
        have_servers = true;
      }
    }
    auto relay = data.find("enforceTurnRelay");
    // The text "true" or the number 1 leaves the flag false.
    out.enforce_turn_relay = relay != data.end() && relay->is_boolean() && relay->get<bool>();
  }
  // have_servers tells a readable empty list from an unreadable one. Testing ice_servers for
  // emptiness instead would put the default STUN server into a list the backend sent empty.
  if (!have_servers) {
    rtc::IceServerConfig stun;
    stun.urls = Json::array({build::kDefaultStunUrl});
    out.ice_servers = {std::move(stun)};
  }
  return out;
}

namespace {

Task<void> close_host(std::shared_ptr<host_session::HostSession> host) {
  if (!host) co_return;
  auto close = host->close();
  co_await std::move(close);
}

Task<void> on_connection_request(const Json& data, SharedRuntime rt) {
  auto req = read_connection_request(data);
  if (!req) co_return;
  auto lock = rt->lock();
  auto g = co_await std::move(lock);
  agent::receive_request(g->session, std::move(*req));
}

Task<void> on_session_ended(const Json& data, SharedRuntime rt) {
  auto lock = rt->lock();
  auto g = co_await std::move(lock);
  // Only the session the event names is ended; an event naming none of ours changes nothing.
  auto close = close_host(agent::end_named_session(g->session, named_session(data)));
  co_await std::move(close);
}

Task<void> on_approved(const Json& data, SharedRuntime rt, PeerClosedTx peer_closed_tx, const SessionEventConfig& cfg,
                       std::vector<std::string> duplicated_in) {
  ApprovedData approved = read_approved_data(data, duplicated_in);

  std::optional<ApprovedRequest> request;
  std::optional<signaling_client::SignalingSender> sender;
  {
    auto lock = rt->lock();
    auto g = co_await std::move(lock);
    request = agent::take_approved_request(g->session, named_session(data));
    sender = g->signaling;
    if (!request || !sender) co_return;
    auto close = close_host(agent::begin_start(g->session, request->request.session_id));
    co_await std::move(close);
  }

  const auto& r = request->request;
  host_session::HostSessionRequest host_request;
  host_request.session_id = r.session_id;
  host_request.session_token = r.session_token;
  host_request.ice_servers = approved.ice_servers;
  host_request.relay_only = approved.enforce_turn_relay;
  host_request.signaling = *sender;
  host_request.peer_closed = peer_closed_tx;
  host_request.clipboard_approved = request->clipboard_approved;
  host_request.file_transfer_approved = request->file_transfer_approved;
  host_request.remote_control = r.requested_permissions.remote_control;
  host_request.setup = cfg.host;
  auto start = host_session::HostSession::start(std::move(host_request));
  auto started = co_await std::move(start);

  auto lock = rt->lock();
  auto g = co_await std::move(lock);
  bool cancelled = !agent::finish_start(g->session, r.session_id);

  if (!started) {
    log::error(log::kMain, "Failed starting WebRTC peer session: {}", started.error().text());
    if (cancelled) co_return;  // the session was ended meanwhile and the backend told so
    emit_session_terminate(*sender, kTerminateReasonStartFailed, r.session_id);
    g->last_error = fmt::format("WebRTC failed: {}", started.error().text());
    co_return;
  }
  std::shared_ptr<host_session::HostSession> session = std::move(*started);
  if (cancelled) {
    // The user ended the session while it was starting: its screen is never shared.
    log::info(log::kMain, "Session {} was ended while it started; closing it", r.session_id);
    auto close = session->close();
    co_await std::move(close);
    co_return;
  }

  runtime::spawn(watch_viewer_connection(r.session_id, session, peer_closed_tx, cfg.viewer_connect_timeout));
  agent::ActiveSession a;
  a.session_id = r.session_id;
  a.agent_name = r.agent_name;
  a.agent_email = r.agent_email;
  a.organization_name = r.organization_name;
  a.clipboard_enabled = request->clipboard_approved;
  a.file_transfer_enabled = request->file_transfer_approved;
  agent::install_session(g->session, std::move(a), std::move(session));
}

// Gives null when no session runs or when the event names another one, so a late answer or
// candidate for an earlier session does not reach the present peer.
Task<std::shared_ptr<host_session::HostSession>> current_host(SharedRuntime rt, std::optional<std::string> named) {
  auto find = agent::current_host_session(std::move(rt));
  auto host = co_await std::move(find);
  if (host && names_other(named, host->session_id())) host.reset();
  co_return host;
}

Task<void> on_answer(const Json& data, SharedRuntime rt) {
  if (!data.is_object()) co_return;
  auto it = data.find("sdp");
  if (it == data.end()) co_return;
  auto desc = read_signaling_description(*it);
  if (!desc) co_return;
  auto find = current_host(rt, named_session(data));
  auto host = co_await std::move(find);
  if (!host) co_return;
  // A failure is logged and the session left running. If the viewer then stays unconnected, the
  // watchdog posts the session as closed.
  auto apply = host->apply_answer(std::move(*desc));
  if (auto applied = co_await std::move(apply); !applied)
    log::error(log::kMain, "Failed applying WebRTC answer: {}", applied.error().text());
}

Task<void> on_remote_candidate(const Json& data, SharedRuntime rt) {
  if (!data.is_object()) co_return;
  auto it = data.find("candidate");
  if (it == data.end()) co_return;
  auto cand = read_signaling_candidate(*it);
  if (!cand) {
    log::debug(log::kMain, "Unreadable remote candidate: {}", cand.error().text());
    co_return;
  }
  auto find = current_host(rt, named_session(data));
  auto host = co_await std::move(find);
  if (!host) co_return;
  rtc::ice_log::log_remote_candidate("host", *cand);
  auto add = host->add_remote_candidate(std::move(*cand));
  co_await std::move(add);
}

}  // namespace

// Takes its arguments by value because the handlers below take data and config by reference and
// suspend. This frame owns them until the awaited handler is done. Names that match no branch are
// ignored.
Task<void> handle_signaling_event(std::string name, Json data, SharedRuntime runtime, PeerClosedTx peer_closed_tx,
                                  SessionEventConfig config, std::vector<std::string> duplicated_in) {
  // Logs the name without the data, which for a connection request holds the session token.
  log::debug(log::kMain, "Session event {}", name);
  if (name == "session:connection_request") {
    auto t = on_connection_request(data, runtime);
    co_await std::move(t);
  } else if (name == "session:approved") {
    auto t = on_approved(data, runtime, peer_closed_tx, config, std::move(duplicated_in));
    co_await std::move(t);
  } else if (name == "session:expired" || name == "session:terminated") {
    auto t = on_session_ended(data, runtime);
    co_await std::move(t);
  } else if (name == "webrtc:answer") {
    auto t = on_answer(data, runtime);
    co_await std::move(t);
  } else if (name == "webrtc:ice_candidate") {
    auto t = on_remote_candidate(data, runtime);
    co_await std::move(t);
  }
}

// Looks once, after the full wait. A peer in a state other than New or Connecting is left alone,
// as is a session that no longer exists.
Task<void> watch_viewer_connection(std::string session_id, std::weak_ptr<host_session::HostSession> session,
                                   PeerClosedTx peer_closed_tx, std::chrono::milliseconds timeout) {
  auto nap = runtime::sleep_for(timeout);
  co_await std::move(nap);
  auto s = session.lock();
  if (!s) co_return;
  auto state = s->peer_connection().connection_state();
  if (state == rtc::PeerConnectionState::New || state == rtc::PeerConnectionState::Connecting) {
    log::warn(log::kMain, "Viewer never connected to session {}", session_id);
    (void)peer_closed_tx.send(session_id);
  }
}

SessionEventHandler session_event_handler(SessionEventConfig config) {
  // Each call copies the captured config into the new task, so one handler can serve many events
  // and the tasks do not depend on the handler's lifetime.
  return [config = std::move(config)](signaling_client::SignalingEvent ev, SharedRuntime rt, PeerClosedTx tx) {
    return handle_signaling_event(std::move(ev.name), std::move(ev.data), std::move(rt), std::move(tx), config,
                                  std::move(ev.duplicated_in));
  };
}

}  // namespace kiv::session_control
