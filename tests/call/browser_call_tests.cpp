// Headless Chromium with its fake microphone and camera as the far end of a call, inside a network namespace,
// once as the offerer and once as the answerer: the SDP of either side is taken by the other, our Opus and
// H.264 play in the browser, and its fake camera and microphone are decoded by our call peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../host_session/test_viewer.hpp"
#include "call_end.hpp"
#include "peers/browser_peer.hpp"
#include "viewer/frame_packet.hpp"

using namespace kiv;
using namespace std::chrono_literals;
using J = nlohmann::json;

namespace {

struct Browser : test::BrowserPeer {
  Browser() : BrowserPeer("browser-call.mjs") {}
};

// Feeds our tone and square while Chromium's media arrive; true once both directions carried audio and video.
void exchange_media(test::CallEnd& ours, Browser& browser) {
  std::size_t sent = 0;
  std::uint32_t last = 0;
  std::vector<std::uint8_t> frame;
  std::size_t samples = 0;
  J st;
  int i = 0;
  auto next = std::chrono::steady_clock::now();
  const bool done = test::wait_until(
      [&] {
        {
          std::lock_guard lk(ours.m);
          for (; sent < ours.events.size(); ++sent)
            if (ours.events[sent]["type"] == "iceCandidate") browser.call("/candidate", ours.events[sent]["candidate"]);
        }
        // 66 ms of audio and one frame per pass, paced like a microphone and a camera.
        for (int k = 0; k < 3; ++k) (void)ours.push_audio(test::sine(static_cast<std::size_t>(i * 3 + k) * 960, 960));
        (void)ours.push_video(640, 480, test::square_frame(640, 480, (i * 8) % 576, 200));
        ++i;
        next += 60ms;
        std::this_thread::sleep_until(next);
        samples += ours.pull_audio().size();
        auto f = ours.next_frame(last);
        if (!f.empty()) {
          last = viewer::read_frame_header(f)->frame_number;
          frame = std::move(f);
        }
        st = browser.call("/state");
        return st["audioIn"].get<double>() > 48000 && st["videoIn"].get<int>() > 10 && samples > 48000 && last > 10;
      },
      60s);
  std::cout << "browser state " << st.dump() << ", samples pulled " << samples << ", frames " << last << "\n";
  EXPECT_TRUE(done) << browser.log();
  EXPECT_EQ(st["connection"], "connected");
  EXPECT_EQ(st["frameWidth"], 640);
  EXPECT_EQ(st["frameHeight"], 480);
  EXPECT_EQ(st["videoCodec"], "video/H264");
  EXPECT_GT(st["audioLevel"].get<double>(), 0.05) << "our tone is heard";
  ASSERT_FALSE(frame.empty());
  auto h = *viewer::read_frame_header(frame);
  EXPECT_EQ(h.width, 640u);
  EXPECT_EQ(h.height, 480u);
  auto s = ours.session();
  EXPECT_GT(s->audio_received.load(), 40u);
  EXPECT_GT(s->video_decoded.load(), 10u);
}

bool browser_ready(Browser& b) {
  if (!std::filesystem::exists("/usr/bin/chromium")) return false;
  if (!std::filesystem::exists(test::source_dir() / "tests" / "peers" / "node_modules" / "playwright-core"))
    return false;
  return b.start();
}

}  // namespace

TEST(BrowserCall, ChromiumOffers) {
  if (!test::in_netns()) return test::run_in_netns("BrowserCall.ChromiumOffers");
  test::setup_test_logging();
  Browser browser;
  if (!browser_ready(browser)) GTEST_SKIP() << "no chromium with playwright-core: " << browser.log();
  auto offer = browser.call("/offer", J::object());
  if (offer.contains("error")) GTEST_SKIP() << offer["error"];
  test::CallEnd ours("b1");
  ASSERT_TRUE(ours.create().ok());
  auto set = test::block_on(call::call_set_remote_description(ours.registry, ours.id, {"offer", offer["sdp"]}));
  ASSERT_TRUE(set.ok()) << set.error().text();
  auto answer = test::block_on(call::call_create_answer(ours.registry, ours.id));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  browser.call("/answer", J{{"sdp", answer->sdp}});
  exchange_media(ours, browser);
  test::block_on(call::call_close(ours.registry, ours.id));
}

TEST(BrowserCall, ChromiumAnswers) {
  if (!test::in_netns()) return test::run_in_netns("BrowserCall.ChromiumAnswers");
  test::setup_test_logging();
  Browser browser;
  if (!browser_ready(browser)) GTEST_SKIP() << "no chromium with playwright-core: " << browser.log();
  test::CallEnd ours("b2");
  ASSERT_TRUE(ours.create().ok());
  auto offer = test::block_on(call::call_create_offer(ours.registry, ours.id));
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  auto answer = browser.call("/accept", J{{"sdp", offer->sdp}});
  if (answer.contains("error")) GTEST_SKIP() << answer["error"];
  auto set = test::block_on(call::call_set_remote_description(ours.registry, ours.id, {"answer", answer["sdp"]}));
  ASSERT_TRUE(set.ok()) << set.error().text();
  exchange_media(ours, browser);
  test::block_on(call::call_close(ours.registry, ours.id));
}
