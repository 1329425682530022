// Decode cost per 1920x1080 picture of desktop-like content: the viewer's OpenH264 decoder with the frame
// packet built from each picture, and ffmpeg's h264 decoder (one thread) on the same stream as the reference
// of the same run. The stream is made here with the host's encoder from synthetic desktop pictures (a gradient
// background, a chequered panel, moving windows).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "encode/h264_encoder.hpp"
#include "viewer/access_units.hpp"
#include "viewer/frame_packet.hpp"
#include "viewer/h264_decoder.hpp"

namespace {

constexpr int W = 1920, H = 1080, kFrames = 120;

struct Stream {
  std::vector<std::vector<std::uint8_t>> units;
  std::string path;
};

const Stream& stream() {
  static Stream s = [] {
    Stream out;
    auto enc = kiv::encode::create_h264_encoder(W, H, 8000000, 30);
    if (!enc) {
      std::fprintf(stderr, "encoder: %s\n", enc.error().text().c_str());
      std::exit(2);
    }
    std::vector<std::uint8_t> px(static_cast<std::size_t>(W) * H * 4);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        auto* p = &px[(static_cast<std::size_t>(y) * W + x) * 4];
        const bool panel = x > 1200 && y > 200 && y < 900;
        p[0] = panel ? (((x / 8) ^ (y / 8)) & 1 ? 230 : 30) : static_cast<std::uint8_t>(x * 255 / W);
        p[1] = panel ? p[0] : static_cast<std::uint8_t>(y * 255 / H);
        p[2] = panel ? p[0] : 120;
        p[3] = 0;
      }
    for (int f = 0; f < kFrames; ++f) {
      for (int k = 0; k < 4; ++k) {
        const int x0 = (f * (9 + k) + k * 350) % (W - 400), y0 = (f * (4 + k) + k * 200) % (H - 300);
        for (int y = y0; y < y0 + 300; ++y)
          for (int x = x0; x < x0 + 400; ++x) {
            auto* p = &px[(static_cast<std::size_t>(y) * W + x) * 4];
            p[0] = static_cast<std::uint8_t>(40 * k + f);
            p[1] = static_cast<std::uint8_t>(200 - 30 * k);
            p[2] = static_cast<std::uint8_t>((y - y0) < 24 ? 250 : 90);
          }
      }
      if (!kiv::encode::convert_bgrx_frame(*enc, px, static_cast<std::size_t>(W) * 4)) std::exit(2);
      auto au = kiv::encode::encode_h264_frame(*enc);
      if (au && !au->empty()) out.units.push_back(std::move(*au));
    }
    out.path = "/tmp/kiv-viewer-bench-" + std::to_string(getpid()) + ".h264";
    std::ofstream file(out.path, std::ios::binary);
    for (auto& u : out.units)
      file.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    return out;
  }();
  return s;
}

void BM_ViewerDecodeAndPacket(benchmark::State& state) {
  const auto& s = stream();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto dec = kiv::viewer::H264Decoder::create();
    std::uint32_t n = 0;
    for (const auto& u : s.units) {
      auto out = dec->decode(u);
      if (out.picture) {
        auto p = kiv::viewer::build_frame_packet(*out.picture, ++n);
        bytes += p->size();
        benchmark::DoNotOptimize(p->data());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.units.size()));
  // Seconds per picture (real time per iteration / pictures); the two lines' ratio is the figure to read.
  state.counters["s_per_frame"] = benchmark::Counter(
      static_cast<double>(s.units.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ViewerDecodeAndPacket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_FfmpegH264OneThread(benchmark::State& state) {
  const auto& s = stream();
  const std::string cmd = "ffmpeg -v error -threads 1 -f h264 -i " + s.path + " -f null - 2>/dev/null";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.units.size()));
  // Seconds per picture (real time per iteration / pictures); the two lines' ratio is the figure to read.
  state.counters["s_per_frame"] = benchmark::Counter(
      static_cast<double>(s.units.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FfmpegH264OneThread)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
