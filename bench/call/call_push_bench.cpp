// The call's sending cost through its commands' operations: call_push_video per 1280x720 and 1920x1080 frame
// of camera-like pictures (a gradient, sensor noise, a moving object), encode included, pushed at the call's
// 15 frames/s so that the rate control sees the frame rate it was set for; and call_push_audio per 20 ms of
// speech-like PCM. The figure to read is the process CPU time per iteration (run.sh pins it to one core).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "call/call.hpp"
#include "support/block_on.hpp"

using namespace kiv;

namespace {

using kiv::test::block_on;

std::shared_ptr<call::CallRegistry> new_call() {
  auto reg = std::make_shared<call::CallRegistry>();
  if (!block_on(call::call_create(reg, "bench", {}, nullptr))) std::exit(2);
  // Negotiated as an offer so that the tracks exist and the samples are written as in a call.
  if (!block_on(call::call_create_offer(reg, "bench"))) std::exit(2);
  return reg;
}

std::vector<std::vector<std::uint8_t>> camera_frames(int w, int h, int count) {
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int f = 0; f < count; ++f) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3 / 2);
    const int ox = (f * 13) % (w / 2), oy = h / 3 + static_cast<int>(40 * std::sin(f * 0.2));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int v = 60 + (x * 120 / w) + (y * 40 / h) + static_cast<int>(rng() % 7) - 3;
        if (x > ox && x < ox + w / 4 && y > oy && y < oy + h / 3) v = 180 + static_cast<int>(rng() % 5);
        px[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(std::clamp(v, 16, 235));
      }
    for (std::size_t i = static_cast<std::size_t>(w) * h; i < px.size(); ++i)
      px[i] = static_cast<std::uint8_t>(120 + rng() % 5);
    frames.push_back(std::move(px));
  }
  return frames;
}

void push_video(benchmark::State& state, int w, int h) {
  auto reg = new_call();
  const auto frames = camera_frames(w, h, 30);
  std::size_t i = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    call::RawRequest r{{{"x-call-id", "bench"}, {"x-width", std::to_string(w)}, {"x-height", std::to_string(h)}},
                       frames[i++ % frames.size()]};
    if (!block_on(call::call_push_video(reg, std::move(r)))) state.SkipWithError("push failed");
    // Paced at 15 frames/s; the wait costs no CPU time.
    next += std::chrono::microseconds(66667);
    std::this_thread::sleep_until(next);
  }
  block_on(call::call_close(reg, "bench"));
}

void BM_PushVideo720p(benchmark::State& s) { push_video(s, 1280, 720); }
void BM_PushVideo1080p(benchmark::State& s) { push_video(s, 1920, 1080); }

void BM_PushAudio20ms(benchmark::State& state) {
  auto reg = new_call();
  std::vector<std::uint8_t> pcm(960 * 2);
  std::size_t t = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t k = 0; k < 960; ++k, ++t) {
      // A voice-like mix of a few partials with a slow envelope.
      const double x = t / 48000.0;
      const double v =
          6000 * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * x)) *
          (std::sin(2 * M_PI * 180 * x) + 0.5 * std::sin(2 * M_PI * 360 * x) + 0.25 * std::sin(2 * M_PI * 1100 * x));
      const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
      pcm[2 * k] = static_cast<std::uint8_t>(u & 0xff);
      pcm[2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    call::RawRequest r{{{"x-call-id", "bench"}}, pcm};
    state.ResumeTiming();
    if (!block_on(call::call_push_audio(reg, std::move(r)))) state.SkipWithError("push failed");
  }
  block_on(call::call_close(reg, "bench"));
}

}  // namespace

BENCHMARK(BM_PushVideo720p)->Iterations(90)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushVideo1080p)->Iterations(90)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushAudio20ms)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
