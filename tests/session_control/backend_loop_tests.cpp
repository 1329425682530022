#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent/state/agent_config.hpp"
#include "agent/commands/backend_commands.hpp"
#include "session_control/backend_loop.hpp"
#include "agent/commands/reconnect_commands.hpp"
#include "support/block_on.hpp"
#include "peers/fake_backend.hpp"

using namespace kiv;
using namespace kiv::agent;
using namespace kiv::session_control;
using J = nlohmann::json;
using test::block_on;
using test::FakeBackend;

namespace {

capture::MonitorInfo monitor() {
  capture::MonitorInfo m;
  m.index = 0;
  m.id = "screen";
  m.name = "screen";
  m.width = 1280;
  m.height = 720;
  m.is_primary = true;
  return m;
}

runtime::Task<AgentRuntime> copy_of(SharedRuntime rt) {
  auto lock = rt->lock();
  auto g = co_await std::move(lock);
  AgentRuntime out;
  out.config = g->config;
  out.last_error = g->last_error;
  out.signaling = g->signaling;
  out.without_link = g->without_link;
  out.session = g->session;
  co_return out;
}

std::string state_of(const AgentRuntime& a) { return std::string(connection_state_text(a)); }

// Runs f under the runtime's lock. f is an ordinary function, so the lock is not held across a
// suspension, and several fields set in one call become visible together to others who take the
// lock.
template <class F>
runtime::Task<void> edit(SharedRuntime rt, F f) {
  auto lock = rt->lock();
  auto g = co_await std::move(lock);
  f(*g);
}

// One running loop with its own config folder and shortened times.
class LoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("APPDATA", dir.path().string());
    auto& t = config.timings;
    t.register_retry_delay = std::chrono::milliseconds(400);
    t.heartbeat_interval = std::chrono::milliseconds(300);
    t.reconnect_delay = std::chrono::milliseconds(200);
    t.request_timeout = std::chrono::milliseconds(3000);
    t.signaling_connect_timeout = std::chrono::milliseconds(3000);
  }
  void TearDown() override { stop_loop(); }
  void start_loop(const std::string& url, SessionState initial = {}) {
    PersistedAgentConfig c;
    c.backend_url = url;
    c.organization_slug = "tadel-support";
    c.hardware_fingerprint = "0123456789abcdef0123";
    rt = make_agent_runtime(c, {monitor()});
    block_on(edit(rt, [&](AgentRuntime& a) { a.session = std::move(initial); }));
    auto [tx, rx] = runtime::unbounded_channel<std::string>();
    peer_tx = tx;
    notify = std::make_shared<runtime::Notify>();
    stop = std::make_shared<signaling_client::LinkStop>();
    loop = std::async(std::launch::async, [this, tx = tx, rx = std::move(rx)]() mutable {
      block_on(run_backend_loop(rt, std::move(tx), std::move(rx), notify, config, stop));
    });
  }
  void stop_loop() {
    if (!stop) return;
    stop->stop();
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    stop.reset();
    peer_tx = {};
  }
  AgentRuntime now() { return block_on(copy_of(rt)); }
  bool wait_state(const std::string& s, std::chrono::milliseconds d = std::chrono::milliseconds(8000)) {
    return test::wait_until([&] { return state_of(now()) == s; }, d);
  }

  test::TempDir dir;
  test::ScopedEnv env;
  // The loop's timings (shortened) and session side (none unless a test sets one), read by start_loop.
  BackendLoopConfig config;
  SharedRuntime rt;
  PeerClosedTx peer_tx;
  ReconnectNotify notify;
  std::shared_ptr<signaling_client::LinkStop> stop;
  std::future<void> loop;
};

// The fake reports headers as one flat list of alternating names and values, hence the step of
// two. Names are lower-cased because HTTP ignores their case, and their order is kept because a
// test compares it.
std::vector<std::string> header_names(const J& request) {
  std::vector<std::string> out;
  const auto& raw = request["headers"];
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    auto n = raw[i].get<std::string>();
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char first.
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back(n);
  }
  return out;
}

}  // namespace

TEST_F(LoopFixture, RegistersLogsInAndHeartbeats) {
  FakeBackend fake;
  start_loop(fake.base_url());
  ASSERT_TRUE(wait_state(connection_state::kOnline));
  // Two heartbeats show that the sending repeats and was not a single message at link-up.
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["heartbeats"].size() >= 2; }));
  auto s = fake.state();
  ASSERT_EQ(s["registrations"], 1);
  auto reg = s["requests"][0];
  EXPECT_TRUE(reg["sigError"].is_null()) << reg["sigError"];
  EXPECT_EQ(reg["url"], "/api/devices/register");
  // The body is compared as text, not as parsed JSON, so key order and number format count too.
  EXPECT_EQ(reg["body"],
            device_registration_body("0123456789abcdef0123", read_hostname(), {monitor()}, "tadel-support"));
  // The expected prefix is exactly 34 characters long and stops inside the second key.
  EXPECT_EQ(reg["body"].get<std::string>().substr(0, 34), R"({"agentVersion":"1.0.7","hardwareF)");
  EXPECT_NE(reg["body"].get<std::string>().find(R"("monitors":[{"dpiScale":1.0,"height":720,"id":"screen","index":0,)"),
            std::string::npos);
  auto names = header_names(reg);
  // No token exists before the first registration, so its request must not carry a token header.
  for (auto& n : names) EXPECT_TRUE(n != "x-device-token" && n != "x-kiv-timezone") << n;
  std::vector<std::string> ours;
  // Keeps the headers the agent sets itself and leaves out those an HTTP client adds, such as the
  // host. The comparison below then fixes their order as well.
  for (auto& n : names)
    if (n.starts_with("x-") || n == "content-type") ours.push_back(n);
  EXPECT_EQ(ours, (std::vector<std::string>{"content-type", "x-kiv-app", "x-kiv-ts", "x-kiv-nonce", "x-kiv-sig"}));
  // device:auth carries the stored token and a valid signature over it.
  ASSERT_EQ(s["auths"].size(), 1u);
  EXPECT_TRUE(s["auths"][0]["sigError"].is_null()) << s["auths"][0]["sigError"];
  EXPECT_TRUE(s["auths"][0]["tokenKnown"]);
  EXPECT_EQ(s["auths"][0]["payload"]["isElevated"], false);
  EXPECT_EQ(
      s["heartbeats"][0]["payload"],
      J::parse(
          R"({"isElevated":false,"monitors":[{"dpiScale":1.0,"height":720,"id":"screen","index":0,"isPrimary":true,"name":"screen","width":1280,"x":0,"y":0}]})"));
  auto a = now();
  EXPECT_EQ(a.config.kiv_id, "KIV-1");
  EXPECT_EQ(a.config.device_id, "dev-1");
  EXPECT_EQ(a.config.device_token, "tok-1");
  EXPECT_FALSE(a.last_error);
  // Saved with the registration.
  auto saved_file = parse_agent_config(test::read_file(agent_config_path()));
  ASSERT_TRUE(saved_file.ok());
  EXPECT_EQ(saved_file->device_token, "tok-1");
  // The signed requests of the chat now work with the stored token.
  auto msgs = block_on(support_messages(rt));
  EXPECT_TRUE(msgs.ok()) << msgs.error().text();
}

TEST_F(LoopFixture, RegistrationFailuresAndReplies) {
  FakeBackend fake;
  fake.config({{"register", {{"status", 404}, {"body", "nope"}}}});
  start_loop(fake.base_url());
  ASSERT_TRUE(test::wait_until([&] { return now().last_error.has_value(); }));
  EXPECT_EQ(now().last_error, "Device registration failed (404 Not Found): nope");
  EXPECT_EQ(state_of(now()), connection_state::kOffline);
  // Retried after the retry delay.
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["registrations"] >= 2; }));
  struct Case {
    std::string body;
    std::string error_prefix;  // empty: accepted
  };
  std::vector<Case> cases{
      {R"({"deviceId":"d","kivId":"k"})", "error decoding response body"},
      {R"({"deviceId":"d","kivId":"k","deviceToken":"t","deviceToken":"u"})", "error decoding response body"},
      {R"("text")", "error decoding response body"},
      {R"(["d","k","t"] )", ""},
  };
  for (const auto& c : cases) {
    block_on(edit(rt, [](AgentRuntime& a) { a.last_error.reset(); }));
    fake.config({{"register", {{"status", 200}, {"body", c.body}}}});
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(wait_state(connection_state::kOnline)) << c.body;
      EXPECT_EQ(now().config.kiv_id, "k");
      EXPECT_EQ(now().config.device_token, "t");
    } else {
      // A registration sent before the change may still be answered the old way, and its error may land after the
      // reset. Wait for one sent after the change, and for the next: the loop sends that only once it has taken the
      // answer of the first in.
      int after = fake.state()["registrations"].get<int>() + 2;
      ASSERT_TRUE(test::wait_until([&] { return fake.state()["registrations"].get<int>() >= after; },
                                   std::chrono::milliseconds(15000)))
          << c.body;
      ASSERT_TRUE(now().last_error.has_value()) << c.body;
      EXPECT_TRUE(now().last_error->starts_with(c.error_prefix)) << *now().last_error;
      EXPECT_FALSE(now().config.device_token) << c.body;
    }
  }
}

// Objects may have their keys in any order and carry unknown ones. Arrays are read by position as
// device id, KIV id and token, and need exactly three elements. Wrong types, text after the value
// and empty input are refused.
TEST(RegisterReply, StrictReader) {
  EXPECT_TRUE(parse_register_device_response(R"({"deviceToken":"t","kivId":"k","deviceId":"d","x":[1]})").ok());
  EXPECT_TRUE(parse_register_device_response(R"(["d","k","t"])").ok());
  EXPECT_FALSE(parse_register_device_response(R"(["d","k"])").ok());
  EXPECT_FALSE(parse_register_device_response(R"(["d","k","t","x"])").ok());
  EXPECT_FALSE(parse_register_device_response(R"({"deviceId":1,"kivId":"k","deviceToken":"t"})").ok());
  EXPECT_FALSE(parse_register_device_response(R"({"deviceId":"d","kivId":"k","deviceToken":"t"} x)").ok());
  EXPECT_FALSE(parse_register_device_response("").ok());
}

TEST_F(LoopFixture, LinkLossAndServerRestartLeadToNewRegistrations) {
  FakeBackend fake;
  start_loop(fake.base_url());
  ASSERT_TRUE(wait_state(connection_state::kOnline));
  // The server disconnects the socket ("41"): the loop leaves, pauses and registers again.
  fake.disconnect_sockets();
  // Waiting for the counts comes first because the state may still read online from the old link,
  // and wait_state alone would then pass too early.
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["registrations"] == 2 && fake.state()["connected"] == 1; }));
  ASSERT_TRUE(wait_state(connection_state::kOnline));
  // The server goes away and comes back on the same port.
  fake.restart();
  // The restarted fake counts from zero, so one registration here means one since the restart.
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["registrations"] == 1 && fake.state()["connected"] == 1; },
                               std::chrono::milliseconds(10000)));
  ASSERT_TRUE(wait_state(connection_state::kOnline));
  EXPECT_EQ(fake.state()["auths"].size(), 1u);
}

TEST_F(LoopFixture, ReconnectWhileLinkedMovesToTheNewBackendAndClosesTheOldLink) {
  FakeBackend first, second;
  start_loop(first.base_url());
  ASSERT_TRUE(wait_state(connection_state::kOnline));
  // The added spaces and trailing slashes must be stripped: the stored address is compared with
  // the plain base_url below.
  auto r = block_on(reconnect_backend(rt, notify, "  " + second.base_url() + "//  "));
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto a = now();
  EXPECT_EQ(a.config.backend_url, second.base_url());
  // The token was issued by the old backend, so it must be gone before the loop registers with the
  // new one.
  EXPECT_FALSE(a.config.device_token);
  EXPECT_FALSE(a.signaling);
  ASSERT_TRUE(test::wait_until([&] { return second.state()["connected"] == 1; }));
  ASSERT_TRUE(wait_state(connection_state::kOnline));
  // The old link is closed, and the unchanged registration count shows that the loop did not go
  // back to the first backend on its way.
  EXPECT_EQ(first.state()["connected"], 0);
  EXPECT_EQ(first.state()["registrations"], 1);
  auto file = parse_agent_config(test::read_file(agent_config_path()));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->backend_url, second.base_url());
}

TEST_F(LoopFixture, ReconnectEndsTheRetryWait) {
  config.timings.register_retry_delay = std::chrono::seconds(30);
  FakeBackend fake;
  fake.config({{"register", {{"status", 500}, {"body", "down"}}}});
  start_loop(fake.base_url());
  ASSERT_TRUE(test::wait_until([&] { return now().last_error.has_value(); }));
  // The accepted registration is answered late, so the state the reconnect leaves is still there to be seen.
  fake.config({{"register", {{"status", 200}, {"body", nullptr}, {"delayMs", 1500}}}});
  ASSERT_TRUE(block_on(reconnect_backend(rt, notify, fake.base_url())).ok());
  EXPECT_EQ(state_of(now()), connection_state::kConnecting);
  // Well within the 30 s retry wait.
  ASSERT_TRUE(wait_state(connection_state::kOnline, std::chrono::milliseconds(15000)));
  EXPECT_EQ(fake.state()["registrations"], 2);
}

TEST_F(LoopFixture, ReconnectDuringRegistrationStaysPending) {
  FakeBackend fake;
  fake.config({{"register", {{"delayMs", 800}}}});
  start_loop(fake.base_url());
  // The request has arrived but its reply is held back for 800 ms, so the reconnect falls in the
  // middle of the registration. The signal has to be kept until the loop next looks for it.
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["requests"].size() == 1; }));
  ASSERT_TRUE(block_on(reconnect_backend(rt, notify, fake.base_url())).ok());
  // The registration under way finishes, the link is left at once, and the device registers again.
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["registrations"] == 2; }, std::chrono::milliseconds(8000)));
  ASSERT_TRUE(wait_state(connection_state::kOnline));
  // The link made by the first registration must be gone, not left open beside the second.
  EXPECT_EQ(fake.state()["connected"], 1);
}

TEST_F(LoopFixture, UnresponsiveRegistrationIsBounded) {
  config.timings.request_timeout = std::chrono::milliseconds(500);
  FakeBackend fake;
  // The reply would come long after any wait below: an error can only be the loop's own time limit.
  fake.config({{"register", {{"delayMs", 60000}}}});
  start_loop(fake.base_url());
  // The wait is far longer than the 500 ms limit to allow for a slow machine, yet well short of
  // the 60 s reply.
  ASSERT_TRUE(test::wait_until([&] { return now().last_error.has_value(); }, std::chrono::milliseconds(20000)));
  EXPECT_NE(now().last_error->find("timed out"), std::string::npos) << *now().last_error;
}

TEST_F(LoopFixture, PeerClosedEndsOnlyTheMatchingSession) {
  std::atomic<int> closes{0};
  config.close_host_session = [&closes](std::shared_ptr<host_session::HostSession>) -> runtime::Task<void> {
    ++closes;
    co_return;
  };
  FakeBackend fake;
  start_loop(fake.base_url());
  ASSERT_TRUE(wait_state(connection_state::kOnline));
  static int token = 0;
  auto fake_host = std::shared_ptr<host_session::HostSession>(std::make_shared<int>(0),
                                                              reinterpret_cast<host_session::HostSession*>(&token));
  block_on(edit(rt, [&](AgentRuntime& a) {
    ActiveSession s1;
    s1.session_id = "s1";
    install_session(a.session, std::move(s1), fake_host);
  }));
  peer_tx.send("s2");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(running_session(now().session));
  EXPECT_EQ(closes, 0);
  peer_tx.send("s1");
  ASSERT_TRUE(test::wait_until([&] { return !running_session(now().session); }));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(running_host(now().session));
  EXPECT_EQ(state_of(now()), connection_state::kOnline);
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["events"].size() == 1; }));
  EXPECT_EQ(
      fake.state()["events"][0],
      J::parse(R"(["session:terminate",{"reason":"Connection to the support agent was lost","sessionId":"s1"}])"));
}

TEST_F(LoopFixture, EventsFollowTheAckInOrderAndKeepTheSessionState) {
  std::mutex m;
  std::vector<std::string> seen;
  config.handle_event = [&](signaling_client::SignalingEvent ev, SharedRuntime r, PeerClosedTx) -> runtime::Task<void> {
    {
      std::lock_guard lk(m);
      seen.push_back(ev.name + " " + json::dump(ev.data));
    }
    auto lock = r->lock();
    auto g = co_await std::move(lock);
    // A link must already be stored when the first event after the ack is handled.
    if (g->signaling && ev.name == "session:connection_request")
      receive_request(g->session, ConnectionRequestPayload{});
  };
  FakeBackend fake;
  fake.config({{"onConnectEmit", J::parse(R"([["session:connection_request",{"sessionId":"a"}],["other",null]])")}});
  start_loop(fake.base_url());
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lk(m);
    return seen.size() == 2;
  }));
  EXPECT_EQ(seen[0], R"(session:connection_request {"sessionId":"a"})");
  EXPECT_EQ(seen[1], "other null");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(state_of(now()), connection_state::kPendingConsent);
}

TEST_F(LoopFixture, LinkUpKeepsAnInSessionState) {
  FakeBackend fake;
  start_loop(fake.base_url(), SessionState{ApprovedRequest{}, NoSession{}});
  ASSERT_TRUE(test::wait_until([&] { return now().signaling.has_value(); }));
  EXPECT_EQ(state_of(now()), connection_state::kInSession);
}

TEST_F(LoopFixture, ReconnectSaveFailureDoesNotWakeTheLoop) {
  FakeBackend fake;
  start_loop(fake.base_url());
  ASSERT_TRUE(wait_state(connection_state::kOnline));
  // A config folder that cannot be written: a file where the folder should be.
  test::TempDir bad;
  test::write_file(bad / "KivZuvu", "not a folder");
  env.set("APPDATA", bad.path().string());
  auto r = block_on(reconnect_backend(rt, notify, ""));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(notify->permit_pending());
  auto a = now();
  EXPECT_EQ(state_of(a), connection_state::kConnecting);
  EXPECT_FALSE(a.config.device_token);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(fake.state()["registrations"], 1);
  EXPECT_EQ(fake.state()["connected"], 1);
}
