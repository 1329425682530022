// The speed test against a loopback HTTPS stand-in with a throttle and chosen headers (a test CA made here).
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <mutex>

#include "agent/commands/dispatcher.hpp"
#include "peers/tool_services.hpp"
#include "speedtest/speedtest.hpp"
#include "support/block_on.hpp"
#include "support/command_deps.hpp"

namespace kiv::speedtest {
namespace {

using test::block_on;

// The progress events of one test, as the page would receive them.
struct Events {
  std::mutex mutex;
  std::vector<SpeedTestProgress> list;
  std::function<void(const SpeedTestProgress&)> hook;  // called with each event, outside the lock
  ProgressSink sink() {
    return [this](const SpeedTestProgress& p) {
      {
        std::lock_guard lk(mutex);
        list.push_back(p);
      }
      if (hook) hook(p);
    };
  }
  std::vector<SpeedTestProgress> copy() {
    std::lock_guard lk(mutex);
    return list;
  }
};

class SpeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    pki_ = new test::TestPki(test::make_test_pki(dir_->path(), "speed", "127.0.0.1"));
    services_ = new test::ToolServices(pki_->server);
  }
  static void TearDownTestSuite() {
    delete services_;
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    env_.set("SSL_CERT_FILE", pki_->ca_cert.string());
    services_->config({{"speed",
                        {{"status", 200},
                         {"headers", nlohmann::json::array()},
                         {"pingDelayMs", 0},
                         {"downBytesPerSec", 0},
                         {"downMode", "ok"},
                         {"upBytesPerSec", 0},
                         {"upMode", "ok"}}}});
    services_->reset();
  }
  // Short phases; the rest as in production.
  SpeedTestSettings settings(double down_s = 1.0, double up_s = 1.0) {
    auto s = default_settings();
    s.base_url = services_->base_url();
    s.download_s = down_s;
    s.upload_s = up_s;
    return s;
  }

  static test::TempDir* dir_;
  static test::TestPki* pki_;
  static test::ToolServices* services_;
  test::ScopedEnv env_;
};
test::TempDir* SpeedTest::dir_ = nullptr;
test::TestPki* SpeedTest::pki_ = nullptr;
test::ToolServices* SpeedTest::services_ = nullptr;

// A whole test with the warm-up excluded: results near the throttle, the events in order.
TEST_F(SpeedTest, MeasuresTheThrottleAndReportsInOrder) {
  // Per connection: 250,000 B/s down (6 x 2 Mbit/s = 12 Mbit/s), each 1 MB upload takes 0.25 s (6 x 32 Mbit/s).
  services_->config({{"speed",
                      {{"downBytesPerSec", 250'000},
                       {"upBytesPerSec", 4'000'000},
                       {"headers",
                        {{"cf-meta-ip", "203.0.113.7"},
                         {"cf-meta-city", "Amsterdam"},
                         {"cf-meta-country", "NL"},
                         {"cf-meta-asn", "64500"},
                         {"cf-ray", "0123456789abcdef-AMS"}}}}}});
  auto state = std::make_shared<SpeedTestState>();
  speedtest_cancel(*state);  // a cancel given before the run has no effect on it
  Events ev;
  auto r = block_on(speedtest_run(state, settings(3.0, 3.0), ev.sink()));
  ASSERT_TRUE(r) << r.error().text();
  std::cout << "measured " << json::dump(to_json(*r)) << "\n";
  EXPECT_FALSE(state->running.load());
  EXPECT_GT(r->download_mbps, 12.0 * 0.5);
  EXPECT_LT(r->download_mbps, 12.0 * 1.15);
  EXPECT_GT(r->upload_mbps, 192.0 * 0.4);
  EXPECT_LT(r->upload_mbps, 192.0 * 1.15);
  EXPECT_GE(r->ping_ms, 0.0);
  EXPECT_LE(r->ping_ms, 1000.0);
  EXPECT_GE(r->jitter_ms, 0.0);
  EXPECT_EQ(r->server.ip, "203.0.113.7");
  EXPECT_EQ(r->server.city, "Amsterdam");
  EXPECT_EQ(r->server.country, "NL");
  EXPECT_EQ(r->server.colo, "AMS");
  EXPECT_EQ(r->server.asn, "64500");

  auto list = ev.copy();
  ASSERT_GE(list.size(), 12u + 2u + 2u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(list[i].phase, "ping");
    EXPECT_EQ(list[i].fraction, (i + 1) / 12.0);
  }
  std::size_t i = 12;
  for (std::string phase : {"download", "upload"}) {
    double last = 0.0;
    std::size_t n = 0;
    while (i < list.size() && list[i].phase == phase) {
      EXPECT_GE(list[i].fraction, last) << phase << " " << i;
      EXPECT_LE(list[i].fraction, 1.0);
      last = list[i].fraction;
      ++i;
      ++n;
    }
    // About one per 200 ms tick, then the final one.
    EXPECT_GE(n, 6u) << phase;
    ASSERT_GT(i, 12u);
    EXPECT_EQ(list[i - 1].fraction, 1.0);
    EXPECT_EQ(list[i - 1].value, phase == "download" ? r->download_mbps : r->upload_mbps);
  }
  EXPECT_EQ(i, list.size());
  // The first event carries the first request's own time, later ones the smallest sample so far.
  EXPECT_GT(list[0].value, 0.0);
  for (int k = 2; k < 12; ++k) EXPECT_LE(list[k].value, list[k - 1].value) << k;
  EXPECT_EQ(list[11].value, r->ping_ms);
  // The payload's keys, in order.
  auto first = json::dump(to_json(list[0]));
  EXPECT_TRUE(first.starts_with("{\"phase\":\"ping\",\"fraction\":")) << first;
  auto st = services_->state();
  EXPECT_EQ(st["pings"], 12);
  EXPECT_EQ(st["userAgents"], nlohmann::json::array({"KivConnect-SpeedTest/1.0"}));
  // Every request carries the whole body.
  EXPECT_EQ(st["upBytes"].get<std::uint64_t>() % 1'000'000, 0u);
}

// A slow upload link shared by the six workers (a veth pair into a namespace of the test's own, shaped to 4 Mbit/s
// towards the stand-in): one 1,000,000-byte body takes about 12 s there, longer than the whole 8 s phase, and the
// result still reads the link's rate, counted as the bodies go out.
TEST_F(SpeedTest, SlowUploadLinkReadsItsRate) {
  if (::geteuid() != 0) GTEST_SKIP() << "shaping a link needs root";
  test::ThrottledLink link("4mbit");
  ASSERT_EQ(link.error(), "");
  test::TempDir dir;
  auto pki = test::make_test_pki(dir.path(), "slow", link.far_address());
  test::ToolServices far(pki.server, link.launcher(), link.far_address());
  env_.set("SSL_CERT_FILE", pki.ca_cert.string());
  auto s = settings(1.0, default_settings().upload_s);
  s.base_url = far.base_url();
  auto r = block_on(run_speed_test(s, nullptr, std::make_shared<std::atomic<bool>>(false)));
  ASSERT_TRUE(r) << r.error().text();
  std::cout << "upload over a 4 Mbit/s link: " << r->upload_mbps << " Mbit/s\n";
  // Counting bodies only when they complete would read nothing here, and counting what the socket buffers would
  // read above the link. The lower margin is wide: the connections' set-up and each request's first
  // `upload_hold` run on the phase's clock uncounted, and both take longer on a busy machine.
  EXPECT_GT(r->upload_mbps, 4.0 * 0.7);
  EXPECT_LT(r->upload_mbps, 4.0 * 1.1);
}

TEST_F(SpeedTest, HeaderRulesThroughTheClient) {
  struct Case {
    nlohmann::json headers;
    std::optional<std::string> city, colo;
  };
  std::vector<Case> cases = {
      {nlohmann::json::array(), std::nullopt, std::nullopt},
      {{{"cf-meta-city", ""}, {"cf-meta-colo", "AMS"}}, std::nullopt, "AMS"},
      {{{"cf-meta-city", "Z\xC3\xBCrich"}}, std::nullopt, std::nullopt},
      {{{"cf-meta-city", "New\tYork"}}, "New\tYork", std::nullopt},
      {{{"cf-ray", "0123456789abcdef-AMS"}}, std::nullopt, "AMS"},
      {{{"cf-ray", "01-23-FRA"}}, std::nullopt, "FRA"},
      {{{"cf-ray", "0123456789abcdef"}}, std::nullopt, std::nullopt},
      {{{"cf-ray", "0123456789abcdef-"}}, std::nullopt, std::nullopt},
      {{{"cf-meta-colo", ""}, {"cf-ray", "x-LHR"}}, std::nullopt, "LHR"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    services_->config({{"speed", {{"headers", cases[i].headers}}}});
    auto s = settings();
    s.ping_requests = 2;
    auto r = block_on(run_ping_phase(s, nullptr, std::make_shared<std::atomic<bool>>(false)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->server.city, cases[i].city) << i;
    EXPECT_EQ(r->server.colo, cases[i].colo) << i;
    EXPECT_FALSE(r->server.ip) << i;
  }
}

TEST_F(SpeedTest, OneTestAtATime) {
  auto state = std::make_shared<SpeedTestState>();
  Events ev;
  std::promise<void> started;
  std::once_flag once;
  ev.hook = [&](const SpeedTestProgress&) { std::call_once(once, [&] { started.set_value(); }); };
  auto first = std::async(std::launch::async, [&] { return block_on(speedtest_run(state, settings(), ev.sink())); });
  started.get_future().wait();
  auto second = block_on(speedtest_run(state, settings(), nullptr));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "A speed test is already running.");
  EXPECT_TRUE(state->running.load());
  auto r = first.get();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_FALSE(state->running.load());
}

TEST_F(SpeedTest, CancelInEachPhase) {
  services_->config({{"speed", {{"pingDelayMs", 100}, {"downBytesPerSec", 200'000}, {"upBytesPerSec", 2'000'000}}}});
  for (std::string phase : {"ping", "download", "upload"}) {
    services_->reset();
    auto state = std::make_shared<SpeedTestState>();
    Events ev;
    std::atomic<bool> done{false};
    ev.hook = [&](const SpeedTestProgress& p) {
      if (p.phase == phase && !done.exchange(true)) speedtest_cancel(*state);
    };
    auto r = block_on(speedtest_run(state, settings(3.0, 3.0), ev.sink()));
    ASSERT_FALSE(r) << phase;
    EXPECT_EQ(r.error().text(), "cancelled") << phase;
    EXPECT_FALSE(state->running.load());
    auto list = ev.copy();
    // Nothing of a later phase ran.
    bool later = false;
    for (const auto& e : list) {
      if (phase == "ping") later |= e.phase != "ping";
      if (phase == "download") later |= e.phase == "upload";
    }
    EXPECT_FALSE(later) << phase;
    if (phase == "ping") {
      // Seen before the second request.
      EXPECT_EQ(list.size(), 1u);
      EXPECT_EQ(services_->state()["pings"], 1);
    }
    if (phase == "download") {
      EXPECT_EQ(services_->state()["uploads"], 0);
    }
    // A new test can start right after; this one is cut short at once by its own cancel.
    Events ev2;
    ev2.hook = [&](const SpeedTestProgress&) { speedtest_cancel(*state); };
    auto again = block_on(speedtest_run(state, settings(), ev2.sink()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "cancelled");
  }
}

TEST_F(SpeedTest, UnreachableServer) {
  auto s = settings();
  s.base_url = "https://127.0.0.1:" + std::to_string(test::free_tcp_port());
  Events ev;
  auto r = block_on(run_speed_test(s, ev.sink(), std::make_shared<std::atomic<bool>>(false)));
  ASSERT_FALSE(r);
  const std::string prefix = "Can't reach the speed test server. Check your internet connection. (";
  EXPECT_TRUE(r.error().text().starts_with(prefix) && r.error().text().size() > prefix.size() + 1) << r.error().text();
  EXPECT_TRUE(ev.copy().empty());
}

TEST_F(SpeedTest, UntrustedCertificateIsUnreachable) {
  env_.unset("SSL_CERT_FILE");
  auto r = block_on(run_speed_test(settings(), nullptr, std::make_shared<std::atomic<bool>>(false)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Can't reach the speed test server.")) << r.error().text();
}

TEST_F(SpeedTest, NoDataInAPhase) {
  struct Case {
    nlohmann::json speed;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"downMode", "stall"}}, "The download test could not transfer any data."},
      {{{"downMode", "ok"}, {"upMode", "fail"}}, "The upload test could not transfer any data."},
  };
  for (const auto& c : cases) {
    services_->config({{"speed", c.speed}});
    auto r = block_on(run_speed_test(settings(), nullptr, std::make_shared<std::atomic<bool>>(false)));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(SpeedTest, ErrorStatusesStillCount) {
  services_->config({{"speed", {{"status", 503}, {"downBytesPerSec", 500'000}}}});
  auto r = block_on(run_speed_test(settings(), nullptr, std::make_shared<std::atomic<bool>>(false)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GT(r->download_mbps, 0.0);
  EXPECT_GT(r->upload_mbps, 0.0);
}

TEST(SpeedTestCommands, CancelAlwaysRepliesNullAndRunIsARow) {
  auto state = std::make_shared<SpeedTestState>();
  auto deps = kiv::test::command_deps();
  deps.speedtest = state;
  const agent::CommandTable table(deps);
  std::promise<shell::Response> p;
  auto f = p.get_future();
  shell::Invocation inv("speedtest_cancel", json::Json::object(),
                        shell::Reply("speedtest_cancel", [&p](shell::Response r) { p.set_value(std::move(r)); }));
  ASSERT_TRUE(table.dispatch(inv));
  // Answered inside the dispatcher.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body->text(), "null");
  EXPECT_TRUE(state->cancel_requested->load());
  auto* run = table.find("speedtest_run");
  ASSERT_NE(run, nullptr);
  EXPECT_NE(run->async, nullptr);
  // A run already claimed is refused by the command without touching the claim.
  state->running = true;
  std::promise<shell::Response> p2;
  auto f2 = p2.get_future();
  shell::Invocation inv2("speedtest_run", json::Json::object(),
                         shell::Reply("speedtest_run", [&p2](shell::Response r) { p2.set_value(std::move(r)); }));
  ASSERT_TRUE(table.dispatch(inv2));
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r2 = f2.get();
  EXPECT_FALSE(r2.ok);
  EXPECT_EQ(r2.error, "A speed test is already running.");
  EXPECT_TRUE(state->running.load());
  EXPECT_TRUE(state->cancel_requested->load());
}

}  // namespace
}  // namespace kiv::speedtest
