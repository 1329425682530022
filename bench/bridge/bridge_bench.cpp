// Frame packets (3,110,416 bytes: a 1080p I420 frame with its header) and tiny JSON round trips through the
// page's bridge, measured inside the real web view; the reference is one in-process copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell_harness.hpp"

namespace {

constexpr std::size_t kFrame = 3'110'416;

double copies_per_second() {
  std::vector<std::uint8_t> src(kFrame, 7), dst(kFrame);
  auto start = std::chrono::steady_clock::now();
  int n = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
    std::memcpy(dst.data(), src.data(), kFrame);
    benchmark::DoNotOptimize(dst.data());
    ++n;
  }
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Bridge(benchmark::State& state) {
  ::setenv("KIV_SHELL_TEST_HOST", KIV_SHELL_TEST_HOST_PATH, 0);
  for (auto _ : state) {
    auto run = kiv::test::run_shell_host("index.html?cases=bench&seconds=3");
    auto r = run.report("bench");
    if (!r.is_object()) {
      state.SkipWithError("the bridge benchmark page did not report");
      return;
    }
    double fps = r["framesPerSecond"].get<double>();
    double ref = copies_per_second();
    state.counters["frame_replies_per_s"] = fps;
    state.counters["frame_MB_per_s"] = r["megabytesPerSecond"].get<double>();
    state.counters["json_round_trips_per_s"] = r["pingsPerSecond"].get<double>();
    state.counters["memcpy_frames_per_s"] = ref;
    state.counters["bridge_vs_memcpy"] = fps / ref;
  }
}
BENCHMARK(BM_Bridge)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
