// Headless Chromium as the technician's browser on a host session, inside a network namespace: it answers the
// offer, receives the four channels, opens and seals the envelopes with Web Crypto (its own HKDF, AES-CTR with
// a 64-bit counter and HMAC) and decodes the desktop of a real Xvfb.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "backend/http_client.hpp"
#include "support/block_on.hpp"
#include "peers/browser_peer.hpp"
#include "support/test_support.hpp"
#include "test_session.hpp"
#include "test_viewer.hpp"
#include "host_session/control_channel.hpp"
#include "host_session/host_session.hpp"

using namespace kiv;
using namespace kiv::host_session;
using namespace std::chrono_literals;
using J = nlohmann::json;

namespace {

// Carries one host session from offer to close with Chromium as the other peer. The host's offer
// and candidates are read from its signaling queue and handed to the page through the peer's
// HTTP-like calls, and the page's answer goes back to the host. After that the test acts through
// "/send" and learns everything about the page by polling "/state" into one shared JSON value,
// which the later checks read. The order matters: messages are sent only once the four channels
// and the first host message have shown up.
struct Browser : test::BrowserPeer {
  Browser() : BrowserPeer("browser-viewer.mjs") {}
};

TEST(BrowserViewer, ChromiumOpensTheChannelsSpeaksTheEnvelopeAndDecodesTheDesktop) {
  // The string repeats this test's suite and name, so a rename has to change both places.
  if (!test::in_netns())
    return test::run_in_netns("BrowserViewer.ChromiumOpensTheChannelsSpeaksTheEnvelopeAndDecodesTheDesktop");
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  if (!std::filesystem::exists(test::source_dir() / "tests" / "peers" / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed in tests/peers";
  test::setup_test_logging();
  test::Xvfb x("640x480x24");
  setenv("DISPLAY", x.display().c_str(), 1);

  const std::string id = "browser-1";
  // The two escapes are the UTF-8 bytes of an accented letter, and the dash after them ends the
  // second escape. The token travels to the page as JSON, so it has to stay valid UTF-8.
  const std::string token = "tok:/\xc3\xa9-42";
  auto [stx, srx] = runtime::unbounded_channel<std::string>();
  auto [ptx, prx] = runtime::unbounded_channel<std::string>();
  capture::MonitorInfo m;
  m.id = "screen";
  // Same size as the Xvfb screen above; the decoded width is compared with this 640 at the end.
  m.width = 640;
  m.height = 480;
  HostSessionRequest req;
  req.session_id = id;
  req.session_token = token;
  req.signaling = stx;
  req.peer_closed = ptx;
  req.clipboard_approved = req.file_transfer_approved = req.remote_control = true;
  req.setup.desktop = test::x11_desktop({m});
  auto started = test::block_on(HostSession::start(std::move(req)));
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto host = *started;

  Browser browser;
  ASSERT_TRUE(browser.start()) << browser.log();

  std::string offer;
  J candidates = J::array();
  // The result is not checked: with an offer but fewer than two candidates, the wait lasts the
  // full 5 s and the test goes on with what came. Events queue up while the browser starts, so
  // none is missed by reading them only now.
  test::wait_until(
      [&] {
        while (auto frame = srx.try_recv()) {
          auto ev = test::parse_event_frame(*frame);
          if (!ev) continue;
          if (ev->name == "webrtc:offer") offer = ev->data["sdp"]["sdp"];
          if (ev->name == "webrtc:ice_candidate") candidates.push_back(ev->data["candidate"]);
        }
        return !offer.empty() && candidates.size() >= 2;
      },
      5s);
  ASSERT_FALSE(offer.empty());
  auto answer =
      browser.call("/offer", J{{"sessionId", id}, {"token", token}, {"sdp", offer}, {"candidates", candidates}});
  // The SDP is all the host gets from the browser; no candidate is passed on separately.
  ASSERT_TRUE(test::block_on(host->apply_answer({"answer", answer["sdp"].get<std::string>()})).ok());

  J state;
  // Searches the last fetched state, so refresh `state` before calling it. A label without
  // messages yields a null value, which iterates as empty and gives false.
  auto has = [&](const char* label, const char* needle) {
    for (const auto& m : state["messages"][label])
      if (m.get<std::string>().find(needle) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(test::wait_until(
      [&] {
        state = browser.call("/state");
        return state["labels"].size() == 4 && has("kiv-control", "monitors_list");
      },
      20s))
      << state.dump() << browser.log();
  auto labels = state["labels"].get<std::vector<std::string>>();
  // The order in which the labels are listed is not part of the check.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"kiv-clipboard", "kiv-control", "kiv-file", "kiv-input"}));

  // Sealed by the browser, opened by the host; the host's pong sealed by the host, opened by the browser.
  browser.call("/send", J{{"label", "kiv-control"}, {"text", R"({"type":"ping","timestamp":99})"}});
  EXPECT_TRUE(test::wait_until(
      [&] {
        state = browser.call("/state");
        // The 99 ties the pong to this ping. The match is on raw text, so it also depends on the
        // host's key order and spacing.
        return has("kiv-control", R"("type":"pong","timestamp":99)");
      },
      10s))
      << state.dump();
  browser.call("/send", J{{"label", "kiv-control"}, {"text", R"({"type":"call_offer","from":"browser"})"}});
  std::vector<std::string> got;
  EXPECT_TRUE(test::wait_until(
      [&] {
        // Taken signals are gathered across polls, so the comparison below also catches an extra
        // one that arrives in the same batch.
        for (auto& t : host->take_call_signals()) got.push_back(t);
        return !got.empty();
      },
      10s));
  EXPECT_EQ(got, std::vector<std::string>{R"({"type":"call_offer","from":"browser"})"});
  ASSERT_TRUE(host->send_call_signal(R"({"type":"call_answer","to":"browser"})").ok());
  EXPECT_TRUE(test::wait_until(
      [&] {
        state = browser.call("/state");
        return has("kiv-control", "call_answer");
      },
      10s));

  // The desktop is decoded by the browser.
  EXPECT_TRUE(test::wait_until(
      [&] {
        state = browser.call("/state");
        // Both are needed: a decoded frame proves the video flows, the width that it is the whole
        // 640-pixel screen.
        return state["framesDecoded"].get<int>() >= 1 && state["width"].get<int>() == 640;
      },
      20s))
      << state.dump();
  // Decoding can only begin at a key frame.
  EXPECT_GE(state["keyFrames"].get<int>(), 1);
  // The browser sees the track and stream ids the host gave them.
  EXPECT_EQ(state["trackId"], "kiv-desktop") << state.dump();
  EXPECT_EQ(state["streamIds"], J::array({"kiv-stream"})) << state.dump();

  test::block_on(host->close());
}

}  // namespace
