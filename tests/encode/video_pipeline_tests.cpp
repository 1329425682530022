/*
 * Runs the capture, encode and send loop against a scripted screen and a clock that moves without
 * waiting, then judges the samples that reached the sink. Env ties the parts together: the
 * pipeline calls Source::grab(), which counts the call and asks the test's script for an outcome,
 * and the script also changes the stream controls and requests the stop. Since time passes only
 * through the fake clock, key frame spacing and pauses can be checked to the millisecond. The X11
 * tests at the end use a real virtual screen, the real clock and a worker thread instead.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "app_log/app_log.hpp"
#include "encode/h264_test_util.hpp"
#include "encode/video_pipeline.hpp"
#include "platform/x11/screen_capturer.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::encode;
using namespace std::chrono_literals;
using capture::CapturedFrame;
using capture::GrabOutcome;
using Clock = std::chrono::steady_clock;

namespace {

// Time moves only when the loop sleeps (or a source says a grab took time).
class FakeClock final : public PipelineClock {
 public:
  Clock::time_point now() override { return t_; }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(t_ - base_));
  }
  // Sleeping only moves the time forward, so a test over 25 seconds of stream time does not wait
  // for them.
  void sleep_for(std::chrono::nanoseconds d) override { t_ += d; }
  void advance(std::chrono::nanoseconds d) { t_ += d; }
  double seconds() const { return std::chrono::duration<double>(t_ - base_).count(); }
  Clock::time_point base() const { return base_; }

 private:
  // The start lies well above the clock's zero, which leaves room for time points before it.
  Clock::time_point base_ = Clock::time_point(std::chrono::hours(1000));
  // Initialised from base_, which therefore has to be declared first.
  Clock::time_point t_ = base_;
};

CapturedFrame picture(std::uint32_t w, std::uint32_t h, int seed) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  // A still gradient with a small block moving across it: changing, but never a scene change.
  const std::uint32_t bx = static_cast<std::uint32_t>(seed * 2) % (w - 8),
                      by = static_cast<std::uint32_t>(seed) % (h - 8);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    const std::uint32_t x = static_cast<std::uint32_t>((i / 4) % w), y = static_cast<std::uint32_t>((i / 4) / w);
    const bool block = x >= bx && x < bx + 8 && y >= by && y < by + 8;
    px[i] = static_cast<std::uint8_t>(block ? 250 : x * 3);
    px[i + 1] = static_cast<std::uint8_t>(block ? 20 : y * 3);
    px[i + 2] = static_cast<std::uint8_t>(block ? 20 : 128);
    px[i + 3] = 255;
  }
  return CapturedFrame{std::make_shared<const capture::FrameBytes>(std::move(px)), w, h, w * 4};
}

capture::MonitorInfo monitor(std::size_t index, std::uint32_t w, std::uint32_t h) {
  capture::MonitorInfo m;
  m.index = index;
  m.id = m.name = "M" + std::to_string(index);
  m.width = w;
  m.height = h;
  m.is_primary = index == 0;
  return m;
}

// Declared ahead because a script takes the Env that in turn holds the script.
struct Env;
using Script = std::function<Result<GrabOutcome>(Env&)>;

struct Recorded {
  double at;  // seconds of the fake clock
  bool idr;
  std::chrono::nanoseconds duration;
  std::vector<std::uint8_t> data;
};

// Keeps every sample with its arrival time. Without a clock, as in the X11 tests, the time is
// recorded as 0. The mutex is needed there because a worker thread writes while the test polls
// samples(), which returns a copy.
class RecordingSink final : public VideoSampleSink {
 public:
  explicit RecordingSink(FakeClock* clock) : clock_(clock) {}
  Result<void> write_sample(VideoSample s) override {
    std::lock_guard lock(m_);
    // Braced initialisers are evaluated from left to right, so is_idr() reads the data before the
    // last member moves it away.
    samples_.push_back({clock_ ? clock_->seconds() : 0.0, test::is_idr(s.data), s.duration, std::move(s.data)});
    return ok();
  }
  std::vector<Recorded> samples() {
    std::lock_guard lock(m_);
    return samples_;
  }

 private:
  FakeClock* clock_;
  std::mutex m_;
  std::vector<Recorded> samples_;
};

// Fresh shared values of one session writing into `sink`.
VideoPipelineShared shared_for(std::shared_ptr<VideoSampleSink> sink, Clock::time_point session_start,
                               std::stop_token stop) {
  VideoPipelineShared shared;
  shared.monitors = std::make_shared<capture::MonitorList>();
  shared.stop = std::move(stop);
  shared.controls = std::make_shared<StreamControls>();
  shared.sink = std::move(sink);
  shared.session_start = session_start;
  return shared;
}

// The sink and the source hold pointers into this object, so it has to stay where it is while they
// are in use. The clock is declared before the sink, which takes its address.
struct Env {
  FakeClock clock;
  std::stop_source stopper;
  VideoPipelineShared shared;
  std::shared_ptr<RecordingSink> sink;
  std::vector<capture::MonitorInfo> monitors{monitor(0, 64, 48)};
  std::size_t selected = 0;
  int grabs = 0;
  int selects = 0;
  Script script;

  Env() : sink(std::make_shared<RecordingSink>(&clock)) { shared = shared_for(sink, clock.now(), stopper.get_token()); }
  StreamControls& ctl() { return *shared.controls; }
  // Runs on the calling thread and returns once the pipeline ends, so every script has to request
  // a stop at some point.
  void run() {
    // One processor: the encoder keeps its single-slice set-up, so the only IDR pictures are the forced ones.
    EncoderOptions one;
    one.processors = 1;
    run_video_pipeline(
        shared,
        [this]() -> Result<std::unique_ptr<capture::DesktopCapturer>> {
          return std::unique_ptr<capture::DesktopCapturer>(new Source(this));
        },
        clock, one);
  }
  // Changing pictures of the selected monitor's size.
  Result<GrabOutcome> fresh() {
    // grabs has already been raised for this call and serves as the seed, so consecutive pictures
    // differ.
    const auto& m = monitors[selected];
    return GrabOutcome(picture(m.width, m.height, grabs));
  }
  // A still screen: the grab itself paces the loop as the capturer does.
  Result<GrabOutcome> still() {
    clock.advance(33ms);
    return GrabOutcome(capture::GrabUnchanged{});
  }

  class Source final : public capture::DesktopCapturer {
   public:
    explicit Source(Env* env) : env_(env) {}
    Result<void> select_monitor(std::size_t index) override {
      // Counts failed attempts too, which lets a test see retries. A bad index returns before
      // selected is changed, so the old monitor stays.
      ++env_->selects;
      if (index >= env_->monitors.size()) return make_error("no display {}", index);
      env_->selected = index;
      return ok();
    }
    std::vector<capture::MonitorInfo> monitors() const override { return env_->monitors; }
    Result<GrabOutcome> grab(std::uint32_t limit) override {
      // The time limit for a grab is expected to be 33 whatever the target frame rate is.
      EXPECT_EQ(limit, 33u);
      // Raised before the script runs, so the script sees 1 on the first grab.
      ++env_->grabs;
      return env_->script(*env_);
    }

   private:
    Env* env_;
  };
};

std::vector<double> idr_times(const std::vector<Recorded>& s) {
  std::vector<double> out;
  for (const auto& r : s)
    if (r.idr) out.push_back(r.at);
  return out;
}

}  // namespace

// The rate is held between 5 and 60, and the interval is cut to whole milliseconds: 1000 / 60 =
// 16.7 gives 16. A sample lasts as long as the time since the previous one, held between 1 ms and
// 5 s; the first has no previous one and takes the interval.
TEST(PipelineTiming, RateBoundsAndSampleDurations) {
  EXPECT_EQ(pipeline_fps(0), 5u);
  EXPECT_EQ(pipeline_interval(pipeline_fps(0)), 200ms);
  EXPECT_EQ(pipeline_fps(100), 60u);
  EXPECT_EQ(pipeline_interval(pipeline_fps(100)), 16ms);
  EXPECT_EQ(pipeline_interval(pipeline_fps(30)), 33ms);
  const auto t = Clock::now();
  EXPECT_EQ(sample_duration(std::nullopt, t, 33ms), 33ms);
  EXPECT_EQ(sample_duration(t - 60s, t, 33ms), 5s);
  EXPECT_EQ(sample_duration(t - 300us, t, 33ms), 1ms);
  EXPECT_EQ(sample_duration(t - 40ms, t, 33ms), 40ms);
}

TEST(Pipeline, ChangingScreenIsSentAtTheTargetRateWithTheFirstFrameForced) {
  Env env;
  env.script = [](Env& e) -> Result<GrabOutcome> {
    if (e.clock.seconds() >= 3.0) e.stopper.request_stop();
    return e.fresh();
  };
  env.run();
  auto s = env.sink->samples();
  ASSERT_FALSE(s.empty());
  EXPECT_TRUE(s.front().idr);
  EXPECT_EQ(s.front().duration, 33ms);
  // 3 s at 33 ms per iteration.
  EXPECT_NEAR(static_cast<double>(s.size()), 3.0 / 0.033, 2.0);
  for (std::size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i].duration, 33ms);
  // Only the first picture is a key frame, as the run is too short for the ten-second one.
  EXPECT_EQ(idr_times(s).size(), 1u);
  EXPECT_NEAR(env.ctl().sent_fps.load(), 30.0, 1.0);
  EXPECT_GT(env.ctl().sent_kbps.load(), 0u);
  EXPECT_EQ(env.ctl().frame_width.load(), 64u);
  EXPECT_EQ(env.ctl().frame_height.load(), 48u);
  EXPECT_EQ(env.shared.monitors->get(), env.monitors);
  EXPECT_FALSE(env.ctl().keyframe_requested.load());
}

// Targets of 0 and 100 fall back to the bounds of 5 and 60 frames, so 200 ms and 16 ms; 12 lies
// inside them and gives 1000 / 12, cut to 83 ms.
TEST(Pipeline, FrameRateFollowsTheTargetWithinItsBounds) {
  for (auto [target, interval] : {std::pair{0u, 200ms}, std::pair{100u, 16ms}, std::pair{12u, 83ms}}) {
    Env env;
    env.ctl().target_fps = target;
    env.script = [](Env& e) -> Result<GrabOutcome> {
      if (e.clock.seconds() >= 2.0) e.stopper.request_stop();
      return e.fresh();
    };
    env.run();
    auto s = env.sink->samples();
    ASSERT_GT(s.size(), 3u);
    for (std::size_t i = 1; i < s.size(); ++i) ASSERT_EQ(s[i].duration, interval) << target;
  }
}

// Only the first grab brings pixels. The key frames at about 10 s and 20 s therefore have to be
// made from the picture that is already there, and nothing else may be sent in between.
TEST(Pipeline, StillScreenStillGetsAKeyFrameEveryTenSeconds) {
  Env env;
  env.script = [](Env& e) -> Result<GrabOutcome> {
    if (e.clock.seconds() >= 25.0) e.stopper.request_stop();
    if (e.grabs == 1) return e.fresh();
    return e.still();
  };
  env.run();
  auto s = env.sink->samples();
  ASSERT_EQ(s.size(), 3u);
  for (const auto& r : s) EXPECT_TRUE(r.idr);
  // The tolerance covers two iterations of 33 ms.
  EXPECT_NEAR(s[1].at - s[0].at, 10.0, 0.07);
  EXPECT_NEAR(s[2].at - s[1].at, 10.0, 0.07);
  EXPECT_EQ(s[1].duration, 5s);  // the time since the previous sample, capped
}

// The request comes at the first grab after 0.2 s, too close to the key frame at 0. Iterations
// fall on multiples of 33 ms, so the first one past the spacing is the 16th, at 0.528 s, which is
// within one iteration of 0.5 s.
TEST(Pipeline, EarlyKeyFrameRequestIsHeldBackToHalfASecond) {
  Env env;
  bool asked = false;
  env.script = [&asked](Env& e) -> Result<GrabOutcome> {
    if (!asked && e.clock.seconds() >= 0.2) {
      e.ctl().keyframe_requested = true;
      asked = true;
    }
    if (e.clock.seconds() >= 2.0) e.stopper.request_stop();
    return e.fresh();
  };
  env.run();
  auto idr = idr_times(env.sink->samples());
  ASSERT_EQ(idr.size(), 2u);
  EXPECT_LT(idr[0], 0.001);
  EXPECT_GE(idr[1] - idr[0], 0.5);
  EXPECT_LE(idr[1] - idr[0], 0.5 + 0.034);
}

// By 1.2 s the half-second spacing since the first key frame is long over, so the request may wait
// for one iteration at most.
TEST(Pipeline, LateRequestIsServedAtOnce) {
  Env env;
  bool asked = false;
  double asked_at = 0;
  env.script = [&](Env& e) -> Result<GrabOutcome> {
    if (!asked && e.clock.seconds() >= 1.2) {
      e.ctl().keyframe_requested = true;
      asked = true;
      asked_at = e.clock.seconds();
    }
    if (e.clock.seconds() >= 2.0) e.stopper.request_stop();
    return e.fresh();
  };
  env.run();
  auto idr = idr_times(env.sink->samples());
  ASSERT_EQ(idr.size(), 2u);
  EXPECT_NEAR(idr[1], asked_at, 0.034);
}

TEST(Pipeline, MonitorSwitchToAnotherSizeForcesAKeyFrameAtTheNewSize) {
  Env env;
  env.monitors.push_back(monitor(1, 96, 64));
  double switched_at = 0;
  env.script = [&](Env& e) -> Result<GrabOutcome> {
    // Zero stands for "not switched yet", so the switch is made once.
    if (switched_at == 0 && e.clock.seconds() >= 1.0) {
      e.ctl().selected_monitor = 1;
      switched_at = e.clock.seconds();
    }
    if (e.clock.seconds() >= 2.0) e.stopper.request_stop();
    return e.fresh();
  };
  env.run();
  auto s = env.sink->samples();
  auto idr = idr_times(s);
  ASSERT_EQ(idr.size(), 2u);
  // The monitor for the current grab is already chosen when the script changes the selection, so
  // the new size appears in a later iteration, within two of them.
  EXPECT_GT(idr[1], switched_at);
  EXPECT_LT(idr[1] - switched_at, 0.07);
  EXPECT_EQ(env.ctl().frame_width.load(), 96u);
  EXPECT_EQ(env.ctl().frame_height.load(), 64u);
  // One decoder reads the whole stream across the change of size, as a viewer would, and the last
  // picture has to have the new size.
  test::H264Decoder dec;
  std::optional<test::DecodedPicture> last;
  for (const auto& r : s)
    if (auto p = dec.decode(r.data)) last = p;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->width, 96);
  EXPECT_EQ(last->height, 64);
}

// Monitor 5 does not exist. The pipeline has to try it again before every grab, giving 10 attempts
// for 10 grabs, while pictures of monitor 0 go on. The tenth grab requests the stop, and its
// picture is still sent.
TEST(Pipeline, MissingMonitorKeepsTheOldOneAndIsRetried) {
  Env env;
  env.ctl().selected_monitor = 5;
  env.script = [](Env& e) -> Result<GrabOutcome> {
    if (e.grabs >= 10) e.stopper.request_stop();
    return e.fresh();
  };
  env.run();
  EXPECT_EQ(env.selects, 10);
  EXPECT_EQ(env.selected, 0u);
  EXPECT_EQ(env.sink->samples().size(), 10u);
}

TEST(Pipeline, CaptureErrorsAndLayoutChangesBackOff) {
  Env env;
  std::vector<double> grab_times;
  env.script = [&](Env& e) -> Result<GrabOutcome> {
    grab_times.push_back(e.clock.seconds());
    if (e.clock.seconds() >= 1.0) e.stopper.request_stop();
    // Grab 2 fails at 0.033 s, so grab 3 comes at 0.183 s; that one reports a new layout, so grab
    // 4 comes at 0.283 s. The narrow tolerance shows that each pause replaces the usual 33 ms
    // instead of adding to them.
    switch (e.grabs) {
      case 2:
        return make_error("unsupported X11 visual (depth {})", 16);
      case 3:
        return GrabOutcome(capture::GrabLayoutChanged{});
      default:
        return e.fresh();
    }
  };
  env.run();
  ASSERT_GE(grab_times.size(), 5u);
  EXPECT_NEAR(grab_times[2] - grab_times[1], 0.150, 0.0005);  // the error's pause
  EXPECT_NEAR(grab_times[3] - grab_times[2], 0.100, 0.0005);  // the layout change's pause
  // The layout change asked for a key frame; it came less than 0.5 s after the first one, so it waits for 0.5 s.
  auto idr = idr_times(env.sink->samples());
  ASSERT_EQ(idr.size(), 2u);
  EXPECT_GE(idr[1], 0.5);
  EXPECT_LE(idr[1], 0.5 + 0.034);
}

// The flag is set again inside every grab, after the loop may already have looked at it. Key
// frames then come every 16 iterations, at about 0, 0.528, 1.056 and 1.584 s, which makes the four
// expected before the stop.
TEST(Pipeline, RequestArrivingDuringCaptureStillKeepsTheSpacing) {
  Env env;
  env.script = [](Env& e) -> Result<GrabOutcome> {
    e.ctl().keyframe_requested = true;  // a viewer asking without pause
    if (e.clock.seconds() >= 2.0) e.stopper.request_stop();
    return e.fresh();
  };
  env.run();
  auto idr = idr_times(env.sink->samples());
  ASSERT_GE(idr.size(), 4u);
  for (std::size_t i = 1; i < idr.size(); ++i) {
    EXPECT_GE(idr[i] - idr[i - 1], 0.5);
    EXPECT_LE(idr[i] - idr[i - 1], 0.5 + 0.034);
  }
}

// No script requests a stop here, so the call returns only because the pipeline gives up when the
// capturer cannot be opened.
TEST(Pipeline, CapturerThatCannotOpenEndsAtOnce) {
  Env env;
  run_video_pipeline(
      env.shared, []() -> Result<std::unique_ptr<capture::DesktopCapturer>> { return Error("no X screen"); },
      env.clock);
  EXPECT_TRUE(env.sink->samples().empty());
}

TEST(Pipeline, QualityChangeAfterTheFirstFrameKeepsTheStreamGoing) {
  Env env;
  env.script = [](Env& e) -> Result<GrabOutcome> {
    // Both targets change while the encoder is running. It has to be adjusted in place: a new
    // encoder would begin with another IDR picture. The new interval is 1000 / 15, cut to 66 ms.
    if (e.grabs == 3) {
      e.ctl().target_bitrate_bps = 2'000'000;
      e.ctl().target_fps = 15;
    }
    if (e.clock.seconds() >= 2.0) e.stopper.request_stop();
    return e.fresh();
  };
  env.run();
  auto s = env.sink->samples();
  EXPECT_EQ(idr_times(s).size(), 1u);  // no new encoder, so no new stream start
  EXPECT_EQ(s.back().duration, 66ms);
}

TEST(PipelineOnX11, StreamsARealScreenUntilStopped) {
  test::Xvfb x("320x240x24");
  test::ScopedEnv env;
  // The opener takes no arguments, so the display reaches it through the environment; the session
  // variables are cleared to keep the desktop that runs the test out of it.
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", x.display());
  // An empty X screen does not change by itself. Moving the pointer all the time gives the
  // capturer something new to send.
  auto painter =
      test::Child({"sh", "-c", "while :; do xdotool mousemove_relative 3 2 >/dev/null 2>&1; sleep 0.02; done"},
                  {{"DISPLAY", x.display()}});
  auto sink = std::make_shared<RecordingSink>(nullptr);
  std::stop_source stopper;
  VideoPipelineShared shared = shared_for(sink, Clock::now(), stopper.get_token());
  std::thread worker(
      [shared] { run_video_pipeline(shared, platform::x11::open_x11_desktop_capturer, system_pipeline_clock()); });
  ASSERT_TRUE(test::wait_until([&] { return sink->samples().size() >= 10; }, 10s));
  stopper.request_stop();
  const auto stopped = Clock::now();
  worker.join();
  // The loop has to notice the stop within a second, even on a real screen.
  EXPECT_LT(Clock::now() - stopped, 1s);
  auto s = sink->samples();
  EXPECT_TRUE(s.front().idr);
  auto list = shared.monitors->get();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].width, 320u);
  EXPECT_EQ(shared.controls->frame_width.load(), 320u);
  test::H264Decoder dec;
  int decoded = 0;
  for (const auto& r : s)
    if (auto p = dec.decode(r.data)) {
      EXPECT_EQ(p->width, 320);
      EXPECT_EQ(p->height, 240);
      ++decoded;
    }
  EXPECT_GE(decoded, 5);
}

TEST(PipelineLog, EncoderLineOnceAndStatsWithTheNewTarget) {
  test::TempDir dir;
  test::ScopedEnv env;
  // Set before logging is set up, so that the log file lands in the temporary directory and is
  // read back without colour codes.
  env.set("LOCALAPPDATA", dir.path().string()).set("NO_COLOR", "1").unset("KIV_LOG");
  log::setup_logging();
  Env e;
  e.script = [](Env& s) -> Result<GrabOutcome> {
    // The target changes after the encoder was created, so the encoder line still shows 1500 kbps
    // while the statistics show 2000.
    if (s.grabs == 3) s.ctl().target_bitrate_bps = 2'000'000;
    if (s.grabs == 5) return make_error("unsupported X11 visual (depth {})", 16);
    // Eleven seconds are enough for one statistics line but not for a second.
    if (s.clock.seconds() >= 11.0) s.stopper.request_stop();
    return s.fresh();
  };
  e.run();
  const std::string text = test::read_file(log::log_file_path());
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("kiv_zuvu_agent::webrtc_peer: Video encoder: capture 64x48 -> encode 64x48 @ 1500 kbps, 30 fps"), 1u)
      << text;
  EXPECT_EQ(count("First video frame encoded after "), 1u);
  EXPECT_EQ(count("WARN kiv_zuvu_agent::webrtc_peer: Capture loop error: unsupported X11 visual (depth 16)"), 1u)
      << text;
  EXPECT_EQ(count("Video stats: "), 1u);
  EXPECT_EQ(count("kbps (target 2000 kbps @ 30 fps)"), 1u) << text;
}

TEST(PipelineOnX11, StartsOnABlockingWorkerOfTheRuntime) {
  test::Xvfb x("64x48x24");
  test::ScopedEnv env;
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", x.display());
  auto sink = std::make_shared<RecordingSink>(nullptr);
  std::stop_source stopper;
  VideoPipelineShared shared = shared_for(sink, Clock::now(), stopper.get_token());
  start_video_pipeline(shared, platform::x11::open_x11_desktop_capturer);
  // A still screen: the first frame, which is a key frame, and nothing more until a request.
  ASSERT_TRUE(test::wait_until([&] { return sink->samples().size() == 1; }, 10s));
  EXPECT_TRUE(sink->samples()[0].idr);
  // The screen is still unchanged, so the second sample answers the request and not a new picture.
  shared.controls->keyframe_requested = true;
  ASSERT_TRUE(test::wait_until([&] { return sink->samples().size() == 2; }, 10s));
  EXPECT_TRUE(sink->samples()[1].idr);
  // After the stop two owners of the sink remain, the local pointer and the one in shared. A third
  // would mean that the worker still holds its copy.
  stopper.request_stop();
  // The worker lets go of the shared values when it ends.
  EXPECT_TRUE(test::wait_until([&] { return sink.use_count() == 2; }, 5s));
}
