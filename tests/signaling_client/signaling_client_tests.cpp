#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "backend/link_timings.hpp"
#include "support/block_on.hpp"
#include "peers/fake_backend.hpp"
#include "signaling_client/signaling_client.hpp"

using namespace kiv;
using namespace kiv::signaling_client;
using J = nlohmann::json;
using test::FakeBackend;
using Kind = FrameAction::Kind;

namespace {

struct Collector {
  std::mutex m;
  std::vector<SignalingSender> senders;
  std::vector<SignalingEvent> events;
  SignalingSink sink() {
    return {[this](SignalingSender s) {
              std::lock_guard lk(m);
              senders.push_back(std::move(s));
            },
            [this](SignalingEvent e) {
              std::lock_guard lk(m);
              events.push_back(std::move(e));
            }};
  }
  std::size_t sender_count() {
    std::lock_guard lk(m);
    return senders.size();
  }
  std::size_t event_count() {
    std::lock_guard lk(m);
    return events.size();
  }
};

// Runs one client in the background.
struct ClientRun {
  ClientRun(std::string url, Collector& c, std::shared_ptr<LinkStop> stop = nullptr, backend::LinkTimings t = {})
      : result(std::async(std::launch::async, [url, &c, stop, t] {
          return test::block_on(run_signaling_client(url, c.sink(), stop, t));
        })) {}
  std::future<Result<void>> result;
  bool done_within(std::chrono::milliseconds d) { return result.wait_for(d) == std::future_status::ready; }
};

backend::LinkTimings timings(std::chrono::milliseconds connect, std::chrono::milliseconds idle) {
  backend::LinkTimings t;
  t.signaling_connect_timeout = connect;
  t.signaling_idle_timeout = idle;
  return t;
}

std::vector<std::string> raw_received(const FakeBackend& fake) {
  return fake.state()["rawReceived"].get<std::vector<std::string>>();
}

}  // namespace

TEST(SignalingFrames, Table) {
  struct Case {
    std::string text;
    Kind kind;
    std::string reply_or_name;
    std::string data;  // compact JSON of the event's data
  };
  std::vector<Case> cases{
      {"", Kind::ignore, "", ""},
      {"0{\"sid\":\"x\"}", Kind::reply, "40", ""},
      {"0", Kind::reply, "40", ""},
      {"2", Kind::reply, "3", ""},
      {"2probe", Kind::ignore, "", ""},
      {"1", Kind::ignore, "", ""},
      {"3", Kind::ignore, "", ""},
      {"40", Kind::connected, "", ""},
      {"40{\"sid\":\"abc\"}", Kind::connected, "", ""},
      {"42[\"session:approved\",{\"a\":1}]", Kind::event, "session:approved", "{\"a\":1}"},
      {"42 [\"x\"] ", Kind::event, "x", "null"},
      {"42[\"x\",1,2]", Kind::event, "x", "1"},
      {"42[1,2]", Kind::ignore, "", ""},
      {"42/admin,[\"x\"]", Kind::ignore, "", ""},
      {"421[\"x\"]", Kind::ignore, "", ""},
      {"42[]", Kind::ignore, "", ""},
      {"42{\"a\":1}", Kind::ignore, "", ""},
      {"42[\"x\"]junk", Kind::ignore, "", ""},
      {"41", Kind::disconnected, "", ""},
      {"41/admin,", Kind::ignore, "", ""},
      {"44{\"message\":\"no\"}", Kind::connect_error, "", ""},
      {"44/admin,{}", Kind::ignore, "", ""},
      {"43[]", Kind::ignore, "", ""},
      {"45", Kind::ignore, "", ""},
  };
  for (const auto& c : cases) {
    auto a = classify_frame(c.text);
    EXPECT_EQ(a.kind, c.kind) << c.text;
    if (c.kind == Kind::reply) {
      EXPECT_EQ(a.reply, c.reply_or_name) << c.text;
    }
    if (c.kind == Kind::event) {
      EXPECT_EQ(a.event.name, c.reply_or_name) << c.text;
      EXPECT_EQ(json::dump(a.event.data), c.data) << c.text;
    }
  }
}

TEST(SignalingFrames, EventsNameTheObjectsOfTheirDataThatGaveAKeyTwice) {
  auto a = classify_frame(R"(42["session:approved",{"iceServers":[{"urls":"stun:a","urls":"stun:b"}]}])");
  ASSERT_EQ(a.kind, Kind::event);
  EXPECT_EQ(a.event.duplicated_in, std::vector<std::string>{"/iceServers/0"});
  EXPECT_EQ(json::dump(a.event.data), R"({"iceServers":[{"urls":"stun:b"}]})");
  // Duplicates outside the data (the name's array, a third element) are not the data's.
  a = classify_frame(R"(42["x",{"k":1,"k":2},{"z":0,"z":1}])");
  EXPECT_EQ(a.event.duplicated_in, std::vector<std::string>{""});
  a = classify_frame(R"(42["x",{"k":1}])");
  EXPECT_TRUE(a.event.duplicated_in.empty());
}

TEST(SignalingUrls, WebSocketUrlAndRedaction) {
  EXPECT_EQ(websocket_url(" https://h.example/ "), "wss://h.example/socket.io/?EIO=4&transport=websocket");
  EXPECT_EQ(websocket_url("https://h.example/prefix//"), "wss://h.example/prefix/socket.io/?EIO=4&transport=websocket");
  EXPECT_EQ(websocket_url("http://127.0.0.1:4100"), "ws://127.0.0.1:4100/socket.io/?EIO=4&transport=websocket");
  EXPECT_EQ(websocket_url("wss://h"), "wss://h/socket.io/?EIO=4&transport=websocket");
  EXPECT_EQ(websocket_url("h.example:80"), "ws://h.example:80/socket.io/?EIO=4&transport=websocket");
  EXPECT_EQ(websocket_url("HTTPS://h"), "ws://HTTPS://h/socket.io/?EIO=4&transport=websocket");
  // Redaction reads the URL as a browser does: the default port goes with the credentials.
  EXPECT_EQ(redact_credentials("wss://user:secret@h.example:443/socket.io/?EIO=4"), "wss://h.example/socket.io/?EIO=4");
  EXPECT_EQ(redact_credentials("ws://h/a@b"), "ws://h/a@b");
  EXPECT_EQ(redact_credentials("ws://a@b@[::1]:4100/x?y@z"), "ws://[::1]:4100/x?y@z");
  EXPECT_EQ(redact_credentials("ws://u:p@h:99999/"), "ws:(not a URL)");
}

TEST(SignalingEmit, FrameAndClosedQueue) {
  auto [tx, rx] = runtime::unbounded_channel<std::string>();
  J data = J::parse(R"({"b":1,"a":[true,null]})");
  ASSERT_TRUE(emit_signaling_event(tx, "device:heartbeat", data).ok());
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"(42["device:heartbeat",{"a":[true,null],"b":1}])");
  rx.close();
  auto r = emit_signaling_event(tx, "x", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Signaling outbound channel closed: channel closed");
}

TEST(SignalingRaw, HandshakeAnswersEventsAndTwoConnects) {
  test::FakeBackendOptions o;
  o.raw = true;
  FakeBackend fake(o);
  fake.config({{"raw",
                {{"afterOpen", {"2", "2probe"}},
                 {"afterConnect",
                  {"40{\"sid\":\"s1\"}", "42[\"session:approved\",{\"iceServers\":[]}]", "42[\"only\"]", "42[1]",
                   "42/x,[\"ns\"]", "40"}}}}});
  Collector c;
  ClientRun run(fake.base_url(), c);
  ASSERT_TRUE(test::wait_until([&] { return c.sender_count() == 2 && c.event_count() == 2; }));
  // The open packet is answered first with exactly "40"; "2" gets "3"; "2probe" nothing.
  auto rec = raw_received(fake);
  ASSERT_GE(rec.size(), 2u);
  EXPECT_EQ(rec[0], "40");
  EXPECT_EQ(rec[1], "3");
  EXPECT_EQ(rec.size(), 2u);
  {
    std::lock_guard lk(c.m);
    EXPECT_EQ(c.events[0].name, "session:approved");
    EXPECT_EQ(json::dump(c.events[0].data), R"({"iceServers":[]})");
    EXPECT_EQ(c.events[1].name, "only");
    EXPECT_TRUE(c.events[1].data.is_null());
    // Both senders feed the same connection.
    ASSERT_TRUE(emit_signaling_event(c.senders[1], "device:auth", J{{"k", 1}}).ok());
  }
  ASSERT_TRUE(test::wait_until([&] { return raw_received(fake).size() == 3; }));
  EXPECT_EQ(raw_received(fake)[2], R"(42["device:auth",{"k":1}])");
  // The upgrade carried no User-Agent or other extra header.
  auto headers = fake.state()["rawUpgradeHeaders"];
  for (std::size_t i = 0; i < headers.size(); i += 2) {
    auto n = headers[i].get<std::string>();
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(n == "host" || n == "upgrade" || n == "connection" || n.starts_with("sec-websocket-")) << n;
  }
  fake.close_all();
  ASSERT_TRUE(run.done_within(std::chrono::seconds(5)));
  EXPECT_TRUE(run.result.get().ok());
  // After the writer ended, every sender fails.
  std::lock_guard lk(c.m);
  EXPECT_EQ(emit_signaling_event(c.senders[0], "x", nullptr).error().text(),
            "Signaling outbound channel closed: channel closed");
}

TEST(SignalingRaw, DeeplyNestedEventIsDroppedAndTheLinkStays) {
  test::FakeBackendOptions o;
  o.raw = true;
  FakeBackend fake(o);
  fake.config({{"raw", {{"afterConnect", {"40"}}}}});
  Collector c;
  ClientRun run(fake.base_url(), c);
  ASSERT_TRUE(test::wait_until([&] { return c.sender_count() == 1; }));
  // Far deeper than any recursive copy or destructor could walk on a thread's stack.
  constexpr std::size_t depth = 300000;
  fake.emit_raw("42[\"session:approved\"," + std::string(depth, '[') + std::string(depth, ']') + "]");
  fake.emit_raw("42[\"after\",{\"ok\":true}]");
  ASSERT_TRUE(test::wait_until([&] { return c.event_count() == 1; }, std::chrono::seconds(30)));
  {
    std::lock_guard lk(c.m);
    EXPECT_EQ(c.events[0].name, "after");
  }
  // The link is still up: a frame sent now still arrives.
  EXPECT_FALSE(run.done_within(std::chrono::milliseconds(0)));
  {
    std::lock_guard lk(c.m);
    ASSERT_TRUE(emit_signaling_event(c.senders[0], "still", nullptr).ok());
  }
  ASSERT_TRUE(test::wait_until([&] {
    auto rec = raw_received(fake);
    return !rec.empty() && rec.back() == R"(42["still",null])";
  }));
  fake.close_all();
  ASSERT_TRUE(run.done_within(std::chrono::seconds(5)));
}

// A message larger than the link takes is dropped as it arrives, in one frame or in many, and the link stays;
// one of exactly the largest size still arrives.
TEST(SignalingRaw, OversizedMessageIsDroppedAndTheLinkStays) {
  test::FakeBackendOptions o;
  o.raw = true;
  FakeBackend fake(o);
  fake.config({{"raw", {{"afterConnect", {"40"}}}}});
  Collector c;
  ClientRun run(fake.base_url(), c);
  ASSERT_TRUE(test::wait_until([&] { return c.sender_count() == 1; }));
  const std::string head = R"(42["session:request",{"reason":")", tail = R"("}])";
  const std::size_t room = kMaxMessageBytes - head.size() - tail.size();
  fake.emit_raw_large(head, "x", 10 * 1024 * 1024, tail);     // a 10 MB reason, one frame
  fake.emit_raw_large(head, "y", 10 * 1024 * 1024, tail, 7);  // the same in seven frames
  fake.emit_raw_large(head, "z", room + 1, tail, 3);          // one byte too many
  fake.emit_raw_large(head, "w", room, tail, 2);              // exactly the largest
  fake.emit_raw("42[\"after\",{\"ok\":true}]");
  ASSERT_TRUE(test::wait_until([&] { return c.event_count() == 2; }, std::chrono::seconds(60)));
  {
    std::lock_guard lk(c.m);
    EXPECT_EQ(c.events[0].name, "session:request");
    EXPECT_EQ(c.events[0].data["reason"], std::string(room, 'w'));
    EXPECT_EQ(c.events[1].name, "after");
  }
  // Still the first link: nothing ended it, and a frame sent now arrives on it.
  EXPECT_FALSE(run.done_within(std::chrono::milliseconds(0)));
  EXPECT_EQ(fake.state()["rawConnections"], 1);
  {
    std::lock_guard lk(c.m);
    ASSERT_TRUE(emit_signaling_event(c.senders[0], "still", nullptr).ok());
  }
  ASSERT_TRUE(test::wait_until([&] {
    auto rec = raw_received(fake);
    return !rec.empty() && rec.back() == R"(42["still",null])";
  }));
  fake.close_all();
  ASSERT_TRUE(run.done_within(std::chrono::seconds(5)));
}

TEST(SignalingRaw, IdleLimitCountsPingsToo) {
  const auto t = timings(std::chrono::seconds(5), std::chrono::milliseconds(1000));
  test::FakeBackendOptions o;
  o.raw = true;
  FakeBackend fake(o);
  // Silent after the open packet: the idle limit ends the run with success.
  fake.config({{"raw", {{"silent", true}}}});
  {
    Collector c;
    auto start = std::chrono::steady_clock::now();
    ClientRun run(fake.base_url(), c, nullptr, t);
    ASSERT_TRUE(run.done_within(std::chrono::seconds(5)));
    EXPECT_TRUE(run.result.get().ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
  // WebSocket pings alone keep it alive.
  fake.config({{"raw", {{"silent", true}, {"pingEveryMs", 250}}}});
  Collector c;
  ClientRun run(fake.base_url(), c, nullptr, t);
  EXPECT_FALSE(run.done_within(std::chrono::milliseconds(2500)));
  fake.close_all();
  ASSERT_TRUE(run.done_within(std::chrono::seconds(5)));
}

TEST(SignalingConnect, RefusedAndTimedOut) {
  const auto t = timings(std::chrono::milliseconds(1000), std::chrono::seconds(70));
  Collector c;
  int closed_port = test::free_tcp_port();
  auto refused =
      test::block_on(run_signaling_client("http://127.0.0.1:" + std::to_string(closed_port), c.sink(), nullptr, t));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Connection refused");
  // A listener that never answers the upgrade.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto start = std::chrono::steady_clock::now();
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto timed_out = test::block_on(run_signaling_client(silent, c.sink(), nullptr, t));
  close(fd);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text(), "Signaling connect timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(c.sender_count(), 0u);
}

TEST(SignalingSocketIo, RealServerEventsBothWaysAndServerDisconnect) {
  FakeBackend fake;
  Collector c;
  ClientRun run(fake.base_url(), c);
  ASSERT_TRUE(test::wait_until([&] { return c.sender_count() == 1; }));
  {
    std::lock_guard lk(c.m);
    ASSERT_TRUE(emit_signaling_event(c.senders[0], "session:consent_response", J{{"sessionId", "s"}}).ok());
  }
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["events"].size() == 1; }));
  EXPECT_EQ(fake.state()["events"][0], J::parse(R"(["session:consent_response",{"sessionId":"s"}])"));
  fake.emit("session:connection_request", J{{"sessionId", "abc"}});
  ASSERT_TRUE(test::wait_until([&] { return c.event_count() == 1; }));
  // The server disconnects the socket ("41"); its Engine.IO link would stay up, but the run ends.
  fake.disconnect_sockets();
  ASSERT_TRUE(run.done_within(std::chrono::seconds(5)));
  EXPECT_TRUE(run.result.get().ok());
}

TEST(SignalingSocketIo, ConnectErrorEndsTheRun) {
  FakeBackend fake;
  fake.config({{"rejectSocket", true}});
  Collector c;
  ClientRun run(fake.base_url(), c);
  ASSERT_TRUE(run.done_within(std::chrono::seconds(5)));
  EXPECT_TRUE(run.result.get().ok());
  EXPECT_EQ(c.sender_count(), 0u);
}

TEST(SignalingSocketIo, StopClosesTheConnection) {
  FakeBackend fake;
  Collector c;
  auto stop = std::make_shared<LinkStop>();
  ClientRun run(fake.base_url(), c, stop);
  ASSERT_TRUE(test::wait_until([&] { return c.sender_count() == 1 && fake.state()["connected"] == 1; }));
  stop->stop();
  ASSERT_TRUE(run.done_within(std::chrono::seconds(5)));
  EXPECT_TRUE(test::wait_until([&] { return fake.state()["connected"] == 0; }));
  std::lock_guard lk(c.m);
  EXPECT_FALSE(emit_signaling_event(c.senders[0], "x", nullptr).ok());
}

TEST(SignalingTls, VerifiesChainAndHostName) {
  test::TempDir dir;
  auto good = test::make_test_pki(dir.path(), "good", "localhost");
  auto foreign = test::make_test_pki(dir.path(), "foreign", "localhost");
  test::FakeBackendOptions o;
  o.tls = good.server;
  FakeBackend fake(o);
  test::ScopedEnv env;
  env.set("SSL_CERT_FILE", good.ca_cert.string());
  {
    Collector c;
    ClientRun run(fake.base_url("localhost"), c);
    ASSERT_TRUE(test::wait_until([&] { return c.sender_count() == 1; }));
    fake.close_all();
    ASSERT_TRUE(run.done_within(std::chrono::seconds(5)));
  }
  Collector c;
  auto wrong_host = test::block_on(run_signaling_client(fake.base_url("127.0.0.1"), c.sink()));
  EXPECT_FALSE(wrong_host.ok());
  env.set("SSL_CERT_FILE", foreign.ca_cert.string());
  auto wrong_ca = test::block_on(run_signaling_client(fake.base_url("localhost"), c.sink()));
  EXPECT_FALSE(wrong_ca.ok());
  EXPECT_EQ(c.sender_count(), 0u);
}
