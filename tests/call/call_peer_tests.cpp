// Two call peers of this program, each driven as its UI would through the call operations, inside a network
// namespace: offer and answer from either end, renegotiation both ways, a 440 Hz sine arriving with its
// frequency and length, a moving square decoded in place, key-frame requests answered by key frames, loss made
// with nftables, and nothing left running once both calls are closed.
#include <gtest/gtest.h>

#include <thread>

#include "../host_session/test_viewer.hpp"
#include "call_end.hpp"
#include "viewer/frame_packet.hpp"

using namespace kiv;
using namespace std::chrono_literals;
using test::CallEnd;

namespace {

constexpr int kW = 640, kH = 480;

// Pushes one second of the sine from `a` in 20 ms pieces, paced as a microphone delivers them, while
// `b` pulls; returns what `b` got.
std::vector<std::int16_t> send_sine(CallEnd& a, CallEnd& b, std::size_t samples) {
  std::vector<std::int16_t> got;
  std::atomic<bool> done{false};
  std::thread puller([&] {
    // Pulls until a quiet spell after the sender stopped.
    int empty_after_done = 0;
    while (empty_after_done < 10) {
      auto s = b.pull_audio();
      got.insert(got.end(), s.begin(), s.end());
      if (done && s.empty()) ++empty_after_done;
    }
  });
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < samples; at += 960) {
    EXPECT_TRUE(a.push_audio(test::sine(at, 960)).ok());
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  done = true;
  puller.join();
  // Silence decoded before the first packet arrived and after the last is not part of the tone.
  auto first = std::find_if(got.begin(), got.end(), [](std::int16_t v) { return std::abs(v) > 3000; });
  auto last = std::find_if(got.rbegin(), got.rend(), [](std::int16_t v) { return std::abs(v) > 3000; });
  if (first == got.end()) return {};
  return std::vector<std::int16_t>(first, last.base());
}

// Pushes the square moving along a row, then resting at (x_end, 200); returns the last frame `b` decoded.
std::vector<std::uint8_t> send_square(CallEnd& a, CallEnd& b, int moves, int x_end, int* distinct = nullptr) {
  std::uint32_t last = 0;
  std::vector<std::uint8_t> frame;
  std::set<int> positions;
  auto poll = [&] {
    auto f = b.next_frame(last);
    if (f.empty()) return;
    last = viewer::read_frame_header(f)->frame_number;
    // Where is the square's left edge on row 232?
    for (int x = 0; x < kW; ++x)
      if (f[16 + 232 * kW + x] > 150) {
        positions.insert(x);
        break;
      }
    frame = std::move(f);
  };
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < moves + 20; ++i) {
    const int x = i < moves ? (16 * i) % (kW - 64) : x_end;
    EXPECT_TRUE(a.push_video(kW, kH, test::square_frame(kW, kH, x, 200)).ok());
    next += 66ms;
    std::this_thread::sleep_until(next);
    poll();
  }
  // The resting square arrives at the latest with the next key frame.
  test::wait_until(
      [&] {
        EXPECT_TRUE(a.push_video(kW, kH, test::square_frame(kW, kH, x_end, 200)).ok());
        poll();
        return !frame.empty() && test::packet_mean_y(frame, x_end + 8, 208, x_end + 56, 256) > 200;
      },
      20s);
  if (distinct) *distinct = static_cast<int>(positions.size());
  return frame;
}

void expect_square_at(const std::vector<std::uint8_t>& f, int x) {
  ASSERT_FALSE(f.empty());
  auto h = viewer::read_frame_header(f);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 640u);
  EXPECT_EQ(h->height, 480u);
  EXPECT_GT(test::packet_mean_y(f, x + 8, 208, x + 56, 256), 200);    // inside
  EXPECT_LT(test::packet_mean_y(f, x + 100, 208, x + 148, 256), 70);  // beside it
  EXPECT_LT(test::packet_mean_y(f, x + 8, 300, x + 56, 348), 70);     // below it
}

}  // namespace

TEST(CallPeer, TwoCallsTalkBothWays) {
  if (!test::in_netns()) return test::run_in_netns("CallPeer.TwoCallsTalkBothWays");
  test::setup_test_logging();
  CallEnd a("call-a"), b("call-b");
  ASSERT_TRUE(a.create().ok());
  ASSERT_TRUE(b.create().ok());
  auto r = test::negotiate(a, b);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // a -> b: one second of 440 Hz arrives as 440 Hz, about one second long.
  auto tone = send_sine(a, b, 48000);
  std::printf("a->b tone: %zu samples, %.1f crossings/s\n", tone.size(), test::crossings_per_second(tone));
  EXPECT_NEAR(test::crossings_per_second(tone), 880.0, 880.0 * 0.03);
  EXPECT_NEAR(static_cast<double>(tone.size()), 48000.0, 4800.0);
  // b -> a as well.
  auto back = send_sine(b, a, 48000);
  EXPECT_NEAR(test::crossings_per_second(back), 880.0, 880.0 * 0.03);
  EXPECT_GT(a.session()->audio_sent.load(), 45u);
  EXPECT_GT(b.session()->audio_received.load(), 45u);

  // a -> b video: the moving square, decoded where it was drawn.
  int distinct = 0;
  auto f = send_square(a, b, 30, 320, &distinct);
  expect_square_at(f, 320);
  EXPECT_GT(distinct, 5) << "the square was seen moving";
  // b -> a.
  expect_square_at(send_square(b, a, 10, 96), 96);
  // Each end saw both remote tracks (a remote track appears with its first packet).
  for (auto* end : {&a, &b}) {
    EXPECT_TRUE(end->has_event("track", "kind", "audio"));
    EXPECT_TRUE(end->has_event("track", "kind", "video"));
  }

  // A picture-loss indication from b makes a's next frame a key frame.
  auto sa = a.session(), sb = b.session();
  std::this_thread::sleep_for(600ms);  // past the request spacing
  const auto kf = sb->keyframes_received.load();
  const auto asked = sb->keyframe_requests.load();
  call::request_call_keyframe(*sb);
  call::request_call_keyframe(*sb);  // within 500 ms: not sent
  EXPECT_EQ(sb->keyframe_requests.load(), asked + 1);
  EXPECT_TRUE(test::wait_until([&] { return sa->force_keyframe->load(); }, 30s));
  EXPECT_TRUE(test::wait_until(
      [&] {
        (void)a.push_video(kW, kH, test::square_frame(kW, kH, 320, 200));
        b.next_frame(0);
        return sb->keyframes_received.load() > kf;
      },
      10s));

  // Renegotiation each way: the tracks are not added again and media keep flowing.
  ASSERT_TRUE(test::negotiate(b, a, false).ok());
  ASSERT_TRUE(test::negotiate(a, b, false).ok());
  EXPECT_TRUE(sa->peer_connection->local_description()->sdp.find("a=sendrecv") != std::string::npos);
  expect_square_at(send_square(a, b, 5, 160), 160);
  auto again = send_sine(a, b, 24000);
  EXPECT_NEAR(test::crossings_per_second(again), 880.0, 880.0 * 0.03);
  auto m_lines = [](const std::string& sdp) {
    int n = 0;
    for (auto p = sdp.find("\nm="); p != std::string::npos; p = sdp.find("\nm=", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(m_lines(sa->peer_connection->local_description()->sdp), 2);

  // Close: receivers and statistics end, the counters were logged.
  EXPECT_GT(test::threads_named("kiv-call-"), 0);
  test::block_on(call::call_close(a.registry, a.id));
  test::block_on(call::call_close(b.registry, b.id));
  EXPECT_TRUE(test::wait_until([] { return test::threads_named("kiv-call-") == 0; }, 30s))
      << test::threads_named("kiv-call-") << " receiver threads left";
  auto log = test::read_test_log();
  EXPECT_NE(log.find("Call peer connection state: connected"), std::string::npos);
  EXPECT_NE(log.find("Call remote audio track (audio/opus)"), std::string::npos);
  EXPECT_NE(log.find("Call remote video track (video/H264)"), std::string::npos);
  EXPECT_NE(log.find("Call call-a closed: audio sent "), std::string::npos);
  EXPECT_NE(log.find("[call] remote candidate: candidate:"), std::string::npos);
  EXPECT_EQ(log.find("Call receiver stopped"), std::string::npos) << "closed calls end their receivers quietly";
}

TEST(CallPeer, TheOtherEndOffers) {
  if (!test::in_netns()) return test::run_in_netns("CallPeer.TheOtherEndOffers");
  test::setup_test_logging();
  call::CallTimings quick;
  quick.stats_interval = 200ms;
  CallEnd a("x"), b("x");
  ASSERT_TRUE(a.create(quick).ok());
  ASSERT_TRUE(b.create().ok());
  // An answer before any offer fails with the stack's text and attaches nothing.
  EXPECT_FALSE(test::block_on(call::call_create_answer(a.registry, a.id)).ok());
  EXPECT_FALSE(a.session()->tracks_attached.load());
  ASSERT_TRUE(test::negotiate(b, a).ok());
  expect_square_at(send_square(b, a, 5, 64), 64);
  auto tone = send_sine(b, a, 24000);
  EXPECT_NEAR(test::crossings_per_second(tone), 880.0, 880.0 * 0.03);
  // The statistics line comes every interval while the call lives.
  EXPECT_TRUE(test::wait_until(
      [] { return test::read_test_log().find("Call stats: audio sent 0 / received") != std::string::npos; }, 30s));
  // Replacing a connected call closes its peer before the reply; the new one starts clean.
  auto old = a.session();
  ASSERT_TRUE(a.create(quick).ok());
  EXPECT_TRUE(old->peer_connection->is_closed());
  EXPECT_TRUE(a.next_frame(0).empty());
  EXPECT_TRUE(test::wait_until([&] { return old.use_count() == 1; }, 30s)) << "threads and tasks let go of it";
  test::block_on(call::call_close(a.registry, a.id));
  test::block_on(call::call_close(b.registry, b.id));
  EXPECT_TRUE(test::wait_until([] { return test::threads_named("kiv-call-") == 0; }, 30s));
}

TEST(CallPeer, LossIsRepairedByKeyFrames) {
  if (!test::in_netns()) return test::run_in_netns("CallPeer.LossIsRepairedByKeyFrames");
  if (test::run_process({"nft", "--version"}).exit_code != 0) GTEST_SKIP() << "nftables (nft) is not installed";
  test::setup_test_logging();
  CallEnd a("l"), b("l");
  ASSERT_TRUE(a.create().ok());
  ASSERT_TRUE(b.create().ok());
  ASSERT_TRUE(test::negotiate(a, b).ok());
  expect_square_at(send_square(a, b, 3, 0), 0);
  auto sa = a.session(), sb = b.session();
  auto pair = sa->peer_connection->selected_candidate_pair();
  ASSERT_TRUE(pair.has_value());
  const std::string port = std::to_string(pair->local.port);
  struct Table {
    ~Table() { test::run_process({"nft", "delete", "table", "inet", "kivcallloss"}); }
  } table;
  for (auto cmd : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "kivcallloss"},
           {"nft", "add", "chain", "inet", "kivcallloss", "out", "{ type filter hook output priority 0 ; }"},
           {"nft", "add", "rule", "inet", "kivcallloss", "out", "udp", "sport", port, "numgen", "random", "mod", "100",
            "<", "5", "counter", "drop"}}) {
    auto r = test::run_process(cmd);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const auto requests = sb->keyframe_requests.load();
  const auto keyframes = sb->keyframes_received.load();
  const auto t0 = std::chrono::steady_clock::now();
  // Retransmissions repair most single losses: one outage of a second in the middle is beyond them, so the
  // receiver must ask for a key frame at least once.
  std::thread outage([&] {
    std::this_thread::sleep_for(2s);
    test::run_process({"nft", "add", "table", "inet", "kivcalloutage"});
    test::run_process(
        {"nft", "add", "chain", "inet", "kivcalloutage", "out", "{ type filter hook output priority 0 ; }"});
    test::run_process({"nft", "add", "rule", "inet", "kivcalloutage", "out", "udp", "sport", port, "drop"});
    std::this_thread::sleep_for(1s);
    test::run_process({"nft", "delete", "table", "inet", "kivcalloutage"});
  });
  int distinct = 0;
  send_square(a, b, 90, 448, &distinct);
  outage.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  test::run_process({"nft", "delete", "table", "inet", "kivcallloss"});
  const auto sent = sb->keyframe_requests.load() - requests;
  std::printf("5%% loss: %.1f s, %llu key-frame requests, %llu key frames, %d positions seen\n", secs,
              static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(sb->keyframes_received.load() - keyframes), distinct);
  EXPECT_GT(sent, 0u);
  // Throttled: at most one per 500 ms.
  EXPECT_LE(static_cast<double>(sent), secs / 0.5 + 1);
  EXPECT_GT(sb->keyframes_received.load(), keyframes);
  // After the loss the picture is right again.
  expect_square_at(send_square(a, b, 0, 256), 256);
  test::block_on(call::call_close(a.registry, a.id));
  test::block_on(call::call_close(b.registry, b.id));
}

// Mouth to ear across the namespace link: a click pushed on one end among paced 20 ms pieces of silence, found
// in the samples pulled on the other; from the return of the push that carried it to the return of the pull that
// holds it. Printed, not asserted.
TEST(CallPeer, MouthToEarLatency) {
  if (!test::in_netns()) return test::run_in_netns("CallPeer.MouthToEarLatency");
  test::setup_test_logging();
  CallEnd a("m"), b("m");
  ASSERT_TRUE(a.create().ok());
  ASSERT_TRUE(b.create().ok());
  ASSERT_TRUE(test::negotiate(a, b).ok());
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> click_at;
  std::vector<double> ms;
  std::atomic<bool> stop{false};
  std::thread puller([&] {
    while (!stop) {
      auto s = b.pull_audio();
      const auto now = std::chrono::steady_clock::now();
      const bool loud = std::any_of(s.begin(), s.end(), [](std::int16_t v) { return std::abs(v) > 8000; });
      std::lock_guard lk(m);
      if (loud && click_at) {
        ms.push_back(std::chrono::duration<double, std::milli>(now - *click_at).count());
        click_at.reset();
      }
    }
  });
  const std::vector<std::int16_t> silence(960, 0);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 50 * 12; ++i) {
    const bool click = i % 50 == 25;
    auto piece = click ? test::sine(0, 960, 1000.0) : silence;
    if (click)
      for (auto& v : piece) v = static_cast<std::int16_t>(v * 2);
    EXPECT_TRUE(a.push_audio(piece).ok());
    if (click) {
      std::lock_guard lk(m);
      click_at = std::chrono::steady_clock::now();
    }
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  puller.join();
  ASSERT_GE(ms.size(), 8u);
  std::sort(ms.begin(), ms.end());
  std::printf("mouth-to-ear (push to pull): median %.1f ms, min %.1f ms, max %.1f ms (%zu clicks)\n", ms[ms.size() / 2],
              ms.front(), ms.back(), ms.size());
  test::block_on(call::call_close(a.registry, a.id));
  test::block_on(call::call_close(b.registry, b.id));
}
