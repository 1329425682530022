// Memory across calls: the resident size of the process after each of N calls made one after another (two call
// peers of this program created, negotiated, carrying 640x480 video and 20 ms audio pieces both ways for a
// second, then closed), with the figures after 5, 16 and N calls. A leak or memory kept per closed call shows
// as growth after the first few calls.
// Run inside a network namespace with two addresses (run.sh makes it): the ICE filter refuses loopback.
//   call_cycles [CALLS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "call/call.hpp"
#include "common/os.hpp"
#include "support/block_on.hpp"
#include "../../tests/call/call_end.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

double rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool one_call(int n) {
  const auto t0 = std::chrono::steady_clock::now();
  test::CallEnd a("cycle-a" + std::to_string(n)), b("cycle-b" + std::to_string(n));
  if (!a.create().ok() || !b.create().ok()) return false;
  if (auto r = test::negotiate(a, b); !r) {
    std::fprintf(stderr, "negotiate: %s\n", r.error().text().c_str());
    return false;
  }
  const double negotiated = since(t0);
  // Each end's UI: a paced sender, and pollers of the other's sound and pictures.
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (auto* e : {&a, &b}) {
    pollers.emplace_back([e, &stop] {
      while (!stop) (void)e->pull_audio();
    });
    pollers.emplace_back([e, &stop] {
      std::uint32_t last = 0;
      while (!stop)
        if (auto f = e->next_frame(last); f.size() >= 16)
          last = static_cast<std::uint32_t>(f[8] | f[9] << 8 | f[10] << 16 | f[11] << 24);
    });
  }
  auto next = std::chrono::steady_clock::now();
  for (int tick = 0; tick < 50; ++tick) {
    for (auto* e : {&a, &b}) {
      (void)e->push_audio(test::sine(static_cast<std::size_t>(tick) * 960, 960));
      if (tick % 3 == 0) (void)e->push_video(640, 480, test::square_frame(640, 480, (tick * 8) % 576, 200));
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  stop = true;
  for (auto& t : pollers) t.join();
  const double carried = since(t0);
  test::block_on(call::call_close(a.registry, a.id));
  test::block_on(call::call_close(b.registry, b.id));
  std::fprintf(stderr, "call %d: connected after %.1f s, media until %.1f s, closed at %.1f s\n", n, negotiated,
               carried, since(t0));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program sets its allocator up at start-up.
  os::set_up_malloc();
  const int calls = argc > 1 ? std::atoi(argv[1]) : 50;
  const double start = rss_mb();
  double after5 = 0, after16 = 0;
  for (int i = 1; i <= calls; ++i) {
    if (!one_call(i)) return 2;
    // The receiver threads see the close within their read timeout; their buffers go with them.
    std::this_thread::sleep_for(700ms);
    const double r = rss_mb();
    if (i == 5) after5 = r;
    if (i == 16) after16 = r;
    std::fprintf(stderr, "call %d: RSS %.1f MB\n", i, r);
  }
  const double end = rss_mb();
  std::printf(
      "kiv call memory: RSS %.1f MB at start, %.1f MB after 5 calls, %.1f MB after 16, %.1f MB after %d "
      "(%+.1f MB from 5 to %d, %+.2f MB per call)\n",
      start, after5, after16, end, calls, end - after5, calls, (end - after5) / std::max(calls - 5, 1));
  return 0;
}
