// Headless Chromium as the technician's browser, looking at the pictures of a host session on a real Xvfb: the
// colours it decodes, how soon a change after a still period and a monitor switch reach it, and how soon the
// host notices the browser closing its peer.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/http_client.hpp"
#include "host_session/host_session.hpp"
#include "support/block_on.hpp"
#include "peers/browser_peer.hpp"
#include "support/test_support.hpp"
#include "test_session.hpp"
#include "test_viewer.hpp"

using namespace kiv;
using namespace kiv::host_session;
using namespace std::chrono_literals;
using J = nlohmann::json;

namespace {

struct Browser : test::BrowserPeer {
  Browser() : BrowserPeer("browser-viewer.mjs") {}
};

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A host session on the display and Chromium connected to it, with its picture decoded.
struct Viewing {
  const std::string id = "browser-media";
  const std::string token = "tok:media";
  runtime::UnboundedReceiver<std::string> signaling;
  runtime::UnboundedReceiver<std::string> peer_closed;
  std::shared_ptr<HostSession> host;
  Browser browser;
  J state;

  void start(std::vector<capture::MonitorInfo> monitors) {
    auto [stx, srx] = runtime::unbounded_channel<std::string>();
    auto [ptx, prx] = runtime::unbounded_channel<std::string>();
    signaling = std::move(srx);
    peer_closed = std::move(prx);
    HostSessionRequest req;
    req.session_id = id;
    req.session_token = token;
    req.signaling = stx;
    req.peer_closed = ptx;
    req.clipboard_approved = req.file_transfer_approved = req.remote_control = true;
    req.setup.desktop = test::x11_desktop(monitors);
    auto started = test::block_on(HostSession::start(std::move(req)));
    ASSERT_TRUE(started.ok()) << started.error().text();
    host = *started;
    ASSERT_TRUE(browser.start()) << browser.log();
    std::string offer;
    J candidates = J::array();
    test::wait_until(
        [&] {
          while (auto frame = signaling.try_recv()) {
            auto ev = test::parse_event_frame(*frame);
            if (!ev) continue;
            if (ev->name == "webrtc:offer") offer = ev->data["sdp"]["sdp"];
            if (ev->name == "webrtc:ice_candidate") candidates.push_back(ev->data["candidate"]);
          }
          return !offer.empty() && candidates.size() >= 2;
        },
        10s);
    ASSERT_FALSE(offer.empty());
    auto answer =
        browser.call("/offer", J{{"sessionId", id}, {"token", token}, {"sdp", offer}, {"candidates", candidates}});
    ASSERT_TRUE(test::block_on(host->apply_answer({"answer", answer["sdp"].get<std::string>()})).ok());
    ASSERT_TRUE(test::wait_until(
        [&] {
          state = browser.call("/state");
          return state["framesDecoded"].get<int>() >= 1 && !state["pixel"].is_null();
        },
        30s))
        << state.dump() << browser.log();
  }
  ~Viewing() {
    if (host) test::block_on(host->close());
  }
};

bool skip_without_browser() {
  return !std::filesystem::exists("/usr/bin/chromium") ||
         !std::filesystem::exists(test::source_dir() / "tests" / "peers" / "node_modules" / "playwright-core");
}

int xsetroot(const std::string& display, const std::string& colour) {
  return test::run_process({"xsetroot", "-solid", colour}, {{"DISPLAY", display}}).exit_code;
}

}  // namespace

// The picture is decoded with the colours drawn, and changes after a still period show as soon as they come:
// the stream's stamps follow the clock, they do not run ahead by the still time.
TEST(BrowserMedia, ColoursAreExactAndChangesAfterAStillPeriodArrivePromptly) {
  if (!test::in_netns())
    return test::run_in_netns("BrowserMedia.ColoursAreExactAndChangesAfterAStillPeriodArrivePromptly");
  if (skip_without_browser()) GTEST_SKIP() << "no chromium or playwright-core";
  test::setup_test_logging();
  // Without -noreset the server resets, and forgets the root colour, when xsetroot leaves as its last client.
  test::Xvfb x("640x480x24", {"-noreset"});
  setenv("DISPLAY", x.display().c_str(), 1);
  ASSERT_EQ(xsetroot(x.display(), "#f08214"), 0);  // orange 240,130,20

  Viewing v;
  v.start({test::screen_monitor(640, 480)});
  if (HasFatalFailure()) return;
  // Away from the pointer, which starts in the middle of the screen and is drawn into the picture.
  v.browser.call("/watch",
                 J{{"x", 100},
                   {"y", 100},
                   {"colours", J::array({J::array({240, 130, 20}), J::array({20, 60, 200}), J::array({200, 200, 40})})},
                   {"tolerance", 4}});
  auto shown = [&](int colour) {
    return test::wait_until(
        [&] {
          v.state = v.browser.call("/state");
          return !v.state["seen"][colour].is_null();
        },
        20s);
  };
  ASSERT_TRUE(shown(0)) << "orange never arrived within 4 levels: " << v.state["pixel"].dump();

  // Still for 4 s, then a change, and another 300 ms after the first is shown: both arrive well within the still
  // time. The second waits for the first, so it cannot paint over a first picture the page has not shown yet.
  std::this_thread::sleep_for(4s);
  const auto blue_at = wall_ms();
  ASSERT_EQ(xsetroot(x.display(), "#143cc8"), 0);
  ASSERT_TRUE(shown(1)) << v.state.dump();
  std::this_thread::sleep_for(300ms);
  const auto yellow_at = wall_ms();
  ASSERT_EQ(xsetroot(x.display(), "#c8c828"), 0);
  ASSERT_TRUE(shown(2)) << v.state.dump();
  const auto blue_ms = v.state["seen"][1].get<std::int64_t>() - blue_at;
  const auto yellow_ms = v.state["seen"][2].get<std::int64_t>() - yellow_at;
  RecordProperty("change_after_still_ms", std::to_string(blue_ms));
  RecordProperty("second_change_ms", std::to_string(yellow_ms));
  EXPECT_LT(blue_ms, 2000) << "first change after a 4 s still period";
  EXPECT_LT(yellow_ms, 2000) << "second change after a 4 s still period";
}

// A monitor switch after a still period shows the other monitor well within the still time.
TEST(BrowserMedia, MonitorSwitchAfterAStillPeriodArrivesPromptly) {
  if (!test::in_netns()) return test::run_in_netns("BrowserMedia.MonitorSwitchAfterAStillPeriodArrivesPromptly");
  if (skip_without_browser()) GTEST_SKIP() << "no chromium or playwright-core";
  test::setup_test_logging();
  test::Xvfb x("960x480x24", {"-noreset"});
  setenv("DISPLAY", x.display().c_str(), 1);
  auto sh = [&](const std::string& cmd) {
    return test::run_process({"sh", "-c", cmd}, {{"DISPLAY", x.display()}}).exit_code;
  };
  ASSERT_EQ(sh("xrandr --setmonitor '*LEFT' 640/170x480/127+0+0 none"), 0);
  ASSERT_EQ(sh("xrandr --setmonitor RIGHT 320/85x240/64+640+0 none"), 0);
  ASSERT_EQ(xsetroot(x.display(), "#f08214"), 0);

  // The list the host gives: LEFT (primary), screen, RIGHT.
  Viewing v;
  v.start({test::screen_monitor(640, 480)});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test::wait_until(
      [&] {
        v.state = v.browser.call("/state");
        return v.state["width"].get<int>() == 640;
      },
      20s))
      << v.state.dump();

  std::this_thread::sleep_for(4s);
  const auto switched = std::chrono::steady_clock::now();
  v.browser.call("/send", J{{"label", "kiv-control"}, {"text", R"({"type":"select_monitor","monitorIndex":2})"}});
  ASSERT_TRUE(test::wait_until(
      [&] {
        v.state = v.browser.call("/state");
        return v.state["width"].get<int>() == 320;
      },
      20s))
      << v.state.dump();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - switched).count();
  RecordProperty("monitor_switch_ms", std::to_string(ms));
  EXPECT_LT(ms, 2500) << "monitor switch after a 4 s still period";
}

// The browser's pc.close() ends the session at once (the DTLS close alert and the SCTP end), long before the
// RTCP-silence rule would.
TEST(BrowserMedia, BrowserClosingItsPeerEndsTheSessionAtOnce) {
  if (!test::in_netns()) return test::run_in_netns("BrowserMedia.BrowserClosingItsPeerEndsTheSessionAtOnce");
  if (skip_without_browser()) GTEST_SKIP() << "no chromium or playwright-core";
  test::setup_test_logging();
  test::Xvfb x("320x240x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  Viewing v;
  v.start({test::screen_monitor(320, 240)});
  if (HasFatalFailure()) return;
  // The session runs: nothing reports it gone.
  EXPECT_FALSE(v.peer_closed.try_recv());
  const auto closed = std::chrono::steady_clock::now();
  v.browser.call("/close", J::object());
  std::optional<std::string> gone;
  ASSERT_TRUE(test::wait_until([&] { return (gone = v.peer_closed.try_recv()).has_value(); }, 30s));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed).count();
  EXPECT_EQ(*gone, v.id);
  RecordProperty("close_noticed_ms", std::to_string(ms));
  std::printf("browser close noticed after %lld ms\n", static_cast<long long>(ms));
  // Well before the RTCP-silence limit, which is what noticed it before.
  EXPECT_LT(ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(HostSessionTimings{}.rtcp_silence_limit).count() / 2);
}
