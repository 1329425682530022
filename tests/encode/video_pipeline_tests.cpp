#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <random>
#include <mutex>
#include <thread>

#include "app_log/app_log.hpp"
#include "encode/fake_pipeline_clock.hpp"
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
using FakeClock = test::FakePipelineClock;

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

struct Env {
  FakeClock clock;
  std::stop_source stopper;
  VideoPipelineShared shared;
  std::shared_ptr<RecordingSink> sink;
  std::vector<capture::MonitorInfo> monitors{monitor(0, 64, 48)};
  std::size_t selected = 0;
  int grabs = 0;
  int selects = 0;
  std::uint32_t limit = 33;  // of the latest grab
  Script script;

  Env() : sink(std::make_shared<RecordingSink>(&clock)) { shared = shared_for(sink, clock.now(), stopper.get_token()); }
  StreamControls& ctl() { return *shared.controls; }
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
    const auto& m = monitors[selected];
    return GrabOutcome(picture(m.width, m.height, grabs));
  }
  // A still screen: the grab itself paces the loop as the capturer does, waiting the limit it was given.
  Result<GrabOutcome> still() {
    clock.advance(std::chrono::milliseconds(limit));
    return GrabOutcome(capture::GrabUnchanged{});
  }

  class Source final : public capture::DesktopCapturer {
   public:
    explicit Source(Env* env) : env_(env) {}
    Result<void> select_monitor(std::size_t index) override {
      ++env_->selects;
      if (index >= env_->monitors.size()) return make_error("no display {}", index);
      env_->selected = index;
      return ok();
    }
    std::vector<capture::MonitorInfo> monitors() const override { return env_->monitors; }
    Result<GrabOutcome> grab(std::uint32_t limit) override {
      // Never longer than the still-screen limit.
      EXPECT_LE(limit, 33u);
      env_->limit = limit;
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

// Content changing about as often as the rounds come (60 fps asked, rounds 16 ms apart) slips against them: the
// change that lands just after a grab is taken a quarter interval later, not a whole still-screen wait later, so
// nearly every change is sent. `hz` is the content's rate.
TEST(Pipeline, ContentChangingAtAboutTheFrameRateIsSentAtItsRate) {
  for (double hz : {60.0, 58.0, 55.0}) {
    Env env;
    env.ctl().target_fps = 60;
    long shown = -1;
    env.script = [&](Env& e) -> Result<GrabOutcome> {
      if (e.clock.seconds() >= 3.0) e.stopper.request_stop();
      const long change = static_cast<long>(e.clock.seconds() * hz);
      if (change == shown) return e.still();
      shown = change;
      return e.fresh();
    };
    env.run();
    EXPECT_GE(static_cast<double>(env.sink->samples().size()), 3.0 * hz * 0.97) << hz;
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

// A busy full-screen picture: noise that no encoder squeezes into a low rate's budget in one frame.
CapturedFrame noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    px[i] = static_cast<std::uint8_t>(x);
    px[i + 1] = static_cast<std::uint8_t>(x >> 8);
    px[i + 2] = static_cast<std::uint8_t>(x >> 16);
    px[i + 3] = 255;
  }
  return CapturedFrame{std::make_shared<const capture::FrameBytes>(std::move(px)), w, h, w * 4};
}

// A full-screen change the rate control skips, on a screen that then stays still: the skipped picture is encoded
// again on the next rounds, at the loop's pace, until it is sent, and each change is decoded by the viewer.
TEST(Pipeline, PictureSkippedByTheRateControlIsEncodedAgainUntilSent) {
  Env env;
  env.monitors = {monitor(0, 320, 240)};
  env.ctl().target_bitrate_bps = 250'000;
  std::vector<CapturedFrame> shown;  // each change, in order
  std::vector<double> changed_at;
  std::vector<double> grab_times;
  env.script = [&](Env& e) -> Result<GrabOutcome> {
    const double t = e.clock.seconds();
    grab_times.push_back(t);
    if (t >= 6.0) e.stopper.request_stop();
    // A change every 1.5 s, still in between.
    if (changed_at.empty() || t - changed_at.back() >= 1.5) {
      changed_at.push_back(t);
      shown.push_back(noise(320, 240, static_cast<std::uint32_t>(shown.size()) + 1));
      return GrabOutcome(shown.back());
    }
    return e.still();
  };
  env.run();
  auto s = env.sink->samples();
  ASSERT_GE(changed_at.size(), 4u);
  // The rounds keep their pace while the picture is retried; once a change is sent, the round after it grabs the
  // screen once more a quarter interval later (at most once a change).
  std::size_t early = 0;
  for (std::size_t i = 1; i < grab_times.size(); ++i) {
    const double gap = grab_times[i] - grab_times[i - 1];
    if (std::abs(gap - 0.008) < 0.0005) {
      ++early;
      continue;
    }
    ASSERT_NEAR(gap, 0.033, 0.0005) << i;
  }
  EXPECT_LE(early, changed_at.size());

  // Which change each sample shows: the one whose converted picture the decoded one is nearest to.
  std::vector<std::vector<std::uint8_t>> reference;
  for (const auto& f : shown) {
    auto enc = create_h264_encoder(320, 240, 1'000'000, 30);
    ASSERT_TRUE(enc.ok());
    ASSERT_TRUE(convert_bgrx_frame(*enc, f.data(), f.stride).ok());
    reference.emplace_back(enc->i420().begin(), enc->i420().end());
  }
  test::H264Decoder dec;
  std::vector<double> arrived(changed_at.size(), -1);
  for (const auto& r : s) {
    auto p = dec.decode(r.data);
    ASSERT_TRUE(p);
    std::size_t best = 0;
    for (std::size_t k = 1; k < reference.size(); ++k)
      if (test::psnr(p->i420, reference[k]) > test::psnr(p->i420, reference[best])) best = k;
    if (arrived[best] < 0) arrived[best] = r.at;
  }
  for (std::size_t k = 0; k + 1 < changed_at.size(); ++k) {
    ASSERT_GE(arrived[k], 0) << "change " << k << " at " << changed_at[k] << " s never reached the viewer";
    EXPECT_LT(arrived[k] - changed_at[k], 1.0) << "change " << k;
    RecordProperty("change_" + std::to_string(k) + "_ms",
                   std::to_string(std::lround((arrived[k] - changed_at[k]) * 1000)));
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

namespace {

// A busy desktop: a page of text-like glyphs, dark on light, different in every cell.
CapturedFrame busy_screen(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 235);
  std::mt19937 rng(7);
  for (std::uint32_t cy = 0; cy + 16 <= h; cy += 16)
    for (std::uint32_t cx = 0; cx + 8 <= w; cx += 8) {
      if (rng() % 5 == 0) continue;  // spaces
      const std::uint32_t glyph = static_cast<std::uint32_t>(rng());
      for (std::uint32_t y = 3; y < 14; ++y)
        for (std::uint32_t x = 1; x < 7; ++x) {
          if (!((glyph >> ((x * 5 + y * 3) % 32)) & 1)) continue;
          std::uint8_t* p = &px[(std::size_t{cy + y} * w + cx + x) * 4];
          p[0] = 30;
          p[1] = 30;
          p[2] = 40;
        }
    }
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return CapturedFrame{std::make_shared<const capture::FrameBytes>(std::move(px)), w, h, w * 4};
}

CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  return CapturedFrame{std::make_shared<const capture::FrameBytes>(std::move(px)), w, h, w * 4};
}

// A screen whose pictures change when the test says; a grab with no change waits for one up to its limit, as
// the X11 capturer does.
class SwitchingScreen final : public capture::DesktopCapturer {
 public:
  SwitchingScreen(std::uint32_t w, std::uint32_t h, CapturedFrame first) : w_(w), h_(h), frame_(std::move(first)) {}
  void show(CapturedFrame f) {
    std::lock_guard lock(m_);
    frame_ = std::move(f);
    ++generation_;
    cv_.notify_all();
  }
  Result<void> select_monitor(std::size_t) override { return ok(); }
  std::vector<capture::MonitorInfo> monitors() const override { return {monitor(0, w_, h_)}; }
  Result<GrabOutcome> grab(std::uint32_t limit) override {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(limit), [&] { return generation_ != taken_; }))
      return GrabOutcome(capture::GrabUnchanged{});
    taken_ = generation_;
    return GrabOutcome(frame_);
  }

 private:
  std::uint32_t w_, h_;
  std::mutex m_;
  std::condition_variable cv_;
  CapturedFrame frame_;
  std::uint64_t generation_ = 1, taken_ = 0;
};

// The far end: decodes each sample and notes when it first shows each picture of the scenario.
class DecodingViewer final : public VideoSampleSink {
 public:
  explicit DecodingViewer(std::vector<std::vector<std::uint8_t>> references) : references_(std::move(references)) {}
  Result<void> write_sample(VideoSample s) override {
    auto p = decoder_.decode(s.data);
    if (!p) return ok();
    std::size_t best = 0;
    double best_error = 1e18;
    for (std::size_t k = 0; k < references_.size(); ++k) {
      double error = 0;
      // Luma on a sparse grid tells the pictures apart.
      for (std::size_t i = 0; i < std::size_t(p->width) * p->height; i += 61)
        error += std::abs(double(p->i420[i]) - double(references_[k][i]));
      if (error < best_error) best_error = error, best = k;
    }
    std::lock_guard lock(m_);
    shown_.push_back({Clock::now(), best});
    return ok();
  }
  std::vector<std::pair<Clock::time_point, std::size_t>> shown() {
    std::lock_guard lock(m_);
    return shown_;
  }

 private:
  test::H264Decoder decoder_;
  std::vector<std::vector<std::uint8_t>> references_;
  std::mutex m_;
  std::vector<std::pair<Clock::time_point, std::size_t>> shown_;
};

struct SwitchFigures {
  std::vector<double> ms;  // per change; negative: never shown
};

// A window covering a busy screen and switching colour every 300-460 ms, on the real pipeline and encoder with
// the session's start settings: the time from each change until the far end decodes it, or -1 when the far end
// never shows it before the next change.
SwitchFigures full_screen_switches(std::uint32_t w, std::uint32_t h, int changes) {
  std::vector<CapturedFrame> pictures{busy_screen(w, h), solid(w, h, 200, 40, 40), solid(w, h, 40, 60, 200),
                                      solid(w, h, 40, 190, 60)};
  std::vector<std::vector<std::uint8_t>> references;
  for (const auto& f : pictures) {
    auto enc = create_h264_encoder(w, h, 1'500'000, 30);
    EXPECT_TRUE(enc.ok());
    EXPECT_TRUE(convert_bgrx_frame(*enc, f.data(), f.stride).ok());
    references.emplace_back(enc->i420().begin(), enc->i420().end());
  }
  auto viewer = std::make_shared<DecodingViewer>(references);
  auto screen = std::make_shared<SwitchingScreen>(w, h, pictures[0]);
  std::stop_source stopper;
  VideoPipelineShared shared = shared_for(viewer, Clock::now(), stopper.get_token());
  std::thread worker([&] {
    run_video_pipeline(
        shared,
        [screen]() -> Result<std::unique_ptr<capture::DesktopCapturer>> {
          struct Borrowed final : capture::DesktopCapturer {
            std::shared_ptr<SwitchingScreen> s;
            Result<void> select_monitor(std::size_t i) override { return s->select_monitor(i); }
            std::vector<capture::MonitorInfo> monitors() const override { return s->monitors(); }
            Result<GrabOutcome> grab(std::uint32_t limit) override { return s->grab(limit); }
          };
          auto b = std::make_unique<Borrowed>();
          b->s = screen;
          return std::unique_ptr<capture::DesktopCapturer>(std::move(b));
        },
        system_pipeline_clock());
  });
  EXPECT_TRUE(test::wait_until([&] { return !viewer->shown().empty(); }, 10s));
  std::this_thread::sleep_for(1s);  // past the first key frame's burst
  std::mt19937 rng(11);
  std::vector<std::pair<Clock::time_point, std::size_t>> made;
  std::size_t current = 0;
  for (int i = 0; i < changes; ++i) {
    // The window covering the screen takes the next colour.
    current = 1 + static_cast<std::size_t>(i % 3);
    made.emplace_back(Clock::now(), current);
    screen->show(pictures[current]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 161));
  }
  std::this_thread::sleep_for(2s);
  stopper.request_stop();
  worker.join();

  SwitchFigures out;
  const auto shown = viewer->shown();
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto until = i + 1 < made.size() ? made[i + 1].first : Clock::time_point::max();
    double ms = -1;
    for (const auto& [at, which] : shown)
      if (at >= made[i].first && at < until && which == made[i].second) {
        ms = std::chrono::duration<double, std::milli>(at - made[i].first).count();
        break;
      }
    out.ms.push_back(ms);
  }
  return out;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

// Every full-screen change reaches the far end, each before the next change is made (the rate control's skips
// are made up on the next rounds). The latency figures are printed, not asserted.
TEST(PipelineScenario, FullScreenSwitchesAllReachTheViewer) {
  for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{1280u, 720u}}) {
    const auto figures = full_screen_switches(w, h, 24);
    for (std::size_t i = 0; i < figures.ms.size(); ++i)
      EXPECT_GE(figures.ms[i], 0) << w << "x" << h << ": change " << i << " never reached the viewer";
    const double median = percentile(figures.ms, 0.5), p90 = percentile(figures.ms, 0.9);
    const double max = *std::max_element(figures.ms.begin(), figures.ms.end());
    std::printf("full-screen switches at %ux%u: median %.0f ms, p90 %.0f ms, max %.0f ms\n", w, h, median, p90, max);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    RecordProperty("median_ms_" + size, std::to_string(std::lround(median)));
    RecordProperty("p90_ms_" + size, std::to_string(std::lround(p90)));
  }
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
