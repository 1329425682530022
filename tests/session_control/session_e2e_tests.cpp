// One support session end to end through the real signaling path, inside a network namespace: the fake
// backend (a real Socket.IO 4 server) drives connection request -> consent -> approved -> offer/answer/
// candidates -> terminated against the backend loop, with a real viewer peer on the technician's side and the
// desktop of a real Xvfb.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/startup.hpp"
#include "session_control/backend_loop.hpp"
#include "agent/commands/consent_commands.hpp"
#include "agent/commands/dispatcher.hpp"
#include "session_control/session_events.hpp"
#include "agent/commands/status_commands.hpp"
#include "support/block_on.hpp"
#include "support/command_deps.hpp"
#include "peers/fake_backend.hpp"
#include "support/test_support.hpp"
#include "host_session/test_viewer.hpp"

using namespace kiv;
using namespace kiv::agent;
using namespace kiv::session_control;
using namespace std::chrono_literals;
using J = nlohmann::json;
using test::block_on;

namespace {

// The token is derived from the id, so "e2e-1" gives "tok/e2e-1:x". The viewer is built with the
// same string, and the log is searched for its start at the end, so the three places must agree.
J request_json(const std::string& id) {
  return J{{"sessionId", id},
           {"sessionToken", "tok/" + id + ":x"},
           {"agentId", "a1"},
           {"agentName", "Ana"},
           {"agentEmail", "ana@example.test"},
           {"organizationName", "Org"},
           {"expiresAt", "2030-01-01T00:00:00Z"},
           {"requestedPermissions", {{"remoteControl", true}, {"clipboard", true}, {"fileTransfer", true}}}};
}

// Each recorded event is a pair of name and data. The data of the matching ones is returned in
// order of arrival, so index 0 is the first.
std::vector<J> events_named(const J& state, const std::string& name) {
  std::vector<J> out;
  for (const auto& e : state["events"])
    if (e[0] == name) out.push_back(e[1]);
  return out;
}

TEST(SessionEndToEnd, ATechnicianSessionThroughTheFakeBackend) {
  if (!test::in_netns()) return test::run_in_netns("SessionEndToEnd.ATechnicianSessionThroughTheFakeBackend");
  test::setup_test_logging();
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("APPDATA", dir.path().string());
  test::Xvfb x("640x480x24");
  env.set("DISPLAY", x.display());
  // The loop as start-up wires it, with a quicker heartbeat and reconnect.
  auto events = agent::session_event_config(agent::desktop_environment());
  if (std::getenv("KIV_TEST_NO_CHANNELS")) events.host.installers = host_session::ChannelInstallers{};
  auto config = backend_loop_config(std::move(events));
  config.timings.heartbeat_interval = 1000ms;
  config.timings.reconnect_delay = 200ms;

  test::FakeBackend fake;
  PersistedAgentConfig c;
  c.backend_url = fake.base_url();
  c.organization_slug = "tadel-support";
  c.hardware_fingerprint = "0123456789abcdef0123";
  capture::MonitorInfo m;
  m.id = "screen";
  m.name = "screen";
  m.width = 640;
  m.height = 480;
  m.is_primary = true;
  auto rt = make_agent_runtime(c, {m});
  auto [ptx, prx] = runtime::unbounded_channel<std::string>();
  auto notify = std::make_shared<runtime::Notify>();
  auto stop = std::make_shared<signaling_client::LinkStop>();
  auto loop = std::async(std::launch::async, [&, tx = ptx, rx = std::move(prx)]() mutable {
    block_on(run_backend_loop(rt, std::move(tx), std::move(rx), notify, config, stop));
  });
  auto status = [&] { return J::parse(block_on(get_agent_status(rt))); };
  auto state_is = [&](const char* s) {
    return test::wait_until([&] { return status()["connectionState"] == s; }, 30s);
  };

  ASSERT_TRUE(state_is("online"));
  const std::string id = "e2e-1";
  fake.emit("session:connection_request", request_json(id));
  ASSERT_TRUE(state_is("pending_consent"));
  EXPECT_EQ(status()["pendingRequest"]["sessionId"], id);
  ASSERT_TRUE(block_on(respond_to_consent(rt, id, true, true, false)).ok());
  ASSERT_TRUE(test::wait_until([&] { return !events_named(fake.state(), "session:consent_response").empty(); }));
  EXPECT_EQ(
      events_named(fake.state(), "session:consent_response")[0],
      (J{{"clipboardApproved", true}, {"decision", "APPROVED"}, {"fileTransferApproved", false}, {"sessionId", id}}));

  fake.emit("session:approved", J{{"iceServers", J::array()}, {"enforceTurnRelay", false}, {"sessionId", id}});
  ASSERT_TRUE(test::wait_until([&] { return !events_named(fake.state(), "webrtc:offer").empty(); }, 30s));
  auto offer = events_named(fake.state(), "webrtc:offer")[0];
  EXPECT_EQ(offer["sessionId"], id);

  test::TestViewer viewer(id, "tok/" + id + ":x");
  auto answer = viewer.answer(offer["sdp"]["sdp"].get<std::string>());
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // The viewer's candidates go first, so the host has to hold them until the answer.
  std::vector<rtc::IceCandidateInit> mine;
  ASSERT_TRUE(test::wait_until([&] {
    for (auto& cand : viewer.take_candidates()) mine.push_back(cand);
    return !mine.empty();
  }));
  for (const auto& cand : mine)
    fake.emit("webrtc:ice_candidate", J{{"candidate", J::parse(json::dump(rtc::to_json(cand)))}, {"sessionId", id}});
  fake.emit("webrtc:answer", J{{"sdp", {{"type", "answer"}, {"sdp", answer->sdp}}}, {"sessionId", id}});
  std::size_t fed = 0;
  auto feed_host_candidates = [&] {
    auto cands = events_named(fake.state(), "webrtc:ice_candidate");
    for (; fed < cands.size(); ++fed) {
      auto ci = rtc::read_ice_candidate_init(cands[fed]["candidate"]);
      if (!ci) continue;
      std::promise<void> done;
      runtime::spawn([&, ci = *ci]() -> runtime::Task<void> {
        auto op = viewer.pc->add_ice_candidate(ci);
        (void)co_await std::move(op);
        done.set_value();
      });
      done.get_future().wait();
    }
  };
  ASSERT_TRUE(test::wait_until(
      [&] {
        feed_host_candidates();
        return viewer.wait_open("kiv-file", 10ms);
      },
      20s));

  // The desktop arrives and the control channel answers, all through the real signaling path.
  ASSERT_TRUE(test::wait_until([&] { return viewer.decoded_frames() >= 1; }, 15s));
  ASSERT_TRUE(viewer.wait_message("kiv-control",
                                  [](const std::string& t) { return t.find("monitors_list") != std::string::npos; }));
  ASSERT_TRUE(viewer.send("kiv-control", R"({"type":"ping","timestamp":7})").ok());
  ASSERT_TRUE(
      viewer.wait_message("kiv-control", [](const std::string& t) { return t.find("\"pong\"") != std::string::npos; }));
  ASSERT_TRUE(state_is("in_session"));
  auto active = status()["activeSession"];
  EXPECT_EQ(active["sessionId"], id);
  EXPECT_EQ(active["agentName"], "Ana");
  EXPECT_TRUE(active["fps"].is_number_unsigned());
  EXPECT_EQ(active["clipboardEnabled"], true);

  // Call signals through the commands.
  ASSERT_TRUE(block_on(send_call_signal(rt, R"({"type":"call_ring","n":1})")).ok());
  EXPECT_TRUE(
      viewer.wait_message("kiv-control", [](const std::string& t) { return t == R"({"type":"call_ring","n":1})"; }));
  ASSERT_TRUE(viewer.send("kiv-control", R"({"type":"call_hangup"})").ok());
  std::vector<std::string> got;
  ASSERT_TRUE(test::wait_until([&] {
    for (auto& t : block_on(take_call_signals(rt))) got.push_back(t);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<std::string>{R"({"type":"call_hangup"})"});
  // The UI's own call: the signal given as an object is relayed as its compact JSON.
  const CommandTable table(kiv::test::command_deps(rt));
  auto call = [&](const std::string& name, const J& args) {
    auto p = std::make_shared<std::promise<shell::Response>>();
    auto f = p->get_future();
    shell::Invocation inv(name, args, shell::Reply(name, [p](shell::Response r) { p->set_value(std::move(r)); }));
    EXPECT_TRUE(table.dispatch(inv));
    return f.get();
  };
  EXPECT_TRUE(call("send_call_signal", J{{"message", {{"type", "call_obj"}, {"n", 2}}}}).ok);
  EXPECT_TRUE(
      viewer.wait_message("kiv-control", [](const std::string& t) { return t == R"({"n":2,"type":"call_obj"})"; }));
  ASSERT_TRUE(viewer.send("kiv-control", R"({"type":"call_bye"})").ok());
  std::string taken = "[]";
  ASSERT_TRUE(test::wait_until([&] { return (taken = call("take_call_signals", J::object()).body->text()) != "[]"; }));
  EXPECT_EQ(taken, R"(["{\"type\":\"call_bye\"}"])");

  // The backend ends it.
  std::shared_ptr<host_session::HostSession> host;
  block_on([](SharedRuntime r, std::shared_ptr<host_session::HostSession>* out) -> runtime::Task<void> {
    auto lock = r->lock();
    auto g = co_await std::move(lock);
    *out = running_host(g->session);
  }(rt, &host));
  ASSERT_TRUE(host);
  fake.emit("session:terminated", J{{"sessionId", id}});
  ASSERT_TRUE(state_is("online"));
  EXPECT_TRUE(status()["activeSession"].is_null());
  EXPECT_TRUE(host->peer_connection().is_closed());
  EXPECT_TRUE(host->stopped());
  host.reset();
  EXPECT_TRUE(events_named(fake.state(), "session:terminate").empty());

  auto log = test::read_test_log();
  EXPECT_NE(log.find("[host] remote candidate: candidate:"), std::string::npos);
  EXPECT_EQ(log.find("tok/e2e-1"), std::string::npos);

  viewer.close();
  stop->stop();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
}

}  // namespace
