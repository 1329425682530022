// The viewer's page path in the real web view: a synthetic viewer publishes changing pictures at a frame rate
// (or as fast as it can), the page long-polls viewer_next_frame and draws each one with the viewer window's own
// drawer into a canvas filling its 1280x800 window, which the web view then paints. Counters: frames per second
// in the page, milliseconds of CPU per frame of the program, of its main thread and of its web process (the
// painting included), the share of a core the main thread spends, and the latency from publishing a picture to
// its packet being in the page. "Draw" runs the window as the viewer's is made (no compositing layers, the
// native conversion into a 2D canvas); "DrawWebGL" with compositing and the WebGL drawer, as it was before;
// "DrawComposited" the native conversion with compositing;
// "ReceiveOnly" draws nothing. The reference is the same run with the frames over the scheme.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "shell_harness.hpp"

namespace {

enum class Draw { none, native, native_composited, webgl };

void run(benchmark::State& state, int width, int height, int fps, Draw draw, bool scheme) {
  ::setenv("KIV_SHELL_TEST_HOST", KIV_SHELL_TEST_HOST_PATH, 0);
  std::map<std::string, std::optional<std::string>> env{{"KIV_TEST_SYNTHETIC_VIEWER", "1"},
                                                        {"KIV_TEST_SIZE", "1280x800"}};
  if (draw == Draw::none || draw == Draw::native) env["KIV_TEST_COMPOSITING"] = "0";
  // A folder without the extension: the page gets its frames over the scheme.
  if (scheme) env["KIV_TEST_EXTENSIONS_DIR"] = "/nonexistent";
  for (auto _ : state) {
    auto r = kiv::test::run_shell_host("index.html?cases=viewer_bench&seconds=5&width=" + std::to_string(width) +
                                           "&height=" + std::to_string(height) + "&fps=" + std::to_string(fps) +
                                           "&upload=" + (draw == Draw::none ? "0" : "1") +
                                           (draw == Draw::webgl ? "&draw=webgl" : ""),
                                       env, std::chrono::seconds(120));
    auto k = r.report("viewer_bench");
    if (!k.is_object() || !k.contains("frames")) {
      state.SkipWithError("the viewer benchmark page did not report");
      return;
    }
    double frames = k["frames"].get<double>();
    double seconds = k["seconds"].get<double>();
    auto per_frame = [&](const char* key) { return frames > 0 ? k[key].get<double>() * 1000 / frames : -1; };
    if (k["drawer"].is_string()) state.SetLabel("drawn by " + k["drawer"].get<std::string>());
    state.counters["page_fps"] = k["framesPerSecond"].get<double>();
    state.counters["ring_replies"] = k["ringReplies"].get<double>();
    state.counters["scheme_replies"] = k["schemeReplies"].get<double>();
    state.counters["program_ms_per_frame"] = per_frame("programCpu");
    state.counters["main_ms_per_frame"] = per_frame("mainThreadCpu");
    state.counters["web_ms_per_frame"] = per_frame("webCpu");
    state.counters["main_core_pct"] = k["mainThreadCpu"].get<double>() * 100 / seconds;
    state.counters["latency_p50_ms"] = k["latencyMedianMs"].get<double>();
    state.counters["latency_p95_ms"] = k["latencyP95Ms"].get<double>();
  }
}

void BM_Ring1080p60Draw(benchmark::State& s) { run(s, 1920, 1080, 60, Draw::native, false); }
void BM_Ring1080p60DrawWebGL(benchmark::State& s) { run(s, 1920, 1080, 60, Draw::webgl, false); }
void BM_Ring1080p60DrawComposited(benchmark::State& s) { run(s, 1920, 1080, 60, Draw::native_composited, false); }
void BM_Ring720p60Draw(benchmark::State& s) { run(s, 1280, 720, 60, Draw::native, false); }
void BM_Ring1080p60ReceiveOnly(benchmark::State& s) { run(s, 1920, 1080, 60, Draw::none, false); }
void BM_Ring1080pFastestDraw(benchmark::State& s) { run(s, 1920, 1080, 1000, Draw::native, false); }
void BM_Ring1080pFastestDrawWebGL(benchmark::State& s) { run(s, 1920, 1080, 1000, Draw::webgl, false); }
void BM_Scheme1080p60Draw(benchmark::State& s) { run(s, 1920, 1080, 60, Draw::native, true); }
BENCHMARK(BM_Ring1080p60Draw)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ring1080p60DrawWebGL)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ring1080p60DrawComposited)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ring720p60Draw)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ring1080p60ReceiveOnly)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ring1080pFastestDraw)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ring1080pFastestDrawWebGL)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Scheme1080p60Draw)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
