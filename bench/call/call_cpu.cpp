// The whole two-way call on this machine: two call peers of this program (as two agents would hold them), each
// sending 1280x720 camera-like video at 15 frames/s and 20 ms audio pieces, and pulling what the other sends,
// for a given time; prints the CPU time per second of call of the process (both ends together).
// Run inside a network namespace with two addresses (run.sh makes it): the ICE filter refuses loopback.
//   call_cpu SECONDS
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "call/call.hpp"
#include "support/block_on.hpp"
#include "../../tests/call/call_end.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<std::vector<std::uint8_t>> camera_frames(int w, int h, int count, unsigned seed) {
  std::mt19937 rng(seed);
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

}  // namespace

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::atoi(argv[1]) : 10;
  constexpr int kW = 1280, kH = 720;
  test::CallEnd a("cpu"), b("cpu");
  if (!a.create().ok() || !b.create().ok()) return 2;
  if (auto r = test::negotiate(a, b); !r) {
    std::fprintf(stderr, "negotiate: %s\n", r.error().text().c_str());
    return 2;
  }
  const auto fa = camera_frames(kW, kH, 30, 1), fb = camera_frames(kW, kH, 30, 2);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> pulled{0}, frames{0};
  // Each end as its UI would run: a sender paced by the clock and a poller of each kind.
  auto sender = [&](test::CallEnd& end, const std::vector<std::vector<std::uint8_t>>& pics) {
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; !stop; ++tick) {
      (void)end.push_audio(test::sine(static_cast<std::size_t>(tick) * 960, 960));
      if (tick % 10 == 0 || tick % 10 == 3 || tick % 10 == 7) (void)end.push_video(kW, kH, pics[tick % pics.size()]);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  };
  auto audio_poller = [&](test::CallEnd& end) {
    while (!stop) pulled += end.pull_audio().size();
  };
  auto video_poller = [&](test::CallEnd& end) {
    std::uint32_t last = 0;
    while (!stop) {
      auto f = end.next_frame(last);
      if (f.size() >= 16) {
        last = static_cast<std::uint32_t>(f[8] | f[9] << 8 | f[10] << 16 | f[11] << 24);
        ++frames;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(sender, std::ref(a), std::cref(fa));
  threads.emplace_back(sender, std::ref(b), std::cref(fb));
  for (auto* e : {&a, &b}) {
    threads.emplace_back(audio_poller, std::ref(*e));
    threads.emplace_back(video_poller, std::ref(*e));
  }
  std::this_thread::sleep_for(2s);  // past the start
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto p0 = pulled.load();
  const auto f0 = frames.load();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  const double cpu = cpu_seconds() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto p = pulled.load() - p0;
  const auto f = frames.load() - f0;
  stop = true;
  for (auto& t : threads) t.join();
  std::printf(
      "kiv two-way call (720p15 + Opus each way, both ends): %.3f CPU s per s of call (%.1f%% of one core); "
      "%.1f frames/s and %.0f samples/s decoded per end\n",
      cpu / wall, 100 * cpu / wall, f / wall / 2, p / wall / 2);
  test::block_on(call::call_close(a.registry, a.id));
  test::block_on(call::call_close(b.registry, b.id));
  return 0;
}
