// The messaging host program (wa-host/host.mjs) through the real bridge, without the network: the library's
// socket and the host's clock are replaced at the host's one seam by tests/whatsapp/stand-in-socket.mjs, which
// this test drives over a Unix socket. Login with a QR code, the account report, sends, bulk jobs with their
// pauses, logout, the sealed login store, the ends of the host and a job cut short by a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/test_log.hpp"
#include "whatsapp/stand_in.hpp"
#include "whatsapp/test_host_install.hpp"
#include "whatsapp/wa_protocol.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using namespace kiv::whatsapp;

WaTimings test_timings() {
  WaTimings t;
  t.supervise_period = 50ms;
  t.restart_unit = 10ms;
  t.exit_wait = 10s;
  t.exit_poll = 20ms;
  return t;
}

const std::string kAccountJid = "4915112345678:7@s.whatsapp.net";
const std::string kAccount = "4915112345678";

struct RealHost {
  TempDir dir;
  ScopedEnv env;
  std::shared_ptr<HostApp> app = std::make_shared<HostApp>();
  WaHostPtr host = std::make_shared<WaHost>(test_timings());
  StandIn standin{dir / "standin.sock"};
  int next_id = 1;

  RealHost() {
    app->data = dir / "data";
    app->resources = dir / "res";
    fs::create_directories(app->resources / "wa-host");
    // The program's own file, so its library is found beside it in the source tree.
    fs::create_symlink(source_dir() / "wa-host/host.mjs", app->resources / "wa-host/host.mjs");
    fs::create_symlink(node_on_path(), app->resources / "wa-host/node");
    env.set("KIV_WA_TEST_SEAM", (source_dir() / "tests/whatsapp/stand-in-socket.mjs").string());
    env.set("KIV_WA_TEST_CONTROL", standin_path().string());
  }
  ~RealHost() { stop_wa_host_on_exit(*host); }
  fs::path standin_path() const { return dir / "standin.sock"; }
  fs::path folder() const { return app->data / "whatsapp"; }
  pid_t pid() {
    std::lock_guard lk(host->mutex);
    return host->child ? host->child->pid : -1;
  }
  std::uint64_t generation() {
    std::lock_guard lk(host->mutex);
    return host->generation;
  }

  // Sends one request through the bridge's command and waits for its reply.
  std::optional<J> request(const std::string& method, const J& params = J::object()) {
    const int id = next_id++;
    J line{{"id", id}, {"method", method}, {"params", params}};
    if (auto r = wa_send(host, app, line.dump()); !r) {
      ADD_FAILURE() << r.error().text();
      return std::nullopt;
    }
    return app->pushes.wait([&](J j) { return j["type"] == "reply" && j["id"] == id; });
  }
  std::optional<J> push(const std::string& type, std::size_t nth = 0) {
    return app->pushes.wait([&](J j) { return j["type"] == type; }, nth);
  }
  template <class P>
  std::optional<J> push_where(P pred, std::size_t nth = 0) {
    return app->pushes.wait(pred, nth);
  }

  // Starts a host with its stand-in and logs in with a QR code.
  void log_in() {
    auto started = wa_start(host, app);
    ASSERT_TRUE(started && *started);
    standin.connect();
    auto reply = request("login", {{"mode", "qr"}});
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["ok"], true) << reply->dump();
    ASSERT_TRUE(push("qr"));
    standin.tell({{"do", "scan"}, {"id", kAccountJid}, {"name", "Front desk"}});
    ASSERT_TRUE(push("login"));
  }
  // Ends the running host by closing its input, as at the end of the agent's output, and waits for the
  // supervisor's restart and the new stand-in.
  void restart_by_end_of_input() {
    const auto gen = generation();
    const int exits = app->exits;
    {
      std::lock_guard lk(host->mutex);
      host->stdin_fd.reset();
    }
    ASSERT_TRUE(wait_until([&] { return app->exits > exits; }, kWait));
    ASSERT_TRUE(wait_until([&] { return generation() > gen; }, kWait));
    standin.connect();
  }
};

TEST(WaRealHost, QrLoginReportsTheAccountAndSends) {
  const auto mark = log_mark();
  RealHost h;
  ASSERT_TRUE(wa_start(h.host, h.app));
  h.standin.connect();
  auto status = h.request("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["result"]["state"], "logged_out");
  EXPECT_EQ((*status)["result"]["vault"], "none");

  ASSERT_TRUE(h.request("login", {{"mode", "qr"}}));
  auto qr = h.push("qr");
  ASSERT_TRUE(qr);
  EXPECT_EQ((*qr)["qr"], "stand-in-qr-1");
  EXPECT_EQ(h.standin.wait("socket")->at("registered"), false);

  h.standin.tell({{"do", "scan"}, {"id", kAccountJid}, {"name", "Front desk"}});
  auto login = h.push("login");
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["account"], (J{{"number", kAccount}, {"name", "Front desk"}}));
  // The scan's restart is followed at once by a connection with the new credentials.
  EXPECT_EQ(h.standin.wait("socket", 1)->at("registered"), true);
  auto report = h.app->reports.wait([](const J&) { return true; });
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["account"], kAccount);
  EXPECT_TRUE(h.push_where([](J j) { return j["type"] == "state" && j["state"] == "open"; }));

  // The store is sealed: neither the account nor the library's key material can be read from it.
  const std::string vault = read_file(h.folder() / "vault.bin");
  EXPECT_EQ(vault.substr(0, 4), "KWV1");
  EXPECT_EQ(vault.find(kAccount), std::string::npos);
  EXPECT_EQ(vault.find("stand-in"), std::string::npos);

  // A send, a failed send and a number without an account.
  h.standin.tell({{"do", "fail"}, {"number", "4930123456789"}});
  h.standin.tell({{"do", "absent"}, {"number", "4940123456789"}});
  auto sent = h.request("send", {{"to", "+4920123456789"}, {"text", "Your order is ready"}, {"ref", "r1"}});
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["result"]["ok"], true) << sent->dump();
  auto msg = h.push("message");
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["ref"], "r1");
  EXPECT_EQ((*msg)["to"], "4920123456789");
  EXPECT_EQ((*msg)["ok"], true);
  auto wire = h.standin.wait("send");
  EXPECT_EQ((*wire)["jid"], "4920123456789@s.whatsapp.net");
  EXPECT_EQ((*wire)["content"], (J{{"text", "Your order is ready"}}));

  auto failed = h.request("send", {{"to", "4930123456789"}, {"text", "Second"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["result"]["ok"], false);
  EXPECT_EQ((*failed)["result"]["error"], "stand-in refused the message");
  auto none = h.request("send", {{"to", "4940123456789"}, {"text", "Third"}});
  EXPECT_EQ((*none)["result"], (J{{"ok", false}, {"error", "not on WhatsApp"}}));

  // A file goes out as a document with its name; an image as an image.
  auto doc =
      h.request("send", {{"to", "4920123456789"},
                         {"text", "Invoice attached"},
                         {"file", {{"name", "invoice.pdf"}, {"mime", "application/pdf"}, {"base64", "JVBERi0x"}}}});
  EXPECT_EQ((*doc)["result"]["ok"], true);
  wire = h.standin.wait("send", 2);
  EXPECT_EQ((*wire)["content"], (J{{"document", {{"bytes", 6}}},
                                   {"mimetype", "application/pdf"},
                                   {"fileName", "invoice.pdf"},
                                   {"caption", "Invoice attached"}}));

  // Numbers that are not plain international ones are refused before anything goes out.
  const std::size_t sends = h.standin.count("send");
  for (const char* bad : {"015112345678", "+49 151 1234", "49151abc5678", "1234567", "4915112345678901234"}) {
    auto r = h.request("send", {{"to", bad}, {"text", "x"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], false) << bad;
    EXPECT_EQ((*r)["error"], "invalid number") << bad;
  }
  auto check = h.request("check", {{"numbers", {"4920123456789", "4940123456789", "0151"}}});
  EXPECT_EQ((*check)["result"], (J::array({{{"number", "4920123456789"}, {"valid", true}, {"exists", true}},
                                           {{"number", "4940123456789"}, {"valid", true}, {"exists", false}},
                                           {{"number", "0151"}, {"valid", false}, {"exists", false}}})));
  EXPECT_EQ(h.standin.count("send"), sends);

  // Nothing the agent logged holds the key, a number or a text.
  stop_wa_host_on_exit(*h.host);
  const std::string log = log_since(mark);
  EXPECT_NE(log.find("connected"), std::string::npos) << log;
  const std::string key = read_file(h.folder() / "key.bin");
  for (const std::string& secret : {kAccount, std::string("4920123456789"), std::string("4930123456789"),
                                    std::string("Your order is ready"), std::string("Invoice attached")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  auto init = J::parse(wa_host_init_line(h.folder(), key, "1.0.7"));
  EXPECT_EQ(log.find(std::string(init["key"])), std::string::npos);
}

TEST(WaRealHost, PairingCodeLogin) {
  RealHost h;
  ASSERT_TRUE(wa_start(h.host, h.app));
  h.standin.connect();
  EXPECT_EQ((*h.request("login", {{"mode", "code"}, {"phone", "0151 2345678"}}))["error"], "invalid number");
  ASSERT_EQ((*h.request("login", {{"mode", "code"}, {"phone", "+4915112345678"}}))["ok"], true);
  EXPECT_EQ(h.standin.wait("pairing")->at("phone"), kAccount);
  auto code = h.push("pairing_code");
  ASSERT_TRUE(code);
  EXPECT_EQ((*code)["code"], "STND-1NCD");
  // No QR code is offered while a pairing code is asked for.
  EXPECT_EQ(h.app->pushes.count([](J j) { return j["type"] == "qr"; }), 0u);
  h.standin.tell({{"do", "scan"}, {"id", kAccountJid}, {"name", "Front desk"}});
  auto login = h.push("login");
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["account"]["number"], kAccount);
}

TEST(WaRealHost, BulkJobPacesOnTheInjectedClockAndReportsEachMessage) {
  RealHost h;
  h.log_in();
  h.standin.tell({{"do", "fail"}, {"number", "4930000000002"}});
  J items = J::array({{{"to", "4930000000001"}, {"text", "Hello Ana"}, {"ref", "a"}},
                      {{"to", "4930000000002"}, {"text", "Hello Ben"}, {"ref", "b"}},
                      {{"to", "4930000000003"}, {"text", "Hello Cy"}, {"ref", "c"}}});
  auto started = h.request("job.start", {{"jobId", "j1"}, {"items", items}, {"pauseMs", 7000}});
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["result"], (J{{"jobId", "j1"}, {"total", 3}}));

  // The first message goes out at once; then the job waits for the chosen pause on the host's clock.
  auto first = h.standin.wait("send");
  EXPECT_EQ((*first)["content"]["text"], "Hello Ana");
  auto sleep = h.standin.wait("sleep");
  ASSERT_TRUE(sleep);
  EXPECT_EQ((*sleep)["ms"], 7000);
  // Short of the pause nothing moves: the status seen after the clock moved 6999 ms still has one sent.
  h.standin.tell({{"do", "advance"}, {"ms", 6999}});
  auto mid = h.request("status");
  EXPECT_EQ((*mid)["result"]["job"]["sent"], J::array({0}));
  EXPECT_EQ(h.standin.count("send"), 1u);

  h.standin.tell({{"do", "advance"}, {"ms", 1}});
  ASSERT_TRUE(h.standin.wait("send", 1));
  ASSERT_TRUE(h.standin.wait("sleep", 1));
  h.standin.tell({{"do", "advance"}, {"ms", 7000}});
  auto done = h.push_where([](J j) { return j["type"] == "job" && j["state"] == "done"; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["sent"], J::array({0, 2}));
  EXPECT_EQ((*done)["failed"], J::array({1}));
  EXPECT_EQ((*done)["notSent"], J::array());
  EXPECT_EQ((*done)["results"][1]["error"], "stand-in refused the message");
  // One result per recipient, in order, with the job's references.
  std::vector<std::string> refs;
  for (const auto& m : h.app->pushes.all())
    if (m["type"] == "message" && m.contains("jobId")) refs.push_back(m["ref"]);
  EXPECT_EQ(refs, (std::vector<std::string>{"a", "b", "c"}));
  // Progress went up one message at a time.
  std::vector<int> progress;
  for (const auto& m : h.app->pushes.all())
    if (m["type"] == "job" && (progress.empty() || progress.back() != m["done"])) progress.push_back(m["done"]);
  EXPECT_EQ(progress, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(fs::exists(h.folder() / "job.bin")) << "a finished job leaves no journal";
}

TEST(WaRealHost, BulkJobIsCheckedWholeAndStops) {
  RealHost h;
  h.log_in();
  // A bad number or an empty text anywhere refuses the job before anything is sent; so does a pause under 1 s.
  struct Case {
    J items;
    int pause;
    const char* error;
  } cases[] = {
      {J::array({{{"to", "4930000000001"}, {"text", "ok"}}, {{"to", "0301234567"}, {"text", "ok"}}}), 2000,
       "invalid number in item 2"},
      {J::array({{{"to", "4930000000001"}, {"text", " "}}}), 2000, "invalid text in item 1"},
      {J::array({{{"to", "4930000000001"}, {"text", "ok"}}}), 999, "invalid pause"},
      {J::array(), 2000, "invalid job"},
  };
  for (const auto& c : cases) {
    auto r = h.request("job.start", {{"items", c.items}, {"pauseMs", c.pause}});
    EXPECT_EQ((*r)["error"], c.error) << c.items.dump();
  }
  EXPECT_EQ(h.standin.count("send"), 0u);

  J items = J::array({{{"to", "4930000000001"}, {"text", "one"}},
                      {{"to", "4930000000002"}, {"text", "two"}},
                      {{"to", "4930000000003"}, {"text", "three"}}});
  ASSERT_TRUE(h.request("job.start", {{"jobId", "j2"}, {"items", items}, {"pauseMs", 60000}}));
  ASSERT_TRUE(h.standin.wait("sleep"));
  auto again = h.request("job.start", {{"items", items}, {"pauseMs", 60000}});
  EXPECT_EQ((*again)["error"], "A send job is already running");
  // Stopping ends the pause at once, without the clock.
  ASSERT_EQ((*h.request("job.stop", {{"jobId", "j2"}}))["ok"], true);
  auto stopped = h.push_where([](J j) { return j["type"] == "job" && j["state"] == "stopped"; });
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["reason"], "user");
  EXPECT_EQ((*stopped)["sent"], J::array({0}));
  EXPECT_EQ((*stopped)["notSent"], J::array({1, 2}));
  EXPECT_EQ(h.standin.count("send"), 1u);
}

TEST(WaRealHost, LogoutForgetsTheLoginAndReportsNoAccount) {
  RealHost h;
  h.log_in();
  ASSERT_TRUE(h.app->reports.wait([](const J&) { return true; }));
  ASSERT_TRUE(fs::exists(h.folder() / "vault.bin"));
  auto r = h.request("logout");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_TRUE(h.standin.wait("logout"));
  auto report = h.app->reports.wait([](const J&) { return true; }, 1);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["account"], nullptr);
  EXPECT_FALSE(fs::exists(h.folder() / "vault.bin"));
  auto status = h.request("status");
  EXPECT_EQ((*status)["result"]["state"], "logged_out");
  EXPECT_EQ((*status)["result"]["account"], nullptr);
  auto send = h.request("send", {{"to", "4920123456789"}, {"text", "x"}});
  EXPECT_EQ((*send)["error"], "Not logged in to WhatsApp");
}

TEST(WaRealHost, VaultKeepsTheLoginAcrossStartsAndRefusesAnotherKey) {
  RealHost h;
  h.log_in();
  // A new host reads the store and connects with it: no QR code, the account known again.
  h.restart_by_end_of_input();
  EXPECT_EQ(h.standin.wait("socket")->at("registered"), true);
  ASSERT_TRUE(h.push("login", 1));
  EXPECT_EQ(h.app->pushes.count([](J j) { return j["type"] == "qr"; }), 1u);
  auto status = h.request("status");
  EXPECT_EQ((*status)["result"]["vault"], "ok");
  EXPECT_EQ((*status)["result"]["account"]["number"], kAccount);

  // Another key: the store is refused, nothing of it is used, and it stays as it was.
  const std::string sealed = read_file(h.folder() / "vault.bin");
  write_file(h.folder() / "key.bin", std::string(32, '\x5a'));
  h.restart_by_end_of_input();
  auto refused = h.push_where([](J j) { return j["type"] == "error" && j["code"] == "vault_unreadable"; });
  ASSERT_TRUE(refused);
  status = h.request("status");
  EXPECT_EQ((*status)["result"]["vault"], "unreadable");
  EXPECT_EQ((*status)["result"]["state"], "logged_out");
  EXPECT_EQ(h.standin.count("socket"), 0u);
  EXPECT_EQ(read_file(h.folder() / "vault.bin"), sealed);
  // A store cut short is refused the same way.
  write_file(h.folder() / "key.bin", std::string(32, '\x5b'));
  write_file(h.folder() / "vault.bin", sealed.substr(0, sealed.size() - 1));
  h.restart_by_end_of_input();
  EXPECT_TRUE(h.push_where([](J j) { return j["type"] == "error" && j["code"] == "vault_unreadable"; }, 1));
}

TEST(WaRealHost, EndsOnShutdownAndAtTheEndOfInput) {
  const auto mark = log_mark();
  {
    RealHost h;
    h.log_in();
    const pid_t pid = h.pid();
    // The end of input: the host closes its connection and ends by itself, so the supervisor reports it.
    h.restart_by_end_of_input();
    EXPECT_NE(h.pid(), pid);
    ASSERT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, kWait));
    // The shutdown line: the host says it ends on it (a killed host would not).
    const pid_t second = h.pid();
    ASSERT_TRUE(h.push("login", 1));
    stop_wa_host_on_exit(*h.host);
    EXPECT_EQ(::kill(second, 0), -1);
  }
  auto logged = [&](const std::string& line) {
    return wait_until([&] { return log_since(mark).find(line) != std::string::npos; }, kWait);
  };
  EXPECT_TRUE(logged("host ending: end of input")) << log_since(mark);
  EXPECT_TRUE(logged("host ending: shutdown")) << log_since(mark);
}

TEST(WaRealHost, LinesEndOnlyAtLineFeed) {
  RealHost h;
  ASSERT_TRUE(wa_start(h.host, h.app));
  const pid_t pid = h.pid();
  // Read at a lone "\r", this would be a status request and a shutdown; as one line it is no JSON.
  ASSERT_TRUE(wa_send(h.host, h.app, "{\"id\":41,\"method\":\"status\"}\r{\"method\":\"shutdown\"}"));
  auto bad = h.push_where([](J j) { return j["type"] == "error" && j["code"] == "bad_request"; });
  ASSERT_TRUE(bad);
  // A "\r" at the end is white space to JSON: the request is read.
  ASSERT_TRUE(wa_send(h.host, h.app, "{\"id\":42,\"method\":\"status\"}\r"));
  EXPECT_TRUE(h.push_where([](J j) { return j["type"] == "reply" && j["id"] == 42; }));
  EXPECT_EQ(h.app->pushes.count([](J j) { return j["type"] == "reply" && j["id"] == 41; }), 0u);
  EXPECT_EQ(h.pid(), pid);
  EXPECT_EQ(h.app->exits, 0);
  auto unknown = h.request("kiv");
  EXPECT_EQ((*unknown)["error"], "unknown method");
}

TEST(WaRealHost, JobAcrossARestartIsReportedStoppedAndNeverResent) {
  RealHost h;
  h.log_in();
  // The second message never gets its answer, as when the host ends in the middle of a send.
  h.standin.tell({{"do", "hang"}, {"number", "4930000000002"}});
  J items = J::array({{{"to", "4930000000001"}, {"text", "one"}},
                      {{"to", "4930000000002"}, {"text", "two"}},
                      {{"to", "4930000000003"}, {"text", "three"}},
                      {{"to", "4930000000004"}, {"text", "four"}}});
  ASSERT_TRUE(h.request("job.start", {{"jobId", "j3"}, {"items", items}, {"pauseMs", 5000}}));
  ASSERT_TRUE(h.standin.wait("sleep"));
  h.standin.tell({{"do", "advance"}, {"ms", 5000}});
  ASSERT_TRUE(h.standin.wait("send", 1));
  EXPECT_TRUE(fs::exists(h.folder() / "job.bin"));

  // The host ends hard; the supervisor starts a new one.
  const auto gen = h.generation();
  ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return h.app->exits == 1 && h.generation() > gen; }, kWait));
  h.standin.connect();
  auto report = h.push_where([](J j) { return j["type"] == "job" && j["reason"] == "host_ended"; });
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["jobId"], "j3");
  EXPECT_EQ((*report)["state"], "stopped");
  EXPECT_EQ((*report)["sent"], J::array({0}));
  EXPECT_EQ((*report)["unknown"], J::array({1}));
  EXPECT_EQ((*report)["notSent"], J::array({2, 3}));
  EXPECT_EQ((*report)["results"][2]["to"], "4930000000003");
  // The new host logs in from the store and sends nothing of the old job.
  ASSERT_TRUE(h.push("login", 1));
  auto status = h.request("status");
  EXPECT_EQ((*status)["result"]["job"]["state"], "stopped");
  EXPECT_EQ((*status)["result"]["job"]["notSent"], J::array({2, 3}));
  h.standin.tell({{"do", "advance"}, {"ms", 600000}});
  EXPECT_TRUE(h.request("status"));
  EXPECT_EQ(h.standin.count("send"), 0u);
  // Dismissing the report removes the journal.
  ASSERT_EQ((*h.request("job.dismiss"))["ok"], true);
  EXPECT_FALSE(fs::exists(h.folder() / "job.bin"));
  EXPECT_EQ((*h.request("status"))["result"]["job"], nullptr);
}

}  // namespace
}  // namespace kiv::test
