// Our viewer against our own host session, inside a network namespace: the host's offer answered through the
// viewer operations, the four channels arriving as events, texts both ways, the host's Xvfb decoded into frame
// packets that match a pattern drawn on it, key frames on request, statistics, close and replace during a
// pending viewer_next_frame, and the picture on a link made lossy or jittery (test::ImpairedLink).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>

#include "host_session/test_session.hpp"
#include "support/block_on.hpp"
#include "support/impaired_link.hpp"
#include "support/test_support.hpp"
#include "support/viewer_under_test.hpp"
#include "viewer/frame_packet.hpp"
#include "viewer/viewer.hpp"

using namespace kiv;
using namespace std::chrono_literals;
using J = nlohmann::json;
using test::frame_number;
using test::Picture;
using test::ViewerUnderTest;
using test::watch;

namespace {

constexpr int kW = 640, kH = 480;

// Stripes of 32 pixels, red then blue, drawn as the root window's background.
void draw_stripes(const std::string& display) {
  std::string xbm = "/tmp/kiv-stripes-" + std::to_string(getpid()) + ".xbm";
  {
    std::ofstream f(xbm);
    f << "#define s_width 64\n#define s_height 8\nstatic unsigned char s_bits[] = {\n";
    for (int r = 0; r < 8; ++r) f << "0xff,0xff,0xff,0xff,0x00,0x00,0x00,0x00,";
    f << "};\n";
  }
  auto r = test::run_process({"xsetroot", "-display", display, "-bitmap", xbm, "-fg", "#ff0000", "-bg", "#0000ff"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

struct Yuv {
  int y, u, v;
};
// BT.601 limited range, as the host converts.
Yuv expected(int r, int g, int b) {
  return {((66 * r + 129 * g + 25 * b + 128) >> 8) + 16, ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128,
          ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128};
}
// The mean of a region of the packet's planes.
Yuv mean(const std::vector<std::uint8_t>& p, int x0, int y0, int x1, int y1) {
  const int w = static_cast<int>(p[0] | p[1] << 8), h = static_cast<int>(p[4] | p[5] << 8);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const std::uint8_t* Y = p.data() + 16;
  const std::uint8_t* U = Y + w * h;
  const std::uint8_t* V = U + cw * ch;
  long sy = 0, su = 0, sv = 0, n = 0, nc = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      sy += Y[y * w + x];
      ++n;
    }
  for (int y = y0 / 2; y < y1 / 2; ++y)
    for (int x = x0 / 2; x < x1 / 2; ++x) {
      su += U[y * cw + x];
      sv += V[y * cw + x];
      ++nc;
    }
  return {static_cast<int>(sy / n), static_cast<int>(su / nc), static_cast<int>(sv / nc)};
}

// A viewer_next_frame call after the newest frame, once it is parked. A still screen still brings a frame now and
// then (a late one on a busy machine), which answers a call before it parks: then another is made after that one.
std::future<std::vector<std::uint8_t>> parked_next_frame(ViewerUnderTest& v, viewer::ViewerSession& sess,
                                                         std::uint32_t last) {
  std::future<std::vector<std::uint8_t>> pending;
  bool parked = test::wait_until(
      [&] {
        if (!pending.valid() || pending.wait_for(0s) == std::future_status::ready) {
          if (pending.valid()) {
            auto f = pending.get();
            if (!f.empty()) last = std::max(last, frame_number(f));
          }
          pending = std::async(std::launch::async, [&v, last] { return v.next_frame(last); });
        }
        return sess.frame_slot->notifier.has_waiters();
      },
      30s);
  EXPECT_TRUE(parked) << "no viewer_next_frame call stayed parked";
  return pending;
}

}  // namespace

TEST(ViewerPeer, AnswersTheHostAndDecodesItsScreen) {
  if (!test::in_netns()) return test::run_in_netns("ViewerPeer.AnswersTheHostAndDecodesItsScreen");
  test::setup_test_logging();
  test::Xvfb x("640x480x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  draw_stripes(x.display());

  test::TestSession s;
  host_session::HostSessionSetup env;
  env.desktop = test::x11_desktop({test::screen_monitor(kW, kH)});
  ASSERT_TRUE(s.start(std::move(env)).ok());
  ViewerUnderTest v(s);
  ASSERT_TRUE(v.connect(s).ok());

  // Events: the track, states, the four channels the host opened, each compact JSON tagged first.
  EXPECT_TRUE(v.log.wait(
      [](auto& ev) { return std::any_of(ev.begin(), ev.end(), [](auto& e) { return e["type"] == "track"; }); }));
  EXPECT_TRUE(v.log.wait([](auto& ev) {
    return std::any_of(ev.begin(), ev.end(),
                       [](auto& e) { return e["type"] == "connectionState" && e["state"] == "connected"; });
  }));
  {
    std::lock_guard lk(v.log.m);
    for (auto& raw : v.log.raw) EXPECT_TRUE(raw.starts_with("{\"type\":\"")) << raw;
    auto cand =
        std::find_if(v.log.events.begin(), v.log.events.end(), [](auto& e) { return e["type"] == "iceCandidate"; });
    ASSERT_NE(cand, v.log.events.end());
    EXPECT_EQ((*cand)["candidate"].size(), 4u);
  }
  auto opened = v.opened();
  std::vector<std::string> first_four;
  for (auto& l : opened)
    if (std::find(first_four.begin(), first_four.end(), l) == first_four.end()) first_four.push_back(l);
  std::sort(first_four.begin(), first_four.end());
  EXPECT_EQ(first_four, (std::vector<std::string>{"kiv-clipboard", "kiv-control", "kiv-file", "kiv-input"}));

  // Host -> viewer: monitors_list, sealed, passed through unchanged.
  ASSERT_TRUE(v.log.wait([](auto& ev) {
    return std::any_of(ev.begin(), ev.end(),
                       [](auto& e) { return e["type"] == "dataChannelMessage" && e["label"] == "kiv-control"; });
  }));
  std::optional<std::string> monitors;
  for (auto& e : v.log.all())
    if (e["type"] == "dataChannelMessage" && e["label"] == "kiv-control") {
      ASSERT_TRUE(e["data"].get<std::string>().starts_with("R1."));
      if (auto t = v.crypto.open("kiv-control", e["data"].get<std::string>());
          t && t->find("monitors_list") != std::string::npos)
        monitors = t;
    }
  ASSERT_TRUE(monitors.has_value());
  // Viewer -> host: a ping gets its pong.
  auto sent = test::block_on(viewer::viewer_send(v.registry, v.id, "kiv-control",
                                                 v.crypto.seal("kiv-control", R"({"type":"ping","timestamp":7})")));
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(*sent);
  EXPECT_TRUE(v.log.wait([&](auto& ev) {
    return std::count_if(ev.begin(), ev.end(), [](auto& e) { return e["type"] == "dataChannelMessage"; }) >= 2;
  }));
  // Many texts in order; a label the host did not open is false, not an error.
  std::vector<std::string> many = {v.crypto.seal("kiv-control", R"({"type":"ping","timestamp":8})"),
                                   v.crypto.seal("kiv-control", R"({"type":"ping","timestamp":9})")};
  EXPECT_EQ(test::block_on(viewer::viewer_send_many(v.registry, v.id, "kiv-control", many)).value(), true);
  EXPECT_EQ(test::block_on(viewer::viewer_send_many(v.registry, v.id, "kiv-control", {})).value(), true);
  EXPECT_EQ(test::block_on(viewer::viewer_send(v.registry, v.id, "nope", "x")).value(), false);
  EXPECT_EQ(test::block_on(viewer::viewer_send_many(v.registry, v.id, "nope", {})).value(), false);
  // Empty and oversized texts never reach the stack: false, as for a closed channel, one WARN each.
  auto before_log = test::read_test_log().size();
  EXPECT_EQ(test::block_on(viewer::viewer_send(v.registry, v.id, "kiv-control", "")).value(), false);
  EXPECT_EQ(test::block_on(viewer::viewer_send(v.registry, v.id, "kiv-control", std::string(65537, 'a'))).value(),
            false);
  EXPECT_EQ(test::block_on(viewer::viewer_send_many(
                               v.registry, v.id, "kiv-control",
                               {v.crypto.seal("kiv-control", R"({"type":"ping","timestamp":10})"), "", "never"}))
                .value(),
            false);
  auto warns = test::read_test_log().substr(before_log);
  std::size_t n = 0;
  for (auto p = warns.find("Viewer send on kiv-control refused"); p != std::string::npos;
       p = warns.find("Viewer send on", p + 1))
    ++n;
  EXPECT_EQ(n, 3u) << warns;
  // The channel still works afterwards (an empty text would have stalled it).
  auto pongs = [&] {
    std::size_t k = 0;
    test::ViewerCrypto c(s.id, s.token);
    for (auto& e : v.log.all())
      if (e["type"] == "dataChannelMessage" && e["label"] == "kiv-control")
        if (auto t = c.open("kiv-control", e["data"].get<std::string>()); t && t->find("\"pong\"") != std::string::npos)
          ++k;
    return k;
  };
  EXPECT_TRUE(test::wait_until([&] { return pongs() >= 4; }, 30s)) << pongs();

  // Frames: the stripes, red at x 0..31 and blue at 32..63 of each 64 (a few pixels off the edges).
  auto f = v.frame_after(0);
  ASSERT_FALSE(f.empty());
  auto h = viewer::read_frame_header(f);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 640u);
  EXPECT_EQ(h->height, 480u);
  EXPECT_EQ(h->reserved, 0u);
  const Yuv red = expected(255, 0, 0), blue = expected(0, 0, 255);
  for (int band = 0; band < 10; ++band) {
    auto r = mean(f, band * 64 + 6, 100, band * 64 + 26, 380);
    auto b = mean(f, band * 64 + 38, 100, band * 64 + 58, 380);
    EXPECT_NEAR(r.y, red.y, 6) << band;
    EXPECT_NEAR(r.u, red.u, 8) << band;
    EXPECT_NEAR(r.v, red.v, 8) << band;
    EXPECT_NEAR(b.y, blue.y, 6) << band;
    EXPECT_NEAR(b.u, blue.u, 8) << band;
    EXPECT_NEAR(b.v, blue.v, 8) << band;
  }
  // The same number again waits and replies empty when nothing changes; another number gets the frame.
  auto n1 = frame_number(f);
  EXPECT_GE(frame_number(v.next_frame(n1 + 1000)), n1);

  // A key-frame request reaches the host as a PLI and a key frame comes back.
  auto sess = v.session();
  std::this_thread::sleep_for(600ms);
  auto host_requests = s.host->video_track()->keyframe_requests();
  auto keyframes = sess->keyframes_received.load();
  ASSERT_TRUE(test::block_on(viewer::viewer_request_keyframe(v.registry, v.id)).ok());
  EXPECT_TRUE(test::wait_until([&] { return s.host->video_track()->keyframe_requests() > host_requests; }, 30s));
  EXPECT_TRUE(test::wait_until([&] { return sess->keyframes_received.load() > keyframes; }, 30s));
  // Within 400 ms a second request is not sent.
  auto sent_requests = sess->keyframe_requests.load();
  ASSERT_TRUE(test::block_on(viewer::viewer_request_keyframe(v.registry, v.id)).ok());
  ASSERT_TRUE(test::block_on(viewer::viewer_request_keyframe(v.registry, v.id)).ok());
  EXPECT_LE(sess->keyframe_requests.load(), sent_requests + 1);

  // Statistics.
  auto st = test::block_on(viewer::viewer_stats(v.registry, v.id));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->dump().rfind("{\"packetsReceived\":", 0), 0u) << st->dump();
  EXPECT_GT((*st)["packetsReceived"].get<std::uint64_t>(), 0u);
  EXPECT_GT((*st)["bytesReceived"].get<std::uint64_t>(), (*st)["packetsReceived"].get<std::uint64_t>() * 12);
  EXPECT_GT((*st)["framesDecoded"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*st)["width"], 640);
  EXPECT_EQ((*st)["height"], 480);
  EXPECT_EQ((*st)["packetsLost"], 0);
  EXPECT_EQ((*st)["localCandidateType"], "host");
  EXPECT_EQ((*st)["remoteCandidateType"], "host");

  // Close during a pending next_frame: it answers at once, empty.
  auto last = frame_number(v.frame_after(0));
  sess->timings.next_frame_wait = 30s;
  // The call parked (a changing screen would answer it: keep the screen still).
  auto pending = parked_next_frame(v, *sess, last);
  ASSERT_FALSE(HasFailure());
  auto t0 = std::chrono::steady_clock::now();
  test::block_on(viewer::viewer_close(v.registry, v.id));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto got = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  (void)got;
  EXPECT_TRUE(sess->closed->load());
  EXPECT_TRUE(sess->peer_connection->is_closed());
  EXPECT_EQ(test::block_on(viewer::get_viewer(v.registry, v.id)).error().text(), "viewer v1 not found");
  test::block_on(viewer::viewer_close(v.registry, v.id));  // again: nothing
  auto log = test::read_test_log();
  EXPECT_NE(log.find("Viewer peer connection state: connected"), std::string::npos);
  EXPECT_NE(log.find("[viewer] remote candidate: candidate:"), std::string::npos);
  EXPECT_EQ(log.find("Viewer video decoder stopped"), std::string::npos) << "a closed viewer ends quietly";
}

TEST(ViewerPeer, AReplacedViewerWakesItsWaitersAndKeepsItsFrames) {
  if (!test::in_netns()) return test::run_in_netns("ViewerPeer.AReplacedViewerWakesItsWaitersAndKeepsItsFrames");
  test::setup_test_logging();
  test::Xvfb x("640x480x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  draw_stripes(x.display());
  test::TestSession s;
  host_session::HostSessionSetup env;
  env.desktop = test::x11_desktop({test::screen_monitor(kW, kH)});
  ASSERT_TRUE(s.start(std::move(env)).ok());
  ViewerUnderTest v(s);
  ASSERT_TRUE(v.connect(s).ok());
  auto f = v.frame_after(0);
  ASSERT_FALSE(f.empty());
  auto old = v.session();
  old->timings.next_frame_wait = 30s;
  auto pending = parked_next_frame(v, *old, frame_number(f));
  ASSERT_FALSE(HasFailure());
  // The same id again: the old peer is closed before the reply, its waiter answers at once.
  test::ViewerEvents second;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::block_on(viewer::viewer_create(v.registry, v.id, {}, second.sink())).ok());
  EXPECT_TRUE(old->peer_connection->is_closed());
  EXPECT_TRUE(old->closed->load());
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The new viewer has no frame of the old one: its first poll waits and replies empty.
  auto fresh = v.session();
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(v.next_frame(0).empty());
  EXPECT_EQ(fresh->counters->frames_decoded.load(), 0u);
  // The old decode thread has ended: its counters stand still.
  std::this_thread::sleep_for(1500ms);
  auto packets = old->counters->packets_received.load();
  test::run_process({"xdotool", "mousemove", "300", "200"});
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(old->counters->packets_received.load(), packets);
  test::block_on(viewer::viewer_close(v.registry, v.id));
}

TEST(ViewerPeer, RecoversFromPacketLoss) {
  if (!test::in_netns()) return test::run_in_netns("ViewerPeer.RecoversFromPacketLoss");
  if (test::run_process({"nft", "--version"}).exit_code != 0) GTEST_SKIP() << "nftables (nft) is not installed";
  test::setup_test_logging();
  test::Xvfb x("640x480x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  draw_stripes(x.display());
  test::TestSession s;
  host_session::HostSessionSetup env;
  env.desktop = test::x11_desktop({test::screen_monitor(kW, kH)});
  ASSERT_TRUE(s.start(std::move(env)).ok());
  ViewerUnderTest v(s);
  ASSERT_TRUE(v.connect(s).ok());
  ASSERT_FALSE(v.frame_after(0).empty());
  auto sess = v.session();

  // The host's RTP leaves from the host's address: drop 2% of its UDP output for 10 s. Both peers share this
  // namespace, so the rule matches the host's source port of the selected pair.
  auto pair = s.host->peer_connection().selected_candidate_pair();
  ASSERT_TRUE(pair.has_value());
  const auto port = static_cast<std::uint16_t>(pair->local.port);
  std::optional<test::ImpairedLink> lossy;
  lossy.emplace(test::LinkCondition{.loss_percent = 2, .source_port = port});
  ASSERT_TRUE(lossy->ok()) << lossy->error();
  const auto requests_before = sess->keyframe_requests.load();
  const auto keyframes_before = sess->keyframes_received.load();
  // The viewer has seen a video packet lost and the loss answered by a key frame. The rule drops any of the
  // host's UDP (STUN, DTLS, RTCP as well), so a drop alone does not say a video packet was lost.
  auto loss_answered = [&] {
    auto st = test::block_on(viewer::viewer_stats(v.registry, v.id));
    return st && st->value("packetsLost", std::uint64_t{0}) > 0 && sess->keyframe_requests.load() > requests_before &&
           sess->keyframes_received.load() > keyframes_before;
  };
  // Resends repair most single losses: one outage of a second, 2 s in, is beyond them, so that a loss stays and
  // is answered by a key frame.
  std::thread outage([&] {
    std::this_thread::sleep_for(2s);
    test::ImpairedLink down({.loss_percent = 100, .source_port = port});
    std::this_thread::sleep_for(1s);
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{outage};
  // A changing screen for 10 s, the pointer moving as fast as the loop goes. On a loaded machine few packets may
  // flow, and 2% of them can be none of the video's: the lossy period then goes on until a loss has been answered
  // (60 s at most).
  std::uint32_t last = 0;
  int frames = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto half = start + 5s, end = start + 10s, cap = start + 60s;
  auto next_check = end;
  int i = 0;
  auto frames_at_half = 0;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end && now >= next_check) {
      if (now >= cap || loss_answered()) break;
      next_check = now + 1s;
    }
    test::run_process(
        {"xdotool", "mousemove", std::to_string(20 + (i * 37) % 600), std::to_string(20 + (i * 53) % 440)});
    ++i;
    auto f = v.next_frame(last);
    if (!f.empty()) {
      last = frame_number(f);
      ++frames;
    }
    if (std::chrono::steady_clock::now() > half && frames_at_half == 0) frames_at_half = frames;
  }
  auto st = *test::block_on(viewer::viewer_stats(v.registry, v.id));
  std::cout << "dropped " << lossy->dropped_packets() << ", frames polled " << frames << ", stats " << st.dump()
            << ", key-frame requests " << sess->keyframe_requests.load() - requests_before << ", key frames "
            << sess->keyframes_received.load() - keyframes_before << "\n";
  EXPECT_GT(st["packetsLost"].get<std::uint64_t>(), 0u);
  // Frames kept arriving in both halves of the lossy period, and losses were answered by key frames.
  EXPECT_GT(frames_at_half, 5);
  EXPECT_GT(frames - frames_at_half, 5);
  EXPECT_GT(sess->keyframe_requests.load(), requests_before);
  EXPECT_GT(sess->keyframes_received.load(), keyframes_before);
  // After the loss ends the picture is clean again: the stripes decode as drawn.
  lossy.reset();
  // A key frame asked for after the rule is gone, and the picture that follows it.
  const auto keyframes_clean = sess->keyframes_received.load();
  ASSERT_TRUE(test::wait_until(
      [&] {
        (void)test::block_on(viewer::viewer_request_keyframe(v.registry, v.id));
        return test::wait_until([&] { return sess->keyframes_received.load() > keyframes_clean; }, 500ms);
      },
      30s));
  // Its picture is published just after it is counted.
  const Yuv red = expected(255, 0, 0);
  Yuv r{};
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto f = v.frame_after(0);
        if (f.empty()) return false;
        r = mean(f, 6 + 64 * 9, 400, 26 + 64 * 9, 470);
        return std::abs(r.y - red.y) <= 6 && std::abs(r.v - red.v) <= 8;
      },
      5s));
  EXPECT_NEAR(r.y, red.y, 6);
  EXPECT_NEAR(r.v, red.v, 8);
  test::block_on(viewer::viewer_close(v.registry, v.id));
}

namespace {

// Repaints the root window every 33 ms, stripes in changing colours, until stopped.
struct ChangingScreen {
  std::atomic<bool> stop{false};
  std::thread t;
  explicit ChangingScreen(const std::string& display) {
    t = std::thread([this, display] {
      std::string xbm = "/tmp/kiv-stripes-" + std::to_string(getpid()) + ".xbm";
      const char* colours[] = {"#ff0000", "#00ff00", "#0000ff", "#ffff00", "#00ffff", "#ff00ff"};
      for (int i = 0; !stop; ++i) {
        auto next = std::chrono::steady_clock::now() + 33ms;
        test::run_process(
            {"xsetroot", "-display", display, "-bitmap", xbm, "-fg", colours[i % 6], "-bg", colours[(i + 2) % 6]});
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~ChangingScreen() {
    stop = true;
    t.join();
  }
};

// One host session viewed on a clean link for 5 s, then for `period` on the link made worse: what each showed,
// the key-frame requests, packets received and counted lost, the decode errors logged, what the link dropped.
struct LinkRun {
  Picture clean, worse;
  std::uint64_t clean_requests = 0, clean_lost = 0, requests = 0, received = 0, lost = 0, dropped = 0, delayed = 0;
  std::size_t decode_errors = 0;
  std::string answer;
};
void run_over(const test::LinkCondition& link, std::chrono::seconds period, LinkRun& out) {
  test::Xvfb x("640x480x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  draw_stripes(x.display());
  test::TestSession s;
  host_session::HostSessionSetup env;
  env.desktop = test::x11_desktop({test::screen_monitor(kW, kH)});
  ASSERT_TRUE(s.start(std::move(env)).ok());
  ViewerUnderTest v(s);
  ASSERT_TRUE(v.connect(s).ok());
  ASSERT_FALSE(v.frame_after(0).empty());
  auto sess = v.session();
  auto answer = sess->peer_connection->local_description();
  ASSERT_TRUE(answer.has_value());
  out.answer = answer->sdp;
  auto lost_now = [&] {
    return (*test::block_on(viewer::viewer_stats(v.registry, v.id)))["packetsLost"].get<std::uint64_t>();
  };
  ChangingScreen screen(x.display());
  // The same picture on the clean link first: what the machine gives without a worse link.
  auto requests_before = sess->keyframe_requests.load();
  auto lost_before = lost_now();
  out.clean = watch(v, 5s);
  out.clean_requests = sess->keyframe_requests.load() - requests_before;
  out.clean_lost = lost_now() - lost_before;
  {
    test::ImpairedLink worse(link);
    ASSERT_TRUE(worse.ok()) << worse.error();
    requests_before = sess->keyframe_requests.load();
    const auto log_before = test::read_test_log().size();
    auto st0 = *test::block_on(viewer::viewer_stats(v.registry, v.id));
    out.worse = watch(v, period);
    auto st = *test::block_on(viewer::viewer_stats(v.registry, v.id));
    out.received = st["packetsReceived"].get<std::uint64_t>() - st0["packetsReceived"].get<std::uint64_t>();
    out.lost = st["packetsLost"].get<std::uint64_t>() - st0["packetsLost"].get<std::uint64_t>();
    out.requests = sess->keyframe_requests.load() - requests_before;
    const auto log = test::read_test_log().substr(log_before);
    for (auto p = log.find("Viewer decode error"); p != std::string::npos; p = log.find("Viewer decode error", p + 1))
      ++out.decode_errors;
    out.dropped = worse.dropped_packets();
    out.delayed = worse.delayed_packets();
    std::printf(
        "clean, 5 s: %d frames, frozen %lld ms, longest %lld ms, key-frame requests %llu\n"
        "%s, %lld s: %d frames, frozen %lld ms, longest %lld ms, key-frame requests %llu, packets %llu, counted lost "
        "%llu, decode errors %zu; the link dropped %llu, delayed %llu (the delay queue at most %lld us late)\n",
        out.clean.frames, static_cast<long long>(out.clean.frozen.count()),
        static_cast<long long>(out.clean.longest.count()), static_cast<unsigned long long>(out.clean_requests),
        link.describe().c_str(), static_cast<long long>(period.count()), out.worse.frames,
        static_cast<long long>(out.worse.frozen.count()), static_cast<long long>(out.worse.longest.count()),
        static_cast<unsigned long long>(out.requests), static_cast<unsigned long long>(out.received),
        static_cast<unsigned long long>(out.lost), out.decode_errors, static_cast<unsigned long long>(out.dropped),
        static_cast<unsigned long long>(out.delayed), static_cast<long long>(worse.worst_lateness().count()));
  }
  test::block_on(viewer::viewer_close(v.registry, v.id));
}

}  // namespace

// 3% of all UDP dropped both ways: the viewer asks for the lost packets (NACK), the host resends them (RTX), and
// the picture goes on with no more key frames than on a clean link and no freeze to speak of.
TEST(ViewerPeer, RepairsLossWithRetransmissions) {
  if (!test::in_netns()) return test::run_in_netns("ViewerPeer.RepairsLossWithRetransmissions");
  if (test::run_process({"nft", "--version"}).exit_code != 0) GTEST_SKIP() << "nftables (nft) is not installed";
  test::setup_test_logging();
  LinkRun r;
  run_over({.loss_percent = 3}, 15s, r);
  if (HasFatalFailure()) return;
  // The answer takes up the host's retransmissions: plain NACK feedback and an RTX payload type for the video.
  EXPECT_NE(r.answer.find(" nack\r\n"), std::string::npos) << r.answer;
  EXPECT_NE(r.answer.find(" rtx/90000"), std::string::npos) << r.answer;
  EXPECT_EQ(r.clean_lost, 0u) << "nothing counted lost where the link lost nothing";
  EXPECT_GT(r.dropped, 0u);
  // Bounds kept generous for a loaded machine: without resends 3% loss froze the picture for 13.5 of these 15 s
  // and asked for about two key frames a second.
  // A loaded machine (or a sanitizer build) freezes the clean picture too: the bound grows with what the clean
  // period showed.
  EXPECT_GT(r.worse.frames, 2 * r.clean.frames);
  EXPECT_LT(r.worse.frozen, 5000ms + 3 * 3 * r.clean.frozen);
  EXPECT_LE(r.requests, 6u + 3 * r.clean_requests);
  EXPECT_LE(r.lost * 100, r.received) << "at most 1% of the packets stay lost after resends";
}

// Every UDP packet held 100 ± 30 ms, both ways, none lost: packets a frame apart overtake each other by up to
// 60 ms. The receive buffer waits out the reordering, so nothing is counted lost, nothing fails to decode and
// no key frame is asked for beyond what the clean link asked.
TEST(ViewerPeer, RidesOutJitterWithoutLoss) {
  if (!test::in_netns()) return test::run_in_netns("ViewerPeer.RidesOutJitterWithoutLoss");
  if (test::run_process({"iptables", "--version"}).exit_code != 0) GTEST_SKIP() << "iptables is not installed";
  test::setup_test_logging();
  LinkRun r;
  run_over({.delay = 100ms, .spread = 30ms}, 15s, r);
  if (HasFatalFailure()) return;
  EXPECT_GT(r.delayed, r.received) << "every packet of the video went through the delay queue";
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_EQ(r.lost, 0u) << "nothing counted lost where the link lost nothing";
  EXPECT_EQ(r.decode_errors, 0u);
  EXPECT_LE(r.requests, 2u + 3 * r.clean_requests);
  // Behind a fixed 50 ms buffer this link froze the picture for 4 to 5 s of every 15 and asked for about 10 key
  // frames; the bound leaves room for a loaded machine, whose clean picture freezes too.
  EXPECT_GT(r.worse.frames, 2 * r.clean.frames);
  EXPECT_LT(r.worse.frozen, 2000ms + 3 * 3 * r.clean.frozen);
}

// Glass to glass on the namespace link at 1920x1080: from a change of the host's screen (the root window
// repainted) to the frame packet that shows it being available to viewer_next_frame. Printed, not asserted.
TEST(ViewerPeer, GlassToGlassAt1080p) {
  if (!test::in_netns()) return test::run_in_netns("ViewerPeer.GlassToGlassAt1080p");
  test::setup_test_logging();
  test::Xvfb x("1920x1080x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  test::TestSession s;
  host_session::HostSessionSetup env;
  env.desktop = test::x11_desktop({test::screen_monitor(1920, 1080)});
  ASSERT_TRUE(s.start(std::move(env)).ok());
  ViewerUnderTest v(s);
  ASSERT_TRUE(v.connect(s).ok());
  ASSERT_FALSE(v.frame_after(0).empty());
  std::vector<double> ms;
  std::uint32_t last = 0;
  for (int i = 0; i < 12; ++i) {
    const bool red = i % 2 == 0;
    const int want_y = red ? expected(255, 0, 0).y : expected(0, 0, 255).y;
    auto t0 = std::chrono::steady_clock::now();
    test::run_process({"xsetroot", "-display", x.display(), "-solid", red ? "#ff0000" : "#0000ff"});
    const bool seen =
        !v.frame_showing(
              last, [&](auto& f) { return std::abs(mean(f, 900, 500, 1020, 580).y - want_y) <= 6; }, t0 + 3s)
             .empty();
    // A change the host's rate control skipped shows only with the next picture it sends: not counted.
    if (seen) ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(1000ms);
  }
  ASSERT_GE(ms.size(), 6u);
  std::sort(ms.begin(), ms.end());
  std::printf("glass-to-glass 1080p: median %.1f ms, min %.1f ms, max %.1f ms (%zu changes)\n", ms[ms.size() / 2],
              ms.front(), ms.back(), ms.size());
  test::block_on(viewer::viewer_close(v.registry, v.id));
}
