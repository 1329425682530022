// The session-event handler and the consent and disconnect commands on a real runtime record, with the
// signaling link's outbound queue read back by the test. Starts of real host sessions run inside a network
// namespace with a real viewer.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/commands/consent_commands.hpp"
#include "agent/commands/reconnect_commands.hpp"
#include "session_control/session_events.hpp"
#include "agent/commands/status_commands.hpp"
#include "kiv/build_config.hpp"
#include "support/block_on.hpp"
#include "support/test_support.hpp"
#include "host_session/test_viewer.hpp"

using namespace kiv;
using namespace kiv::agent;
using namespace kiv::session_control;
using namespace std::chrono_literals;
using J = nlohmann::json;
using test::block_on;

namespace {

// The reason is null, so tests can see the default being filled in.
J request_json(const std::string& id, bool clipboard = true) {
  return J{{"sessionId", id},
           {"sessionToken", "secret-" + id},
           {"agentId", "a1"},
           {"agentName", "Ana"},
           {"agentEmail", "ana@example.test"},
           {"organizationName", "Org"},
           {"reason", nullptr},
           {"expiresAt", "2030-01-01T00:00:00Z"},
           {"requestedPermissions", {{"remoteControl", true}, {"clipboard", clipboard}, {"fileTransfer", false}}}};
}

// Runs f on the record while its lock is held; the guard g lives until the coroutine ends. Both
// parameters are taken by value, so the coroutine frame owns them across the wait for the lock.
template <class F>
runtime::Task<void> edit_task(SharedRuntime rt, F f) {
  auto lock = rt->lock();
  auto g = co_await std::move(lock);
  f(*g);
}

// A runtime record with a link whose outbound queue the test reads.
struct Agent {
  SharedRuntime rt = make_agent_runtime({}, {});
  runtime::UnboundedReceiver<std::string> link_rx;
  runtime::UnboundedReceiver<std::string> peer_closed_rx;
  PeerClosedTx peer_closed_tx;
  // What the handler is given with each event.
  SessionEventConfig config;

  explicit Agent(bool linked = true, SessionEventConfig c = {}) : config(std::move(c)) {
    auto [ptx, prx] = runtime::unbounded_channel<std::string>();
    peer_closed_tx = ptx;
    peer_closed_rx = std::move(prx);
    if (linked) link();
  }
  void link() {
    auto [tx, rx] = runtime::unbounded_channel<std::string>();
    link_rx = std::move(rx);
    edit([tx = tx](AgentRuntime& a) { a.signaling = tx; });
  }
  template <class F>
  void edit(F f) {
    block_on(edit_task(rt, std::move(f)));
  }
  template <class F>
  auto read(F f) {
    std::optional<std::invoke_result_t<F, AgentRuntime&>> out;
    edit([&](AgentRuntime& a) { out = f(a); });
    return *out;
  }
  void event(const std::string& name, J data) {
    block_on(handle_signaling_event(name, std::move(data), rt, peer_closed_tx, config));
  }
  std::vector<test::SentEvent> sent() {
    std::vector<test::SentEvent> out;
    while (auto f = link_rx.try_recv())
      if (auto e = test::parse_event_frame(*f)) out.push_back(std::move(*e));
    return out;
  }
  std::string state() {
    return read([](AgentRuntime& a) { return std::string(connection_state_text(a)); });
  }
  J status() { return J::parse(block_on(get_agent_status(rt))); }
};

// ---- reading ----

TEST(SessionEvents, ReadsConnectionRequestsAsObjectsOrArrays) {
  auto base = request_json("s1");
  EXPECT_TRUE(read_connection_request(base).ok());
  // The object cases copy base and change one field, so a refusal can be pinned on that field. A
  // null reason and a missing one are both accepted.
  auto no_reason = base;
  no_reason.erase("reason");
  EXPECT_TRUE(read_connection_request(no_reason).ok());
  auto no_expiry = base;
  no_expiry.erase("expiresAt");
  EXPECT_FALSE(read_connection_request(no_expiry).ok());
  auto bad_perm = base;
  bad_perm["requestedPermissions"]["clipboard"] = "yes";
  EXPECT_FALSE(read_connection_request(bad_perm).ok());
  // The array form goes by position, in the field order of request_json, and the permissions nest
  // the same way: remoteControl, clipboard, fileTransfer. With false, true, false the clipboard
  // flag comes out true only if the middle entry is taken. Dropping the last of the nine entries
  // makes the array unreadable.
  J arr = J::array({"s2", "t", "a", "n", "e", "o", nullptr, "x", J::array({false, true, false})});
  auto r = read_connection_request(arr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->session_id, "s2");
  EXPECT_TRUE(r->requested_permissions.clipboard);
  arr.erase(arr.size() - 1);
  EXPECT_FALSE(read_connection_request(arr).ok());
}

TEST(SessionEvents, ReadsTheApprovedIceServersAndRelayFlag) {
  // A missing list yields one default server, whereas a list that is present but empty stays
  // empty.
  auto none = read_approved_data(J::object());
  ASSERT_EQ(none.ice_servers.size(), 1u);
  EXPECT_TRUE(none.ice_servers[0].urls.is_array());
  EXPECT_FALSE(none.enforce_turn_relay);
  EXPECT_TRUE(read_approved_data(J{{"iceServers", J::array()}}).ice_servers.empty());
  EXPECT_EQ(read_approved_data(J{{"iceServers", J::array({J{{"username", "u"}}})}}).ice_servers.size(), 1u)
      << "an item without urls falls back to the default";
  // The string "true" is no boolean: it leaves the flag false instead of failing the read.
  EXPECT_FALSE(read_approved_data(J{{"enforceTurnRelay", "true"}}).enforce_turn_relay);
  EXPECT_TRUE(read_approved_data(J{{"enforceTurnRelay", true}}).enforce_turn_relay);
  auto two =
      read_approved_data(J{{"iceServers", J::array({J{{"urls", "turn:t:3478"}, {"username", "u"}, {"credential", "c"}},
                                                    J::array({J::array({"stun:s"}), nullptr, nullptr})})}});
  EXPECT_EQ(two.ice_servers.size(), 2u);
}

TEST(SessionEvents, AKeyGivenTwiceInsideTheIceServersMakesTheListUnreadable) {
  J servers = J::array({J{{"urls", "turn:t:3478"}}, J{{"urls", "stun:s"}}});
  // The second argument lists the paths at which the event had a repeated key. A path inside the
  // list, such as /iceServers/1 for the second server, discards the whole list and leaves the
  // single default, while the relay flag is still read. The path /iceServersX in the second loop
  // shows that whole path parts are compared, not text prefixes.
  J data{{"iceServers", servers}, {"enforceTurnRelay", true}};
  for (const std::vector<std::string>& where : {std::vector<std::string>{"/iceServers/1"}, {"/iceServers"}}) {
    auto r = read_approved_data(data, where);
    ASSERT_EQ(r.ice_servers.size(), 1u);
    EXPECT_EQ(r.ice_servers[0].urls, J::array({build::kDefaultStunUrl}));
    EXPECT_TRUE(r.enforce_turn_relay);
  }
  // A key given twice elsewhere in the event leaves the list as it is.
  for (const std::vector<std::string>& where : {std::vector<std::string>{""}, {"/other"}, {"/iceServersX"}})
    EXPECT_EQ(read_approved_data(data, where).ice_servers.size(), 2u);
}

TEST(SessionEvents, ReadsTheAnswerAndCandidatesAsSignalingCarriesThem) {
  EXPECT_EQ(read_signaling_description(J{{"type", "answer"}, {"sdp", "v=0"}})->type, "answer");
  // nlohmann turns the double braces into the object {"answer": null}, a second spelling of the
  // type that must read the same as the plain string.
  EXPECT_EQ(read_signaling_description(J{{"type", {{"answer", nullptr}}}, {"sdp", "v=0"}})->type, "answer");
  EXPECT_EQ(read_signaling_description(J{{"type", "Unspecified"}, {"sdp", "v=0"}})->type, "Unspecified");
  EXPECT_TRUE(read_signaling_description(J{{"type", "offer"}, {"sdp", "v=0"}}).ok());
  EXPECT_FALSE(read_signaling_description(J{{"type", "Answer"}, {"sdp", "v=0"}}).ok());
  EXPECT_FALSE(read_signaling_description(J{{"type", "answer"}}).ok());
  EXPECT_FALSE(read_signaling_description(J{{"type", 1}, {"sdp", "v=0"}}).ok());
  const std::string cand = "candidate:1 1 UDP 2015363327 10.78.0.2 48074 typ host";
  auto a = read_signaling_candidate(J{{"candidate", cand}, {"sdpMLineIndex", 0}});
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->sdp_mid.has_value());
  auto b = read_signaling_candidate(J::array({cand, "0", 0, nullptr}));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->sdp_mid, std::optional<std::string>("0"));
  // Three entries are refused although the fourth was a mere null above: the last position cannot
  // be left off.
  EXPECT_FALSE(read_signaling_candidate(J::array({cand, "0", 0})).ok());
  // 70000 is above 65535, the largest value of a 16-bit line index, and is refused instead of
  // being cut down to 4464.
  EXPECT_FALSE(read_signaling_candidate(J{{"candidate", cand}, {"sdpMLineIndex", 70000}}).ok());
  EXPECT_FALSE(read_signaling_candidate(J{{"sdpMid", "0"}}).ok());
}

// ---- state changes without a host peer ----

TEST(SessionEvents, ConnectionRequestsBecomePendingAndUnreadableOnesAreDropped) {
  Agent agent;
  agent.event("session:connection_request", J{{"sessionId", "x"}});
  EXPECT_EQ(agent.state(), "online");
  agent.event("session:connection_request", request_json("s1"));
  EXPECT_EQ(agent.state(), "pending_consent");
  auto st = agent.status();
  EXPECT_EQ(st["pendingRequest"]["sessionId"], "s1");
  EXPECT_EQ(st["pendingRequest"]["reason"], kDefaultRequestReason);
  agent.event("something:else", nullptr);
  EXPECT_EQ(agent.state(), "pending_consent");
}

TEST(ConsentCommands, ApprovalRefusalMismatchAndNoLink) {
  {
    Agent agent;
    agent.event("session:connection_request", request_json("s1"));
    EXPECT_EQ(block_on(respond_to_consent(agent.rt, "other", true, true, true)).error().text(), "Session ID mismatch");
    EXPECT_TRUE(agent.sent().empty());
    EXPECT_TRUE(agent.read([](AgentRuntime& a) { return pending_request(a.session) != nullptr; }));
    ASSERT_TRUE(block_on(respond_to_consent(agent.rt, "s1", false, true, true)).ok());
    auto sent = agent.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "session:consent_response");
    EXPECT_EQ(sent[0].data.dump(),
              R"({"clipboardApproved":false,"decision":"DENIED","fileTransferApproved":false,"sessionId":"s1"})");
    EXPECT_EQ(agent.state(), "online");
    EXPECT_EQ(block_on(respond_to_consent(agent.rt, "s1", true, true, true)).error().text(),
              "No pending consent request");
  }
  {
    Agent agent;
    agent.event("session:connection_request", request_json("s2"));
    ASSERT_TRUE(block_on(respond_to_consent(agent.rt, "s2", true, false, true)).ok());
    EXPECT_EQ(agent.sent()[0].data.dump(),
              R"({"clipboardApproved":false,"decision":"APPROVED","fileTransferApproved":true,"sessionId":"s2"})");
    EXPECT_EQ(agent.state(), "in_session");
    auto approved = agent.read([](AgentRuntime& a) {
      const auto* p = approved_request(a.session);
      return p ? std::optional<ApprovedRequest>(*p) : std::nullopt;
    });
    ASSERT_TRUE(approved.has_value());
    EXPECT_FALSE(approved->clipboard_approved);
    EXPECT_TRUE(approved->file_transfer_approved);
  }
  {
    Agent agent(false);
    agent.event("session:connection_request", request_json("s3"));
    EXPECT_EQ(block_on(respond_to_consent(agent.rt, "s3", true, true, true)).error().text(),
              "Not connected to signaling server");
    // The request is gone, and the state says so: the link's own text.
    EXPECT_EQ(agent.state(), "connecting");
    EXPECT_FALSE(agent.read([](AgentRuntime& a) { return pending_request(a.session) != nullptr; }));
  }
}

TEST(ConsentCommands, AnExpiredRequestCannotBeAllowedButCanBeDeclined) {
  struct Case {
    std::string expires_at;
    bool approved, accepted;
  };
  const Case cases[] = {
      {"2020-01-01T00:00:00Z", true, false},
      {"2020-01-01T01:00:00.250+01:00", true, false},
      {"2020-01-01T00:00:00Z", false, true},
      {"2099-01-01T00:00:00Z", true, true},
  };
  for (const auto& c : cases) {
    Agent agent;
    J req = request_json("s1");
    req["expiresAt"] = c.expires_at;
    agent.event("session:connection_request", req);
    auto r = block_on(respond_to_consent(agent.rt, "s1", c.approved, true, true));
    EXPECT_EQ(r.ok(), c.accepted) << c.expires_at;
    auto sent = agent.sent();
    if (c.accepted) {
      ASSERT_EQ(sent.size(), 1u) << c.expires_at;
      EXPECT_EQ(sent[0].data["decision"], c.approved ? "APPROVED" : "DENIED");
      continue;
    }
    EXPECT_EQ(r.error().text(), kRequestExpiredText);
    // Nothing reached the backend, nothing starts, and the request is gone from the status.
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(agent.state(), "online");
    EXPECT_TRUE(agent.status()["pendingRequest"].is_null());
    agent.event("session:approved", J{{"iceServers", J::array()}});
    EXPECT_FALSE(agent.read([](AgentRuntime& a) { return running_host(a.session) != nullptr; }));
  }
}

TEST(ConsentCommands, DisconnectAfterConsentEndsTheApprovedSessionForGood) {
  Agent agent;
  agent.event("session:connection_request", request_json("s1"));
  ASSERT_TRUE(block_on(respond_to_consent(agent.rt, "s1", true, true, true)).ok());
  (void)agent.sent();
  block_on(disconnect_session(agent.rt));
  auto sent = agent.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "session:terminate");
  EXPECT_EQ(sent[0].data.dump(), R"({"reason":"Customer ended session","sessionId":"s1"})");
  EXPECT_EQ(agent.state(), "online");
  // A late approval finds nothing to start.
  agent.event("session:approved", J{{"iceServers", J::array()}});
  EXPECT_TRUE(agent.sent().empty());
  EXPECT_FALSE(agent.read([](AgentRuntime& a) { return running_host(a.session) != nullptr; }));
}

TEST(ConsentCommands, DisconnectWithOnlyAPendingRequestSendsNothing) {
  Agent agent(false);
  agent.event("session:connection_request", request_json("s1"));
  block_on(disconnect_session(agent.rt));
  // The request still waits for the user's answer.
  EXPECT_EQ(agent.state(), "pending_consent");
  EXPECT_TRUE(agent.read([](AgentRuntime& a) { return pending_request(a.session) != nullptr; }));
}

TEST(SessionEvents, EndedEventsActOnlyOnTheSessionTheyName) {
  Agent agent;
  agent.event("session:connection_request", request_json("s1"));
  agent.event("session:terminated", J{{"sessionId", "someone-else"}});
  EXPECT_EQ(agent.state(), "pending_consent");
  EXPECT_TRUE(agent.read([](AgentRuntime& a) { return pending_request(a.session) != nullptr; }));
  agent.event("session:expired", J{{"sessionId", "s1"}});
  EXPECT_EQ(agent.state(), "online");
  EXPECT_FALSE(agent.read([](AgentRuntime& a) { return pending_request(a.session) != nullptr; }));

  // An approved request that expires is gone too: it can never start later.
  agent.event("session:connection_request", request_json("s2"));
  ASSERT_TRUE(block_on(respond_to_consent(agent.rt, "s2", true, true, true)).ok());
  agent.event("session:expired", J{{"sessionId", "s2"}});
  EXPECT_FALSE(agent.read([](AgentRuntime& a) { return approved_request(a.session) != nullptr; }));
  EXPECT_EQ(agent.state(), "online");

  // Without a session id the event ends whatever is pending (the record's own rule).
  agent.event("session:connection_request", request_json("s3"));
  agent.event("session:terminated", nullptr);
  EXPECT_FALSE(agent.read([](AgentRuntime& a) { return pending_request(a.session) != nullptr; }));
}

TEST(SessionEvents, ApprovalsForAnotherSessionOrWithoutConsentStartNothing) {
  Agent agent;
  agent.event("session:connection_request", request_json("s1"));
  agent.event("session:approved", J::object());  // before consent: dropped, the request stays pending
  EXPECT_EQ(agent.state(), "pending_consent");
  ASSERT_TRUE(block_on(respond_to_consent(agent.rt, "s1", true, true, true)).ok());
  (void)agent.sent();
  agent.event("session:approved", J{{"sessionId", "s9"}});
  EXPECT_TRUE(agent.read([](AgentRuntime& a) { return approved_request(a.session) != nullptr; }));
  EXPECT_TRUE(agent.sent().empty());
}

TEST(SessionCommands, CallSignalsWithoutASession) {
  Agent agent;
  EXPECT_EQ(block_on(send_call_signal(agent.rt, R"({"type":"ping"})")).error().text(), "No active session");
  EXPECT_TRUE(block_on(take_call_signals(agent.rt)).empty());
}

// ---- real host sessions ----

capture::MonitorInfo screen() {
  capture::MonitorInfo m;
  m.id = "screen";
  m.name = "screen";
  m.width = 640;
  m.height = 480;
  m.is_primary = true;
  return m;
}

// Host sessions without video, on the one screen above.
host_session::HostSessionSetup still_env() {
  host_session::HostSessionSetup env;
  env.start_video = false;
  env.desktop.list_monitors = [] { return std::vector<capture::MonitorInfo>{screen()}; };
  return env;
}

// Consent given, "session:approved" handled: the host session is stored, the offer sent.
void approve(Agent& agent, const std::string& id) {
  // The order matters: an approval that arrives before consent is dropped. If the ASSERT fails it
  // leaves this helper and not the calling test, which goes on without a session.
  agent.event("session:connection_request", request_json(id));
  ASSERT_TRUE(block_on(respond_to_consent(agent.rt, id, true, true, false)).ok());
  agent.event("session:approved", J{{"iceServers", J::array()}, {"sessionId", id}});
}

TEST(HostSessions, DisconnectWhileTheSessionStartsClosesItAtOnce) {
  if (!test::in_netns()) return test::run_in_netns("HostSessions.DisconnectWhileTheSessionStartsClosesItAtOnce");
  test::setup_test_logging();
  std::promise<void> starting, go_on;
  auto go = go_on.get_future().share();
  std::optional<std::stop_token> stop_flag;
  SessionEventConfig cfg;
  cfg.host = still_env();
  cfg.host.desktop.list_monitors = [&starting, go] {
    starting.set_value();
    go.wait();
    return std::vector<capture::MonitorInfo>{screen()};
  };
  cfg.host.installers.input = [&](host_session::ChannelSetup& s) { stop_flag = s.stop; };
  Agent agent(true, cfg);
  agent.event("session:connection_request", request_json("s1"));
  ASSERT_TRUE(block_on(respond_to_consent(agent.rt, "s1", true, true, false)).ok());
  (void)agent.sent();
  auto handler = std::async(std::launch::async, [&] { agent.event("session:approved", J::object()); });
  starting.get_future().wait();
  block_on(disconnect_session(agent.rt));
  go_on.set_value();
  handler.get();
  auto sent = agent.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].name, "session:terminate");
  EXPECT_EQ(sent[0].data["sessionId"], "s1");
  EXPECT_FALSE(agent.read([](AgentRuntime& a) { return running_session(a.session) != nullptr; }));
  EXPECT_EQ(agent.state(), "online");
  ASSERT_TRUE(stop_flag);
  EXPECT_TRUE(stop_flag->stop_requested());
  EXPECT_NE(test::read_test_log().find("Session s1 was ended while it started; closing it"), std::string::npos);
}

TEST(HostSessions, ReconnectWhileTheSessionStartsClosesItAndItNeverInstalls) {
  if (!test::in_netns())
    return test::run_in_netns("HostSessions.ReconnectWhileTheSessionStartsClosesItAndItNeverInstalls");
  test::setup_test_logging();
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("APPDATA", dir.path().string());
  std::promise<void> starting, go_on;
  auto go = go_on.get_future().share();
  std::optional<std::stop_token> stop_flag;
  SessionEventConfig cfg;
  cfg.host = still_env();
  cfg.host.desktop.list_monitors = [&starting, go] {
    starting.set_value();
    go.wait();
    return std::vector<capture::MonitorInfo>{screen()};
  };
  cfg.host.installers.input = [&](host_session::ChannelSetup& s) { stop_flag = s.stop; };
  Agent agent(true, cfg);
  agent.event("session:connection_request", request_json("s1"));
  ASSERT_TRUE(block_on(respond_to_consent(agent.rt, "s1", true, true, false)).ok());
  (void)agent.sent();
  auto handler = std::async(std::launch::async, [&] { agent.event("session:approved", J::object()); });
  starting.get_future().wait();
  auto notify = std::make_shared<runtime::Notify>();
  ASSERT_TRUE(block_on(reconnect_backend(agent.rt, notify, "https://other.example")).ok());
  go_on.set_value();
  handler.get();
  // The start finished on the dropped link: its session is closed, never stored, and the state stays as the
  // reconnect left it.
  EXPECT_FALSE(agent.read([](AgentRuntime& a) { return !std::holds_alternative<NoSession>(a.session.host); }));
  EXPECT_EQ(agent.state(), "connecting");
  auto st = agent.status();
  EXPECT_EQ(st["connectionState"], "connecting");
  EXPECT_TRUE(st["activeSession"].is_null());
  EXPECT_EQ(st["backendUrl"], "https://other.example");
  ASSERT_TRUE(stop_flag);
  EXPECT_TRUE(stop_flag->stop_requested());
  EXPECT_TRUE(notify->permit_pending());
  EXPECT_NE(test::read_test_log().find("Session s1 was ended while it started; closing it"), std::string::npos);
}

TEST(HostSessions, ASecondApprovalClosesTheRunningSessionAndTheWatchdogReportsANoShow) {
  if (!test::in_netns())
    return test::run_in_netns("HostSessions.ASecondApprovalClosesTheRunningSessionAndTheWatchdogReportsANoShow");
  test::setup_test_logging();
  SessionEventConfig cfg;
  cfg.viewer_connect_timeout = 700ms;
  cfg.host = still_env();
  Agent agent(true, cfg);
  approve(agent, "s1");
  auto first = agent.read([](AgentRuntime& a) { return running_host(a.session); });
  ASSERT_TRUE(first);
  EXPECT_EQ(agent.state(), "in_session");
  auto offers = agent.sent();
  EXPECT_TRUE(std::any_of(offers.begin(), offers.end(), [](auto& e) { return e.name == "webrtc:offer"; }));
  auto st = agent.status();
  EXPECT_EQ(st["activeSession"]["sessionId"], "s1");
  EXPECT_EQ(st["activeSession"]["clipboardEnabled"], true);

  approve(agent, "s2");
  auto second = agent.read([](AgentRuntime& a) { return running_host(a.session); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session_id(), "s2");
  EXPECT_TRUE(first->stopped());
  EXPECT_TRUE(first->peer_connection().is_closed());
  first.reset();

  // Nobody answers: the watchdog posts s2 (s1's watchdog finds its session gone or closed).
  std::vector<std::string> posted;
  ASSERT_TRUE(test::wait_until(
      [&] {
        while (auto id = agent.peer_closed_rx.try_recv()) posted.push_back(*id);
        return std::find(posted.begin(), posted.end(), "s2") != posted.end();
      },
      5s));
  EXPECT_NE(test::read_test_log().find("Viewer never connected to session s2"), std::string::npos);
  EXPECT_EQ(test::read_test_log().find("Viewer never connected to session s1"), std::string::npos);

  // The user ends it: the backend is told, the peer closed, no session left.
  (void)agent.sent();
  block_on(disconnect_session(agent.rt));
  auto sent = agent.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.dump(), R"({"reason":"Customer ended session","sessionId":"s2"})");
  EXPECT_FALSE(agent.read([](AgentRuntime& a) { return running_session(a.session) != nullptr; }));
  EXPECT_TRUE(second->peer_connection().is_closed());
  EXPECT_EQ(agent.state(), "online");
}

TEST(HostSessions, AFailedStartIsReportedAndLeavesNoSession) {
  if (!test::in_netns()) return test::run_in_netns("HostSessions.AFailedStartIsReportedAndLeavesNoSession");
  test::setup_test_logging();
  SessionEventConfig cfg;
  cfg.host = still_env();
  Agent agent(true, cfg);
  agent.event("session:connection_request", request_json("s1"));
  ASSERT_TRUE(block_on(respond_to_consent(agent.rt, "s1", true, true, false)).ok());
  agent.link_rx.close();  // the link's queue is gone: the offer cannot be sent
  agent.event("session:approved", J::object());
  EXPECT_EQ(agent.state(), "online");
  EXPECT_EQ(agent.read([](AgentRuntime& a) { return a.last_error; }),
            std::optional<std::string>("WebRTC failed: Signaling outbound channel closed: channel closed"));
  EXPECT_FALSE(agent.read([](AgentRuntime& a) { return running_session(a.session) != nullptr; }));
  EXPECT_NE(test::read_test_log().find("Failed starting WebRTC peer session: Signaling outbound channel closed"),
            std::string::npos);
}

}  // namespace
