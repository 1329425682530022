// Per-frame cost at 1920x1080 of capture, cursor, conversion (own kernels and libyuv), encoding and the whole
// path, on the X server named by DISPLAY. Extra modes used by run.sh:
//   --paint HZ             keeps the screen changing (moving blocks, moving pointer)
//   --pipeline SECONDS     runs the real video pipeline at 30 fps into a counting sink
//   --measure PID -- CMD   runs CMD and prints its CPU time, wall time and the CPU time of process PID (Xvfb)
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/screen_capturer.hpp"
#include "encode/bgrx_to_i420.hpp"
#include "encode/h264_encoder.hpp"
#include "encode/video_pipeline.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

// Size assumed by the painting, the cursor buffer, the libyuv planes and the encoders of BM_Encode
// and BM_WholePath. The display must match it, because BM_Convert and the interleaved runs take
// the size of their encoder from the grabbed frame instead.
constexpr std::uint32_t W = 1920, H = 1080;

// A client of the X server that changes part of the screen at each step.
class Changer {
 public:
  // A null display name makes xcb read DISPLAY. xcb_connect returns an object even when it fails,
  // so the error state is asked for separately. Drawing goes straight to the root window of the
  // first screen, so no window or window manager is needed.
  Changer() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) {
      std::fprintf(stderr, "no X display (set DISPLAY to a 1920x1080 server)\n");
      std::exit(2);
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  ~Changer() { xcb_disconnect(c_); }
  void background() {
    // A gradient, put in strips that fit a plain request.
    const int strip = 16;
    // One strip is 1920 * 16 * 4 = 122,880 bytes, under the 262,140 bytes that a core X request
    // can hold; the whole picture at once would be over 8 million.
    std::vector<std::uint8_t> px(std::size_t{W} * strip * 4);
    // 1080 is not a multiple of 16: the last strip starts at row 1072, and the 8 rows of it that
    // lie below the screen are clipped by the server.
    for (std::uint32_t y0 = 0; y0 < H; y0 += strip) {
      for (int r = 0; r < strip; ++r)
        for (std::uint32_t x = 0; x < W; ++x) {
          std::uint8_t* p = &px[(std::size_t(r) * W + x) * 4];
          p[0] = static_cast<std::uint8_t>(x * 255 / W);
          p[1] = static_cast<std::uint8_t>((y0 + r) * 255 / H);
          // Squares of 40 pixels that alternate: (0, 0) gives 0 ^ 0 and so 60, (40, 0) gives 1 ^ 0
          // and so 200, (40, 40) gives 1 ^ 1 and so 60 again. They lay hard edges over the two
          // smooth gradients.
          p[2] = static_cast<std::uint8_t>(((x / 40) ^ ((y0 + r) / 40)) & 1 ? 200 : 60);
          p[3] = 0;
        }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, W, strip, 0, static_cast<std::int16_t>(y0), 0,
                    24, static_cast<std::uint32_t>(px.size()), px.data());
    }
    sync();
  }
  // Moves a few blocks and the pointer: a changing desktop, not a new scene each frame.
  void step() {
    ++tick_;
    for (int k = 0; k < 6; ++k) {
      // Each block has its own base colour, which shifts at every tick, so a block changes pixels
      // even where it overlaps its last position. The mask drops what runs over 24 bits.
      const std::uint32_t rgb =
          (0x203040u * static_cast<std::uint32_t>(k + 1) + static_cast<std::uint32_t>(tick_) * 0x010305u) & 0xFFFFFF;
      xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
      // The moduli are the screen size less the block size, so a block stays wholly on the screen:
      // x is at most 1679 and 1679 + 240 = 1919. At tick 1, block 5 is at x = 12 + 1500 = 1512 and
      // y = 8 + 750 = 758. Old positions are not erased, so blocks leave trails.
      xcb_rectangle_t r{static_cast<std::int16_t>((tick_ * (7 + k) + k * 300) % (W - 240)),
                        static_cast<std::int16_t>((tick_ * (3 + k) + k * 150) % (H - 180)), 240, 180};
      xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
    }
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>((tick_ * 11) % W),
                     static_cast<std::int16_t>((tick_ * 5) % H));
    sync();
  }
  // A round trip used as a barrier. Asking for the reply flushes the queued requests, and the
  // server answers only after handling the earlier ones of this connection. Without it a grab made
  // on another connection right after step() could miss the change. The reply itself is not used;
  // free accepts a null one.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* conn() { return c_; }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
  int tick_ = 0;
};

// Opened at first use, so --measure and --pipeline never open this connection. Benchmarks share
// the one object, and the motion goes on from one to the next.
Changer& changer() {
  static Changer c;
  return c;
}

// The capturer behind fresh_frame, opened at first use. BM_Capture and BM_WholePath open their
// own, so what they time does not depend on the state of this one.
platform::x11::ScreenCapturer& capturer() {
  static platform::x11::ScreenCapturer c = [] {
    auto r = platform::x11::open_screen_capturer();
    if (!r) {
      std::fprintf(stderr, "capturer: %s\n", r.error().chain().c_str());
      std::exit(2);
    }
    return std::move(*r);
  }();
  return c;
}

// Steps the screen before every attempt, since a grab can also come back with something other than
// a frame. It returns only once a grab holds a CapturedFrame; an error or another result leads to
// a new step and a new try.
capture::CapturedFrame fresh_frame(platform::x11::ScreenCapturer& c) {
  for (;;) {
    changer().step();
    auto g = platform::x11::grab_screen_frame(c, 0);
    if (g && std::holds_alternative<capture::CapturedFrame>(*g)) return std::get<capture::CapturedFrame>(*g);
  }
}

// A running total for the whole process, all threads included, so callers take the difference of
// two readings.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Grabbed once and kept until the process ends: the conversion benchmarks all read the same
// pixels, which makes their times comparable and keeps capture out of them.
const capture::CapturedFrame& sample_frame() {
  static capture::CapturedFrame f = fresh_frame(capturer());
  return f;
}

void BM_Capture(benchmark::State& state) {
  // A capturer of its own without the cursor step, which BM_Cursor times on its own.
  static platform::x11::ScreenCapturer c = [] {
    auto r = platform::x11::open_screen_capturer();
    if (!r) std::exit(2);
    r->disable_cursor();
    return std::move(*r);
  }();
  long faults = 0;
  for (auto _ : state) {
    // The screen must change before each grab, but painting is not part of the cost, so it happens
    // with the clock stopped. The fault count is read after the step for the same reason.
    state.PauseTiming();
    changer().step();
    const long f0 = minor_faults();
    state.ResumeTiming();
    auto g = platform::x11::grab_screen_frame(c, 0);
    benchmark::DoNotOptimize(g);
    state.PauseTiming();
    faults += minor_faults() - f0;
    if (!g || !std::holds_alternative<capture::CapturedFrame>(*g)) state.SkipWithError("no changed frame");
    state.ResumeTiming();
  }
  // kAvgIterations divides the sum by the number of iterations: 300 faults over 100 grabs show as
  // 3.
  state.counters["faults/frame"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

// The cursor step of a grab: GetCursorImage and painting it into a frame.
void BM_Cursor(benchmark::State& state) {
  xcb_connection_t* c = changer().conn();
  // XFixes requires a client to negotiate the version before its other requests, and this
  // connection has not done so elsewhere. The answer is dropped.
  std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  std::vector<std::uint8_t> frame(std::size_t{W} * H * 4, 100);
  for (auto _ : state) {
    auto* r = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (r == nullptr) {
      state.SkipWithError("no cursor image");
      break;
    }
    // The image's top left corner is the pointer position less the hot spot: a pointer at x = 2
    // with xhot = 5 gives -3, so paint_cursor is also handed negative positions. The pixels lie
    // inside the reply, which is why it is freed only after painting.
    if (platform::x11::cursor_reply_holds(r->length, r->width, r->height))
      capture::paint_cursor(frame.data(), W, H, W * 4, r->x - r->xhot, r->y - r->yhot,
                            xcb_xfixes_get_cursor_image_cursor_image(r), r->width, r->height);
    std::free(r);
  }
}

// Busy threads on every processor of this process while a benchmark runs (argument 1 of the conversion
// benchmarks): a loaded machine, where threads woken for each picture wait for the scheduler.
class BusyLoops {
 public:
  // With on false no thread starts and the destructor has nothing to join. The threads hold this
  // object's address, so it must stay in place until the destructor has set stop_ and joined them.
  explicit BusyLoops(bool on) {
    if (!on) return;
    for (unsigned k = 0; k < encode::processor_count(); ++k)
      threads_.emplace_back([this] {
        std::uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++n);
      });
  }
  ~BusyLoops() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The first argument is the thread count, the second switches the busy threads on. Both become
// part of the name, so 4 threads on a loaded machine is "BM_Convert/own/4/1/real_time", the key
// main looks up.
void BM_Convert(benchmark::State& state, encode::ConvertKernel kernel) {
  const auto& f = sample_frame();
  encode::EncoderOptions o;
  o.conversion_threads = static_cast<unsigned>(state.range(0));
  o.kernel = kernel;
  auto e = encode::create_h264_encoder(f.width, f.height, 1'500'000, 30, o);
  (void)encode::convert_bgrx_frame(*e, f.data(), f.stride);  // starts the helper threads
  // Declared after the encoder, so it is destroyed first: the load ends before the encoder goes.
  // It also starts after the untimed first conversion, which is therefore not slowed by it.
  BusyLoops busy(state.range(1) != 0);
  for (auto _ : state) {
    auto r = encode::convert_bgrx_frame(*e, f.data(), f.stride);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}

void BM_LibyuvARGBToI420(benchmark::State& state) {
  const auto& f = sample_frame();
  const unsigned threads = static_cast<unsigned>(state.range(0));
  // I420 in one block: 2,073,600 bytes of Y, then U and V of 518,400 bytes each, as one chroma
  // sample serves 2x2 pixels.
  std::vector<std::uint8_t> out(std::size_t{W} * H * 3 / 2);
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + std::size_t{W} * H;
  std::uint8_t* v = u + std::size_t{W / 2} * (H / 2);
  // The same split as ours: chunks of 16 row pairs shared out by the same workers.
  constexpr int chunk = 16;
  // Work is counted in row pairs because a chroma row is made from two picture rows. Chunks cut
  // between pairs never write the same chroma row, so they can run at the same time.
  const int pairs = static_cast<int>(H / 2);
  const std::function<void(std::size_t, unsigned)> run = [&](std::size_t k, unsigned) {
    // 540 pairs in chunks of 16 make (540 + 15) / 16 = 34 chunks. The last one, k = 33, starts at
    // pair 528 and is cut to 540, so it converts 24 rows instead of 32.
    const int r0 = static_cast<int>(k) * chunk, r1 = std::min(pairs, r0 + chunk);
    libyuv::ARGBToI420(f.data().data() + std::size_t(2 * r0) * f.stride, static_cast<int>(f.stride),
                       y + std::size_t(2 * r0) * W, W, u + std::size_t(r0) * (W / 2), W / 2,
                       v + std::size_t(r0) * (W / 2), W / 2, W, 2 * (r1 - r0));
  };
  // The calling thread counts as one of the threads, so an argument of 1 asks for no helpers and 4
  // asks for three.
  encode::ConvertWorkers workers(threads - 1);
  const std::size_t chunks = (pairs + chunk - 1) / chunk;
  workers.run(chunks, run);
  BusyLoops busy(state.range(1) != 0);
  for (auto _ : state) {
    workers.run(chunks, run);
    benchmark::ClobberMemory();
  }
}

// Two conversions of the same buffer taken in turn in every iteration, the first of the two alternating: on a
// loaded machine the runs of separate benchmarks see different load, these see the same. Keeps the median and the
// mean time per frame of each side (ms) under the benchmark's name: the mean holds the frames a preempted thread
// delayed, which the median leaves out.
struct InterleavedTimes {
  // "First" is the function passed as a to interleave and "second" the one passed as b, whichever
  // ran first in an iteration.
  double first_median = 0, second_median = 0, first_mean = 0, second_mean = 0;
};
// Written by interleave and read by main after the benchmarks are done. The library may call a
// benchmark several times with growing iteration counts; each call replaces the entry, so the last
// run is the one reported.
std::map<std::string, InterleavedTimes> g_interleaved;

double mean_of(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Takes a copy because sorting reorders it. An even count averages the middle two: {1, 2, 4, 9}
// gives 3.
double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each side is timed with its own clock readings, since the benchmark's time per iteration covers
// both together. The name must match the key main searches for, or the comparison line is not
// printed.
void interleave(benchmark::State& state, const std::string& name, const std::function<void()>& a,
                const std::function<void()>& b) {
  std::vector<double> ta, tb;
  bool a_first = true;
  auto timed = [](const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    benchmark::ClobberMemory();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    if (a_first) {
      ta.push_back(timed(a));
      tb.push_back(timed(b));
    } else {
      tb.push_back(timed(b));
      ta.push_back(timed(a));
    }
    a_first = !a_first;
  }
  g_interleaved[name] = {median_of(ta), median_of(tb), mean_of(ta), mean_of(tb)};
  state.counters["first_ms"] = g_interleaved[name].first_median;
  state.counters["second_ms"] = g_interleaved[name].second_median;
}

// Ours on one thread beside libyuv's ARGBToI420 on one thread (the same chunks as BM_LibyuvARGBToI420).
void BM_ConvertBesideLibyuv(benchmark::State& state) {
  const auto& f = sample_frame();
  encode::EncoderOptions o;
  o.conversion_threads = 1;
  auto e = encode::create_h264_encoder(f.width, f.height, 1'500'000, 30, o);
  std::vector<std::uint8_t> out(std::size_t{W} * H * 3 / 2);
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + std::size_t{W} * H;
  std::uint8_t* v = u + std::size_t{W / 2} * (H / 2);
  constexpr int chunk = 16;
  const int pairs = static_cast<int>(H / 2);
  // Own conversion is the first side and libyuv the second, so main's first / second is below 1
  // when the own kernel is faster.
  interleave(
      state, "libyuv", [&] { (void)encode::convert_bgrx_frame(*e, f.data(), f.stride); },
      [&] {
        for (int r0 = 0; r0 < pairs; r0 += chunk) {
          const int r1 = std::min(pairs, r0 + chunk);
          libyuv::ARGBToI420(f.data().data() + std::size_t(2 * r0) * f.stride, static_cast<int>(f.stride),
                             y + std::size_t(2 * r0) * W, W, u + std::size_t(r0) * (W / 2), W / 2,
                             v + std::size_t(r0) * (W / 2), W / 2, W, 2 * (r1 - r0));
        }
      });
}

// Ours on one thread beside ours on kConversionMaxThreads, every processor busy with a spinning thread. The
// pipeline shares the rows out only for the scalar kernel (a vector kernel runs alone): the scalar case is the one
// the program meets, the vector case shows why the vector kernels are left alone.
void BM_ConvertThreadsBusy(benchmark::State& state, encode::ConvertKernel kernel) {
  const auto& f = sample_frame();
  // Two encoders, so that each keeps its own thread count while the sides alternate. Only the one
  // with several threads needs the untimed conversion before the load starts.
  encode::EncoderOptions one, many;
  one.conversion_threads = 1;
  many.conversion_threads = encode::kConversionMaxThreads;
  one.kernel = many.kernel = kernel;
  auto e1 = encode::create_h264_encoder(f.width, f.height, 1'500'000, 30, one);
  auto en = encode::create_h264_encoder(f.width, f.height, 1'500'000, 30, many);
  (void)encode::convert_bgrx_frame(*en, f.data(), f.stride);  // starts the helper threads
  BusyLoops busy(true);
  interleave(
      state, std::string("threads/") + encode::kernel_name(kernel),
      [&] { (void)encode::convert_bgrx_frame(*e1, f.data(), f.stride); },
      [&] { (void)encode::convert_bgrx_frame(*en, f.data(), f.stride); });
}

// Encoding of a changing desktop: pictures with moving blocks, converted beforehand.
void BM_Encode(benchmark::State& state) {
  encode::EncoderOptions o;
  // Argument 0 leaves the option at its default, which the summary prints as "all processors".
  if (state.range(0) > 0) o.processors = static_cast<unsigned>(state.range(0));
  auto e = encode::create_h264_encoder(W, H, 1'500'000, 30, o);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < 30; ++i) {
    auto f = fresh_frame(capturer());
    (void)encode::convert_bgrx_frame(*e, f.data(), f.stride);
    // Copied out because every conversion writes into the encoder's one I420 buffer.
    pictures.emplace_back(e->i420().begin(), e->i420().end());
  }
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The encoder reads its input from i420(), so each picture is put back there with the clock
    // stopped. The 30 pictures repeat in a ring, which keeps both capture and conversion out of
    // the encoding time.
    std::memcpy(e->i420().data(), pictures[i++ % pictures.size()].data(), e->i420().size());
    state.ResumeTiming();
    auto r = encode::encode_h264_frame(*e);
    if (r) bytes += r->size();
  }
  state.counters["kB/frame"] =
      benchmark::Counter(static_cast<double>(bytes) / 1000.0, benchmark::Counter::kAvgIterations);
}

// Capture (with cursor), conversion and encoding of one changed frame, as the pipeline does them.
void BM_WholePath(benchmark::State& state) {
  auto r = platform::x11::open_screen_capturer();
  auto e = encode::create_h264_encoder(W, H, 1'500'000, 30);
  for (auto _ : state) {
    state.PauseTiming();
    changer().step();
    state.ResumeTiming();
    auto g = platform::x11::grab_screen_frame(*r, 0);
    if (!g || !std::holds_alternative<capture::CapturedFrame>(*g)) continue;
    const auto& f = std::get<capture::CapturedFrame>(*g);
    (void)encode::convert_bgrx_frame(*e, f.data(), f.stride);
    auto out = encode::encode_h264_frame(*e);
    benchmark::DoNotOptimize(out);
  }
}

// Wall time is what a frame has to wait, and it includes work done on helper threads. UseRealTime
// also adds "/real_time" to the name, which main's lookups contain, and the unit must stay
// milliseconds because the reporter stores plain numbers.
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cursor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, own, encode::best_convert_kernel())
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, avx2, encode::ConvertKernel::avx2)
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Convert, scalar, encode::ConvertKernel::scalar)
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LibyuvARGBToI420)->Args({1, 0})->Args({4, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertBesideLibyuv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertThreadsBusy, own, encode::best_convert_kernel())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertThreadsBusy, scalar, encode::ConvertKernel::scalar)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Encode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholePath)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the real time per iteration of each run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The base class still prints its usual table. A run that ended in an error is not stored, so
  // get() gives 0 for it.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred) ms[r.benchmark_name()] = r.GetAdjustedRealTime();  // in the run's unit (ms)
  }
  std::map<std::string, double> ms;
};

// 0 stands for "not measured", for instance when a filter left the benchmark out. The plain
// summary then shows 0.00, and the ratio lines test for it before dividing.
double get(const std::map<std::string, double>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0.0 : it->second;
}

int paint(int hz) {
  Changer c;
  c.background();
  // A rate below 1 counts as 1, which also avoids dividing by zero; 30 gives 33,333 microseconds.
  const auto period = std::chrono::microseconds(1'000'000 / std::max(hz, 1));
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    c.step();
    // The deadline advances from the previous deadline, not from the present time, so the time
    // spent in step() does not add up to a slower rate. The loop has no exit; the process is ended
    // from outside.
    next += period;
    std::this_thread::sleep_until(next);
  }
}

class CountingSink final : public encode::VideoSampleSink {
 public:
  Result<void> write_sample(encode::VideoSample s) override {
    frames++;
    bytes += s.data.size();
    return ok();
  }
  // Atomic because the pipeline's thread adds to them while the main thread reads them.
  std::atomic<std::uint64_t> frames{0}, bytes{0};
};

int pipeline(double seconds) {
  encode::VideoPipelineShared shared;
  auto sink = std::make_shared<CountingSink>();
  shared.monitors = std::make_shared<capture::MonitorList>();
  std::stop_source stopper;
  shared.stop = stopper.get_token();
  shared.controls = std::make_shared<encode::StreamControls>();
  shared.sink = sink;
  shared.session_start = std::chrono::steady_clock::now();
  // The lambda holds its own copy of shared, whose pointers keep the sink and the controls alive
  // for the thread. The stop token in it still belongs to stopper, which is how the main thread
  // ends the run.
  std::thread worker([shared] {
    encode::run_video_pipeline(shared, platform::x11::open_x11_desktop_capturer, encode::system_pipeline_clock());
  });
  // Measure from the first sample on, so the set-up is left out the same way as the references' start-up.
  while (sink->frames.load() == 0) std::this_thread::sleep_for(1ms);
  // Two sources are read at both ends: the process CPU clock gives user and system time of all
  // threads together, rusage gives the system part and the page faults.
  timespec c0{}, c1{};
  rusage u0{}, u1{};
  getrusage(RUSAGE_SELF, &u0);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  const auto f0 = sink->frames.load();
  const auto b0 = sink->bytes.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto f1 = sink->frames.load();
  const auto b1 = sink->bytes.load();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  getrusage(RUSAGE_SELF, &u1);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The stop must be requested before the join, which waits for run_video_pipeline to return. The
  // final readings are already taken, so shutting down is not counted.
  stopper.request_stop();
  worker.join();
  const double cpu = double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) / 1e9;
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  // At least 1, so that faults per frame can be divided when no sample arrived; the printed frame
  // count is still the true difference.
  const double frames = double(std::max<std::uint64_t>(f1 - f0, 1));
  std::printf("frames=%llu cpu=%.3f wall=%.3f kbps=%.0f sys=%.3f faults/frame=%.0f\n",
              static_cast<unsigned long long>(f1 - f0), cpu, wall, double(b1 - b0) * 8 / 1000 / wall,
              secs(u1.ru_stime) - secs(u0.ru_stime), double(u1.ru_minflt - u0.ru_minflt) / frames);
  return 0;
}

double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field of /proc/PID/stat is the command name in parentheses, and it may itself hold
  // spaces or ')'. Only the last ')' surely ends it. An unreadable file gives an empty string and
  // so 0.
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Skipping ") " makes the first word read field 3. Fields 14 and 15 are the user and system time
  // in clock ticks: 250 ticks at 100 per second are 2.5 s.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int measure(pid_t xserver, char** argv) {
  const double x0 = process_cpu(xserver);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[0], argv);
    // Reached only when execvp fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent; 127 is the shell's code for a command not found.
    _exit(127);
  }
  int status = 0;
  rusage u{};
  // wait4 reports the usage of this child and of the descendants it waited for, so a command that
  // runs others is counted whole.
  wait4(child, &status, 0, &u);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu =
      double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  // The X server works for the command but is not its child, so its time is the difference of two
  // readings. A child killed by a signal is shown as in a shell: signal 9 gives 137. The code is
  // only printed; this mode itself returns 0.
  std::printf("cpu=%.3f wall=%.3f xcpu=%.3f status=%d\n", cpu, wall, process_cpu(xserver) - x0,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The extra modes are taken before the benchmark library parses the arguments, and each returns
  // without running a benchmark. For --measure, argv + 4 is the command with its arguments,
  // already ended by the null pointer execvp needs.
  if (argc >= 3 && std::strcmp(argv[1], "--paint") == 0) return paint(std::atoi(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "--pipeline") == 0) return pipeline(std::atof(argv[2]));
  if (argc >= 5 && std::strcmp(argv[1], "--measure") == 0 && std::strcmp(argv[3], "--") == 0)
    return measure(static_cast<pid_t>(std::atoi(argv[2])), argv + 4);

  benchmark::Initialize(&argc, argv);
  // Painted once before the first benchmark, so the frames hold gradients and edges under the
  // moving blocks.
  changer().background();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& m = reporter.ms;
  const double own1 = get(m, "BM_Convert/own/1/0/real_time"), own4 = get(m, "BM_Convert/own/4/0/real_time");
  const double yuv1 = get(m, "BM_LibyuvARGBToI420/1/0/real_time"), yuv4 = get(m, "BM_LibyuvARGBToI420/4/0/real_time");
  const double busy1 = get(m, "BM_Convert/own/1/1/real_time"), busy4 = get(m, "BM_Convert/own/4/1/real_time");
  const double yuvbusy = get(m, "BM_LibyuvARGBToI420/1/1/real_time");
  std::printf(
      "\nPer frame at %ux%u (ms): capture %.2f, cursor %.3f, conversion %.3f (1 thread) %.3f (4 threads) [%s], "
      "scalar %.2f, encode %.2f (1 thread) %.2f (all processors), whole path %.2f\n",
      W, H, get(m, "BM_Capture/real_time"), get(m, "BM_Cursor/real_time"), own1, own4,
      encode::kernel_name(encode::best_convert_kernel()), get(m, "BM_Convert/scalar/1/0/real_time"),
      get(m, "BM_Encode/1/real_time"), get(m, "BM_Encode/0/real_time"), get(m, "BM_WholePath/real_time"));
  if (yuv1 > 0 && yuv4 > 0)
    std::printf(
        "Conversion / libyuv ARGBToI420: %.2fx at 1 thread (%.3f vs %.3f ms), %.2fx at 4 threads (%.3f vs %.3f ms); "
        "goal <= 1.00x at 1 thread\n",
        own1 / yuv1, own1, yuv1, own4 / yuv4, own4, yuv4);
  if (busy1 > 0 && busy4 > 0)
    std::printf(
        "Conversion with %u busy threads beside it: %.3f ms on 1 thread, %.3f ms on 4 (%.2fx; the pipeline runs "
        "this kernel on 1 thread), libyuv 1 thread %.3f ms\n",
        encode::processor_count(), busy1, busy4, busy4 / busy1, yuvbusy);
  if (auto it = g_interleaved.find("libyuv"); it != g_interleaved.end() && it->second.second_median > 0) {
    const InterleavedTimes& t = it->second;
    std::printf(
        "Conversion beside libyuv, taken in turn per frame, 1 thread: median %.3f vs %.3f ms (%.2fx; goal <= 1.00x), "
        "mean %.3f vs %.3f ms\n",
        t.first_median, t.second_median, t.first_median / t.second_median, t.first_mean, t.second_mean);
  }
  // Here the ratio is second / first, that is several threads over one, so a value above 1 means
  // sharing the rows out made a frame slower. A kernel whose benchmark was filtered out has no
  // entry and is passed over.
  for (const encode::ConvertKernel k : {encode::best_convert_kernel(), encode::ConvertKernel::scalar}) {
    auto it = g_interleaved.find(std::string("threads/") + encode::kernel_name(k));
    if (it == g_interleaved.end() || it->second.first_median <= 0) continue;
    const InterleavedTimes& t = it->second;
    std::printf(
        "Conversion [%s] with %u busy threads, 1 and %u threads taken in turn per frame: median %.3f vs %.3f ms "
        "(%.2fx), mean %.3f vs %.3f ms (%.2fx); goal <= 1.00x%s\n",
        encode::kernel_name(k), encode::processor_count(), encode::kConversionMaxThreads, t.first_median,
        t.second_median, t.second_median / t.first_median, t.first_mean, t.second_mean, t.second_mean / t.first_mean,
        k == encode::ConvertKernel::scalar ? "" : " (the pipeline runs this kernel on 1 thread)");
  }
  benchmark::Shutdown();
  return 0;
}
