// The session's phases and every change between them, as one table: the state before, the change, what the
// change hands back, the state after and the status text it prints.
#include <gtest/gtest.h>

#include <functional>

#include "agent/state/session_state.hpp"

using namespace kiv;
using namespace kiv::agent;

namespace {

// Stand-ins for host sessions: the changes only move them, never call them.
int tokens[3];
std::shared_ptr<host_session::HostSession> host(int i) {
  return {std::make_shared<int>(i), reinterpret_cast<host_session::HostSession*>(&tokens[i])};
}
std::string host_name(const std::shared_ptr<host_session::HostSession>& h) {
  for (int i = 0; i < 3; ++i)
    if (h.get() == reinterpret_cast<host_session::HostSession*>(&tokens[i])) return "h" + std::to_string(i);
  return h ? "?" : "-";
}

ConnectionRequestPayload request(const std::string& id) {
  ConnectionRequestPayload r;
  r.session_id = id;
  return r;
}
ActiveSession active(const std::string& id) {
  ActiveSession a;
  a.session_id = id;
  return a;
}

std::string describe(const SessionState& s) {
  std::string out;
  if (const auto* p = pending_request(s))
    out = "pending " + p->session_id;
  else if (const auto* a = approved_request(s))
    out = "approved " + a->request.session_id;
  else
    out = "no request";
  if (const auto* st = std::get_if<StartingSession>(&s.host))
    out += ", starting " + st->session_id;
  else if (const auto* r = running_session(s))
    out += ", running " + r->session.session_id + " on " + host_name(r->host);
  else
    out += ", no session";
  return out;
}

// Builders of the state before a change.
SessionState idle() { return {}; }
SessionState with(ConsentPhase consent, HostPhase host_phase = NoSession{}) {
  return {std::move(consent), std::move(host_phase)};
}
ConsentPhase pending(const std::string& id) { return PendingConsent{request(id)}; }
ConsentPhase approved(const std::string& id) { return ApprovedRequest{request(id), true, false}; }
HostPhase starting(const std::string& id) { return StartingSession{id}; }
HostPhase running(const std::string& id, int h) { return RunningSession{active(id), host(h)}; }

std::string text(const std::string& label, const Result<ConnectionRequestPayload>& r) {
  return r ? label + " " + r->session_id : r.error().text();
}

struct Case {
  const char* name;
  SessionState before;
  std::function<std::string(SessionState&)> change;
  std::string handed_back;
  std::string after;
  std::string_view status;
};

TEST(SessionState, EveryChangeFromEveryPhaseItMeets) {
  const std::optional<std::string> none;
  const std::optional<std::string> s1 = "s1", s2 = "s2";
  const Case cases[] = {
      // A request arrives.
      {"request when idle", idle(),
       [](auto& s) {
         receive_request(s, request("s1"));
         return "";
       },
       "", "pending s1, no session", "pending_consent"},
      {"request beside a running session", with(NoRequest{}, running("s0", 0)),
       [](auto& s) {
         receive_request(s, request("s1"));
         return "";
       },
       "", "pending s1, running s0 on h0", "in_session"},
      {"request replaces an approved one", with(approved("s0")),
       [](auto& s) {
         receive_request(s, request("s1"));
         return "";
       },
       "", "pending s1, no session", "pending_consent"},
      // The user answers.
      {"answer taken", with(pending("s1")), [](auto& s) { return text("took", take_pending_request(s, "s1")); },
       "took s1", "no request, no session", "online"},
      {"answer for another session", with(pending("s1")),
       [](auto& s) { return text("took", take_pending_request(s, "s2")); }, "Session ID mismatch",
       "pending s1, no session", "pending_consent"},
      {"answer without a request", with(approved("s1")),
       [](auto& s) { return text("took", take_pending_request(s, "s1")); }, "No pending consent request",
       "approved s1, no session", "in_session"},
      {"approval", idle(),
       [](auto& s) {
         approve_request(s, ApprovedRequest{request("s1"), false, true});
         return "";
       },
       "", "approved s1, no session", "in_session"},
      // "session:approved".
      {"go for the approved session", with(approved("s1")),
       [&](auto& s) { return take_approved_request(s, s1) ? "taken" : "none"; }, "taken", "no request, no session",
       "online"},
      {"go without a name", with(approved("s1")),
       [&](auto& s) { return take_approved_request(s, none) ? "taken" : "none"; }, "taken", "no request, no session",
       "online"},
      {"go for another session", with(approved("s1")),
       [&](auto& s) { return take_approved_request(s, s2) ? "taken" : "none"; }, "none", "approved s1, no session",
       "in_session"},
      {"go before consent", with(pending("s1")),
       [&](auto& s) { return take_approved_request(s, s1) ? "taken" : "none"; }, "none", "pending s1, no session",
       "pending_consent"},
      {"start when idle", idle(), [](auto& s) { return host_name(begin_start(s, "s1")); }, "-",
       "no request, starting s1", "in_session"},
      {"start closes the running session", with(pending("s2"), running("s0", 0)),
       [](auto& s) { return host_name(begin_start(s, "s1")); }, "h0", "pending s2, starting s1", "in_session"},
      {"start supersedes a start", with(NoRequest{}, starting("s0")),
       [](auto& s) { return host_name(begin_start(s, "s1")); }, "-", "no request, starting s1", "in_session"},
      {"start ends as wanted", with(NoRequest{}, starting("s1")),
       [](auto& s) { return finish_start(s, "s1") ? "wanted" : "cancelled"; }, "wanted", "no request, no session",
       "online"},
      {"start ends after another began", with(NoRequest{}, starting("s2")),
       [](auto& s) { return finish_start(s, "s1") ? "wanted" : "cancelled"; }, "cancelled", "no request, starting s2",
       "in_session"},
      {"start ends after the session ended", idle(),
       [](auto& s) { return finish_start(s, "s1") ? "wanted" : "cancelled"; }, "cancelled", "no request, no session",
       "online"},
      {"install", with(pending("s2")),
       [](auto& s) {
         install_session(s, active("s1"), host(1));
         return "";
       },
       "", "pending s2, running s1 on h1", "in_session"},
      // The customer ends the session.
      {"end running and approved", with(approved("s1"), running("s0", 0)),
       [](auto& s) {
         auto e = end_session(s);
         std::string ids;
         for (const auto& id : e.session_ids) ids += id + " ";
         return ids + host_name(e.host);
       },
       "s0 s1 h0", "no request, no session", "online"},
      {"end starting and approved of one session, told once", with(approved("s1"), starting("s1")),
       [](auto& s) {
         auto e = end_session(s);
         std::string ids;
         for (const auto& id : e.session_ids) ids += id + " ";
         return ids + host_name(e.host);
       },
       "s1 -", "no request, no session", "online"},
      {"end leaves the waiting request", with(pending("s1")),
       [](auto& s) { return std::to_string(end_session(s).session_ids.size()); }, "0", "pending s1, no session",
       "pending_consent"},
      // The backend ends a session.
      {"ended: the named request", with(pending("s1")), [&](auto& s) { return host_name(end_named_session(s, s1)); },
       "-", "no request, no session", "online"},
      {"ended: another session", with(pending("s1"), running("s0", 0)),
       [&](auto& s) { return host_name(end_named_session(s, s2)); }, "-", "pending s1, running s0 on h0", "in_session"},
      {"ended without a name: request and running session", with(pending("s1"), running("s0", 0)),
       [&](auto& s) { return host_name(end_named_session(s, none)); }, "h0", "no request, no session", "online"},
      {"ended without a name keeps an approved request", with(approved("s1")),
       [&](auto& s) { return host_name(end_named_session(s, none)); }, "-", "approved s1, no session", "in_session"},
      {"ended: the named approved request", with(approved("s1")),
       [&](auto& s) { return host_name(end_named_session(s, s1)); }, "-", "no request, no session", "online"},
      {"ended: a starting session is left to its start", with(NoRequest{}, starting("s1")),
       [&](auto& s) { return host_name(end_named_session(s, s1)); }, "-", "no request, starting s1", "in_session"},
      // The peer or the link goes.
      {"peer of another session", with(NoRequest{}, running("s1", 1)),
       [&](auto& s) { return host_name(end_running_session(s, s2)); }, "-", "no request, running s1 on h1",
       "in_session"},
      {"peer of the running session", with(NoRequest{}, running("s1", 1)),
       [&](auto& s) { return host_name(end_running_session(s, s1)); }, "h1", "no request, no session", "online"},
      {"link lost while starting", with(approved("s2"), starting("s1")),
       [](auto& s) { return host_name(end_running_session(s)); }, "-", "approved s2, starting s1", "in_session"},
      {"backend changed while starting", with(pending("s2"), starting("s1")),
       [](auto& s) { return host_name(drop_host_side(s)); }, "-", "pending s2, no session", "pending_consent"},
      {"backend changed while running", with(approved("s2"), running("s1", 1)),
       [](auto& s) { return host_name(drop_host_side(s)); }, "h1", "approved s2, no session", "in_session"},
  };
  for (const auto& c : cases) {
    SessionState s = c.before;
    EXPECT_EQ(c.change(s), c.handed_back) << c.name;
    EXPECT_EQ(describe(s), c.after) << c.name;
    EXPECT_EQ(session_state_text(s, "online"), c.status) << c.name;
  }
}

TEST(SessionState, TheRunningSessionIsWhatTheHostReadersSee) {
  SessionState s = with(NoRequest{}, starting("s1"));
  EXPECT_FALSE(running_host(s));
  EXPECT_TRUE(session_underway(s));
  install_session(s, active("s1"), host(2));
  EXPECT_EQ(host_name(running_host(s)), "h2");
  EXPECT_EQ(session_state_text(idle(), "offline"), "offline");
  EXPECT_FALSE(session_underway(with(pending("s1"))));
}

}  // namespace
