#include "agent/state/session_state.hpp"

#include <algorithm>

namespace kiv::agent {

namespace {

bool names_other(const std::optional<std::string>& named, const std::string& id) { return named && *named != id; }

std::shared_ptr<host_session::HostSession> take_running(SessionState& s) {
  auto* running = std::get_if<RunningSession>(&s.host);
  if (!running) return nullptr;
  auto host = std::move(running->host);
  s.host = NoSession{};
  return host;
}

}  // namespace

const ConnectionRequestPayload* pending_request(const SessionState& s) {
  const auto* p = std::get_if<PendingConsent>(&s.consent);
  return p ? &p->request : nullptr;
}

const ApprovedRequest* approved_request(const SessionState& s) { return std::get_if<ApprovedRequest>(&s.consent); }

const RunningSession* running_session(const SessionState& s) { return std::get_if<RunningSession>(&s.host); }

std::shared_ptr<host_session::HostSession> running_host(const SessionState& s) {
  const auto* r = running_session(s);
  return r ? r->host : nullptr;
}

bool session_underway(const SessionState& s) {
  return approved_request(s) || !std::holds_alternative<NoSession>(s.host);
}

std::string_view session_state_text(const SessionState& s, std::string_view link_text) {
  if (session_underway(s)) return "in_session";
  if (pending_request(s)) return "pending_consent";
  return link_text;
}

void receive_request(SessionState& s, ConnectionRequestPayload request) {
  s.consent = PendingConsent{std::move(request)};
}

Result<ConnectionRequestPayload> take_pending_request(SessionState& s, std::string_view session_id) {
  auto* p = std::get_if<PendingConsent>(&s.consent);
  if (!p) return Error("No pending consent request");
  if (p->request.session_id != session_id) return Error("Session ID mismatch");
  auto request = std::move(p->request);
  s.consent = NoRequest{};
  return request;
}

void approve_request(SessionState& s, ApprovedRequest approved) { s.consent = std::move(approved); }

std::optional<ApprovedRequest> take_approved_request(SessionState& s, const std::optional<std::string>& named) {
  auto* a = std::get_if<ApprovedRequest>(&s.consent);
  // An approval for another session than the one the user approved leaves that one waiting.
  if (!a || names_other(named, a->request.session_id)) return std::nullopt;
  auto approved = std::move(*a);
  s.consent = NoRequest{};
  return approved;
}

std::shared_ptr<host_session::HostSession> begin_start(SessionState& s, std::string session_id) {
  auto old = take_running(s);
  s.host = StartingSession{std::move(session_id)};
  return old;
}

bool finish_start(SessionState& s, const std::string& session_id) {
  const auto* starting = std::get_if<StartingSession>(&s.host);
  if (!starting || starting->session_id != session_id) return false;
  s.host = NoSession{};
  return true;
}

void install_session(SessionState& s, ActiveSession session, std::shared_ptr<host_session::HostSession> host) {
  s.host = RunningSession{std::move(session), std::move(host)};
}

EndedSessions end_session(SessionState& s) {
  EndedSessions out;
  auto note = [&out](const std::string& id) {
    if (std::find(out.session_ids.begin(), out.session_ids.end(), id) == out.session_ids.end())
      out.session_ids.push_back(id);
  };
  if (const auto* r = running_session(s)) note(r->session.session_id);
  if (const auto* starting = std::get_if<StartingSession>(&s.host)) note(starting->session_id);
  if (const auto* a = approved_request(s)) {
    note(a->request.session_id);
    s.consent = NoRequest{};
  }
  out.host = take_running(s);
  s.host = NoSession{};
  return out;
}

std::shared_ptr<host_session::HostSession> end_named_session(SessionState& s, const std::optional<std::string>& named) {
  if (const auto* p = pending_request(s); p && !names_other(named, p->session_id)) s.consent = NoRequest{};
  if (const auto* a = approved_request(s); a && named && a->request.session_id == *named) s.consent = NoRequest{};
  return end_running_session(s, named);
}

std::shared_ptr<host_session::HostSession> end_running_session(SessionState& s,
                                                               const std::optional<std::string>& only) {
  const auto* r = running_session(s);
  if (!r || names_other(only, r->session.session_id)) return nullptr;
  return take_running(s);
}

std::shared_ptr<host_session::HostSession> drop_host_side(SessionState& s) {
  auto host = take_running(s);
  s.host = NoSession{};
  return host;
}

}  // namespace kiv::agent
