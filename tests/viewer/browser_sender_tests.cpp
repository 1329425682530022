// Headless Chromium as a foreign sending peer into our viewer, inside a network namespace: its offer (the H.264
// of a canvas and one data channel) answered by the viewer operations, texts both ways, the canvas decoded into
// frame packets that match what it draws, and a key-frame request that reaches it as a PLI.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../host_session/test_viewer.hpp"
#include "backend/http_client.hpp"
#include "support/block_on.hpp"
#include "peers/browser_peer.hpp"
#include "support/test_support.hpp"
#include "viewer/frame_packet.hpp"
#include "viewer/viewer.hpp"

using namespace kiv;
using namespace std::chrono_literals;
using J = nlohmann::json;

namespace {

struct Browser : test::BrowserPeer {
  Browser() : BrowserPeer("browser-sender.mjs") {}
};

struct Events {
  std::mutex m;
  std::vector<J> list;
  viewer::EventSink sink() {
    return [this](std::string t) {
      std::lock_guard lk(m);
      list.push_back(J::parse(t));
      return true;
    };
  }
  std::vector<J> all() {
    std::lock_guard lk(m);
    return list;
  }
  bool has(const std::function<bool(const J&)>& pred) {
    auto l = all();
    return std::any_of(l.begin(), l.end(), pred);
  }
};

int mean_of(const std::vector<std::uint8_t>& f, int plane, int x0, int y0, int x1, int y1) {
  auto h = *viewer::read_frame_header(f);
  const int w = static_cast<int>(h.width), ht = static_cast<int>(h.height), cw = (w + 1) / 2, ch = (ht + 1) / 2;
  const std::uint8_t* base = f.data() + 16;
  int stride = w;
  if (plane > 0) {
    base += w * ht + (plane == 2 ? cw * ch : 0);
    stride = cw;
  }
  long s = 0, n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      s += base[y * stride + x];
      ++n;
    }
  return static_cast<int>(s / n);
}

}  // namespace

TEST(BrowserSender, ChromiumStreamsACanvasIntoOurViewer) {
  if (!test::in_netns()) return test::run_in_netns("BrowserSender.ChromiumStreamsACanvasIntoOurViewer");
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  if (!std::filesystem::exists(test::source_dir() / "tests" / "peers" / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed in tests/peers";
  test::setup_test_logging();
  Browser browser;
  ASSERT_TRUE(browser.start()) << browser.log();
  auto offer = browser.call("/offer", J::object());
  if (offer.contains("error")) GTEST_SKIP() << offer["error"];
  ASSERT_NE(offer["sdp"].get<std::string>().find("H264"), std::string::npos);

  auto registry = std::make_shared<viewer::ViewerRegistry>();
  Events events;
  ASSERT_TRUE(test::block_on(viewer::viewer_create(registry, "c1", {}, events.sink())).ok());
  auto set = test::block_on(viewer::viewer_set_remote_description(registry, "c1", {"offer", offer["sdp"]}));
  ASSERT_TRUE(set.ok()) << set.error().text();
  auto answer = test::block_on(viewer::viewer_create_answer(registry, "c1"));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_NE(answer->sdp.find("H264"), std::string::npos) << answer->sdp;
  browser.call("/answer", J{{"sdp", answer->sdp}});

  std::size_t sent = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto l = events.all();
        for (; sent < l.size(); ++sent)
          if (l[sent]["type"] == "iceCandidate") browser.call("/candidate", l[sent]["candidate"]);
        return events.has([](const J& e) { return e["type"] == "dataChannelOpen" && e["label"] == "kiv-control"; });
      },
      30s))
      << browser.log();
  EXPECT_TRUE(test::wait_until([&] { return events.has([](const J& e) { return e["type"] == "track"; }); }, 30s));

  // Texts both ways, unchanged.
  EXPECT_EQ(test::block_on(viewer::viewer_send(registry, "c1", "kiv-control", "h\xc3\xa9llo")).value(), true);
  EXPECT_TRUE(test::wait_until([&] { return browser.call("/state")["received"].size() == 1; }, 30s));
  EXPECT_EQ(browser.call("/state")["received"][0], "h\xc3\xa9llo");
  browser.call("/send", J{{"text", "from chromium"}});
  EXPECT_TRUE(test::wait_until(
      [&] {
        return events.has([](const J& e) { return e["type"] == "dataChannelMessage" && e["data"] == "from chromium"; });
      },
      10s));

  // The canvas: red on top, blue below, away from the square. Chromium converts a canvas with BT.709 in full
  // range (red Y 54 V 255, blue Y 18 U 255); the frame packet carries the decoded planes as they are.
  std::vector<std::uint8_t> f;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = test::block_on(viewer::viewer_next_frame(registry, "c1", 0));
        if (r && !r->empty()) f = *r;
        return !f.empty();
      },
      20s))
      << browser.log();
  auto h = *viewer::read_frame_header(f);
  std::cout << "chromium picture " << h.width << "x" << h.height << "\n";
  ASSERT_GE(h.width, 160u);
  const int w = static_cast<int>(h.width), ht = static_cast<int>(h.height);
  EXPECT_NEAR(mean_of(f, 0, w / 8, ht / 16, w * 7 / 8, ht / 3), 54, 8);
  EXPECT_NEAR(mean_of(f, 2, w / 16, ht / 32, w * 7 / 16, ht / 6), 255, 8);
  EXPECT_NEAR(mean_of(f, 0, w / 8, ht * 2 / 3, w * 7 / 8, ht * 15 / 16), 18, 8);
  EXPECT_NEAR(mean_of(f, 1, w / 16, ht / 3, w * 7 / 16, ht * 15 / 32), 255, 8);
  // Frames keep coming (the square moves).
  auto n1 = h.frame_number;
  std::vector<std::uint8_t> g;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = test::block_on(viewer::viewer_next_frame(registry, "c1", n1));
        if (r && !r->empty()) g = *r;
        return !g.empty();
      },
      10s));
  EXPECT_NE(viewer::read_frame_header(g)->frame_number, n1);

  // A key-frame request arrives as a PLI.
  std::this_thread::sleep_for(500ms);
  auto pli = browser.call("/state")["pliCount"].get<int>();
  ASSERT_TRUE(test::block_on(viewer::viewer_request_keyframe(registry, "c1")).ok());
  EXPECT_TRUE(test::wait_until([&] { return browser.call("/state")["pliCount"].get<int>() > pli; }, 30s));

  auto st = *test::block_on(viewer::viewer_stats(registry, "c1"));
  EXPECT_GT(st["framesDecoded"].get<int>(), 1);
  EXPECT_EQ(st["width"], h.width);
  test::block_on(viewer::viewer_close(registry, "c1"));
}
