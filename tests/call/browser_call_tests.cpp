// Headless Chromium with its fake microphone and camera as the far end of a call, inside a network namespace,
// once as the offerer and once as the answerer: the SDP of either side is taken by the other, our Opus and
// H.264 play in the browser, and its fake camera and microphone are decoded by our call peer. A tone pushed in
// pieces of any size plays without gaps, and either end may offer again whichever offered first.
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
        // The level is the browser's of its latest audio: on a busy machine a late packet's concealment may
        // be what it measured last, so the tone is waited for rather than read once.
        return st["audioIn"].get<double>() > 48000 && st["videoIn"].get<int>() > 10 && samples > 48000 && last > 10 &&
               st.value("audioLevel", 0.0) > 0.05;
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

// Our candidates not yet handed to the browser.
void hand_candidates(test::CallEnd& ours, Browser& browser, std::size_t& sent) {
  std::vector<J> cands;
  {
    std::lock_guard lk(ours.m);
    for (; sent < ours.events.size(); ++sent)
      if (ours.events[sent]["type"] == "iceCandidate") cands.push_back(ours.events[sent]["candidate"]);
  }
  for (auto& c : cands) browser.call("/candidate", c);
}

// Our 440 Hz tone pushed for `length` in pieces of `piece`, each piece when a microphone would have delivered
// it; with `pulled`, what Chromium sent us is pulled meanwhile. `at` is the tone's next sample.
void stream_tone(test::CallEnd& ours, Browser& browser, std::size_t& sent, std::size_t& at,
                 std::chrono::milliseconds piece, std::chrono::milliseconds length, std::size_t* pulled = nullptr) {
  const std::size_t n = static_cast<std::size_t>(piece.count()) * 48;
  auto next = std::chrono::steady_clock::now();
  for (auto t = 0ms; t < length; t += piece) {
    hand_candidates(ours, browser, sent);
    EXPECT_TRUE(ours.push_audio(test::sine(at, n)).ok());
    at += n;
    next += piece;
    // One pull per piece (it answers at once when samples wait, else within 60 ms).
    if (pulled) *pulled += ours.pull_audio().size();
    std::this_thread::sleep_until(next);
  }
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

namespace {

// Our end and Chromium negotiated once, `program_offers` saying who offered; empty when that worked, else why.
std::string first_negotiation(test::CallEnd& ours, Browser& browser, bool program_offers) {
  if (program_offers) {
    auto offer = test::block_on(call::call_create_offer(ours.registry, ours.id));
    if (!offer) return offer.error().text();
    auto answer = browser.call("/accept", J{{"sdp", offer->sdp}});
    if (answer.contains("error")) return answer["error"];
    auto set = test::block_on(call::call_set_remote_description(ours.registry, ours.id, {"answer", answer["sdp"]}));
    return set ? "" : set.error().text();
  }
  auto offer = browser.call("/offer", J::object());
  if (offer.contains("error")) return offer["error"];
  auto set = test::block_on(call::call_set_remote_description(ours.registry, ours.id, {"offer", offer["sdp"]}));
  if (!set) return set.error().text();
  auto answer = test::block_on(call::call_create_answer(ours.registry, ours.id));
  if (!answer) return answer.error().text();
  auto taken = browser.call("/answer", J{{"sdp", answer->sdp}});
  return taken.contains("error") ? taken["error"].get<std::string>() : "";
}

// A later offer from `program_offers`'s end on the connected call, answered by the other; empty when both ends
// took the other's description, else the refusal.
std::string renegotiate(test::CallEnd& ours, Browser& browser, bool program_offers) {
  if (program_offers) {
    auto offer = test::block_on(call::call_create_offer(ours.registry, ours.id));
    if (!offer) return "our offer: " + offer.error().text();
    auto answer = browser.call("/reaccept", J{{"sdp", offer->sdp}});
    if (answer.contains("error")) return "Chromium: " + answer["error"].get<std::string>();
    auto set = test::block_on(call::call_set_remote_description(ours.registry, ours.id, {"answer", answer["sdp"]}));
    return set ? "" : "our end: " + set.error().text();
  }
  auto offer = browser.call("/reoffer", J::object());
  if (offer.contains("error")) return "Chromium's offer: " + offer["error"].get<std::string>();
  auto set = test::block_on(call::call_set_remote_description(ours.registry, ours.id, {"offer", offer["sdp"]}));
  if (!set) return "our end: " + set.error().text();
  auto answer = test::block_on(call::call_create_answer(ours.registry, ours.id));
  if (!answer) return "our answer: " + answer.error().text();
  auto taken = browser.call("/answer", J{{"sdp", answer->sdp}});
  return taken.contains("error") ? "Chromium: " + taken["error"].get<std::string>() : "";
}

// The a=setup value of the first media section of an SDP text.
std::string setup_of(const std::string& sdp) {
  auto at = sdp.find("a=setup:");
  if (at == std::string::npos) return "";
  auto end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at + 8, end - at - 8);
}

}  // namespace

// Chromium conceals what did not arrive in time: with stamps that follow the samples, pieces of any size play
// back to back. The tone heard is the tone pushed.
TEST(BrowserCall, TonePushedInPiecesPlaysWithoutGaps) {
  if (!test::in_netns()) return test::run_in_netns("BrowserCall.TonePushedInPiecesPlaysWithoutGaps");
  test::setup_test_logging();
  for (auto piece : {20ms, 100ms, 250ms}) {
    SCOPED_TRACE(std::to_string(piece.count()) + " ms pieces");
    Browser browser;
    if (!browser_ready(browser)) GTEST_SKIP() << "no chromium with playwright-core: " << browser.log();
    test::CallEnd ours("tone" + std::to_string(piece.count()));
    ASSERT_TRUE(ours.create().ok());
    auto why = first_negotiation(ours, browser, true);
    if (why.find("H.264") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    std::size_t sent = 0, at = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
          stream_tone(ours, browser, sent, at, piece, piece);
          return browser.call("/state")["connection"] == "connected";
        },
        30s))
        << browser.log();
    stream_tone(ours, browser, sent, at, piece, 6s);
    auto st = browser.call("/state");
    auto tone = browser.call("/tone", J::object());
    const double total = st["audioIn"].get<double>(), concealed = st["audioConcealed"].get<double>();
    std::cout << piece.count() << " ms pieces: Chromium received " << total << " samples, concealed " << concealed
              << " (" << 100.0 * concealed / std::max(total, 1.0) << "%), strongest frequency " << tone.dump()
              << ", level " << st["audioLevel"] << "\n";
    EXPECT_GT(total, 48000 * 5.0) << "six seconds of tone arrived";
    EXPECT_LT(concealed, 0.02 * total);
    EXPECT_NEAR(tone["hz"].get<double>(), 440.0, 6.0);
    EXPECT_GT(st["audioLevel"].get<double>(), 0.15) << "the tone is heard at its level";
    test::block_on(call::call_close(ours.registry, ours.id));
  }
}

// Either end may offer again, whichever end offered first: the re-answer keeps the DTLS roles in force, so the
// far end takes it and the media go on flowing both ways.
TEST(BrowserCall, RenegotiatesFromEitherEnd) {
  if (!test::in_netns()) return test::run_in_netns("BrowserCall.RenegotiatesFromEitherEnd");
  test::setup_test_logging();
  struct Row {
    bool program_first, program_again;
  };
  for (Row row : {Row{true, false}, Row{true, true}, Row{false, false}, Row{false, true}}) {
    const std::string name = std::string(row.program_first ? "program" : "Chromium") + " offers first, " +
                             (row.program_again ? "program" : "Chromium") + " offers again";
    SCOPED_TRACE(name);
    Browser browser;
    if (!browser_ready(browser)) GTEST_SKIP() << "no chromium with playwright-core: " << browser.log();
    test::CallEnd ours("re" + std::to_string(row.program_first) + std::to_string(row.program_again));
    ASSERT_TRUE(ours.create().ok());
    auto why = first_negotiation(ours, browser, row.program_first);
    if (why.find("H.264") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    std::size_t sent = 0, at = 0, pulled = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
          stream_tone(ours, browser, sent, at, 20ms, 100ms, &pulled);
          auto st = browser.call("/state");
          return st["connection"] == "connected" && st["audioIn"].get<double>() > 9600 && pulled > 9600;
        },
        30s))
        << browser.log();
    const auto before = ours.session()->peer_connection->local_description().value().sdp;
    why = renegotiate(ours, browser, row.program_again);
    const auto after = ours.session()->peer_connection->local_description().value().sdp;
    auto st = browser.call("/state");
    std::cout << name << ": " << (why.empty() ? "renegotiated" : why) << "; our setup " << setup_of(before) << " then "
              << setup_of(after) << ", Chromium " << st["signaling"] << "\n";
    EXPECT_EQ(why, "");
    EXPECT_EQ(st["signaling"], "stable");
    // Media go on both ways after the second negotiation.
    const double heard = st["audioIn"].get<double>();
    const std::size_t got = pulled;
    ASSERT_TRUE(test::wait_until(
        [&] {
          stream_tone(ours, browser, sent, at, 20ms, 100ms, &pulled);
          return browser.call("/state")["audioIn"].get<double>() > heard + 48000 && pulled > got + 48000;
        },
        30s));
    EXPECT_EQ(browser.call("/state")["connection"], "connected");
    test::block_on(call::call_close(ours.registry, ours.id));
  }
}
