// The end-to-end technician set-up at 1920x1080: a customer's and a technician's program under Xvfb, connected
// through the fake backend inside a network namespace made for the run, the viewer window filling the technician's
// screen. A window of our own on the customer's screen changes colour (drawn by the X server itself, its
// background) and a few pixels of the same place in the technician's window are read back with xcb_get_image; both
// X servers run on this machine, so one clock times both ends.
// - glass: a change on the customer's screen to the technician's screen showing it (median, p90);
// - fps: the region changes every 1/60 s and the distinct changes seen on the technician's screen are counted;
//   once as the viewer starts (Balanced, 30 fps) and once after the viewer's quality picker asks for 60 fps;
// - CPU: of both programs with their child processes (WebKit's web and network processes), from /proc, during
//   each continuous run, in % of one core.
// - CPU per shown frame: the technician's program with its WebKit processes over the frames its screen showed,
//   split into the program's own and WebKit's; this with the frames shown and glass is the figure printed.
// The run inside the namespace prints "TECH <json>"; the benchmark prints the figure and reports it as counters.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "ui/support/technician_setup.hpp"

namespace {

using namespace kiv;
using namespace kiv::test;
using namespace std::chrono_literals;
using J = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080;
// The changing region on the customer's screen: on the desktop, clear of the program's centred main window.
constexpr int kRegionX = 80, kRegionY = 80, kRegionSize = 300;
constexpr int kGlassChanges = 100;
constexpr auto kContinuous = 10s;
// The grey levels the region cycles through when it changes continuously: far enough apart for the encoder's
// error, and six of them so that a viewer drawing every n-th change still sees each drawn frame differ.
constexpr int kLevels[] = {0, 51, 102, 153, 204, 255};

class XConn {
 public:
  explicit XConn(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    scr_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XConn() { xcb_disconnect(c_); }
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;
  bool ok() const { return c_ && !xcb_connection_has_error(c_); }
  xcb_connection_t* c() const { return c_; }
  xcb_screen_t* screen() const { return scr_; }
  // A round trip: the server has done everything asked before once it answers.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // The mean green of a 6x6 square around (x, y) of the screen, -1 when the read fails.
  int probe(int x, int y) {
    auto* r = xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, scr_->root, std::int16_t(x - 3), std::int16_t(y - 3), 6, 6, ~0u),
        nullptr);
    if (!r) return -1;
    const std::uint8_t* d = xcb_get_image_data(r);
    const int len = xcb_get_image_data_length(r);
    long sum = 0, n = 0;
    for (int i = 0; i + 3 < len; i += 4, ++n) sum += d[i + 1];  // 32 bits a pixel, BGRX
    free(r);
    return n ? int(sum / n) : -1;
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* scr_ = nullptr;
};

// An override-redirect window of the X server's own drawing whose background is a grey level.
class Region {
 public:
  explicit Region(XConn& x) : x_(x), win_(xcb_generate_id(x.c())) {
    std::uint32_t values[] = {0, 1};
    xcb_create_window(x.c(), XCB_COPY_FROM_PARENT, win_, x.screen()->root, kRegionX, kRegionY, kRegionSize, kRegionSize,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(x.c(), win_);
    x.sync();
  }
  void set(int level) {
    std::uint32_t pixel = std::uint32_t(level) * 0x010101u;
    xcb_change_window_attributes(x_.c(), win_, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(x_.c(), 0, win_, 0, 0, 0, 0);
    x_.sync();
  }

 private:
  XConn& x_;
  xcb_window_t win_;
};

// CPU time (clock ticks) of a process and all its descendants, by command name.
std::map<std::string, long> tree_ticks(pid_t root) {
  struct Proc {
    pid_t ppid = 0;
    std::string comm;
    long ticks = 0;
  };
  std::map<pid_t, Proc> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p;
    p.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state >> p.ppid;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    p.ticks = utime + stime;
    all[std::stoi(name)] = p;
  }
  std::map<std::string, long> out;
  for (const auto& [pid, p] : all) {
    for (pid_t q = pid; q > 1;) {
      if (q == root) {
        out[pid == root ? "program" : p.comm] += p.ticks;
        break;
      }
      auto it = all.find(q);
      if (it == all.end()) break;
      q = it->second.ppid;
    }
  }
  return out;
}

J cpu_percent(const std::map<std::string, long>& before, const std::map<std::string, long>& after, double seconds) {
  const double hz = double(sysconf(_SC_CLK_TCK));
  J j = J::object();
  double total = 0;
  for (const auto& [name, ticks] : after) {
    auto b = before.find(name);
    const double pct = double(ticks - (b == before.end() ? 0 : b->second)) / hz / seconds * 100.0;
    j[name] = std::round(pct * 10) / 10;
    total += pct;
  }
  j["total"] = std::round(total * 10) / 10;
  return j;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(double(v.size()) * p))];
}

// Reads the technician's screen about once a millisecond: often enough for the figures, and seldom enough not to
// take the X server, which draws the technician's window, from its work.
struct Probe {
  XConn& tech;
  int x, y;
  Clock::time_point next{};
  int read() {
    std::this_thread::sleep_until(next);
    next = Clock::now() + 1ms;
    return tech.probe(x, y);
  }
};

// Glass to glass over `n` changes black <-> white; empty when a change is not seen within 10 s.
std::vector<double> glass(Region& region, Probe& probe, int n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap_ms(0, 50);
  std::vector<double> ms;
  region.set(0);
  if (!wait_until([&] { return probe.read() < 50; }, 30s)) return {};
  for (int i = 0; i < n; ++i) {
    const bool white = i % 2 == 0;
    region.set(white ? 255 : 0);
    const auto t0 = Clock::now();
    bool seen = false;
    while (!seen && Clock::now() - t0 < 10s) {
      const int v = probe.read();
      seen = white ? v > 200 : (v >= 0 && v < 50);
    }
    if (!seen) return {};
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // A random pause, so that the changes fall at every phase of the capture interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
  }
  return ms;
}

// The region changes every 1/60 s for `span`; returns the changes made, the distinct changes seen on the
// technician's screen and the CPU of both programs meanwhile.
J continuous(XConn& customer_x, Probe& probe, pid_t customer, pid_t technician, Clock::duration span) {
  Region region(customer_x);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  const auto c0 = tree_ticks(customer), t0 = tree_ticks(technician);
  const auto start = Clock::now(), end = start + span;
  std::thread changer([&] {
    auto next = start;
    for (int k = 0; !stop && Clock::now() < end; ++k) {
      region.set(kLevels[k % 6]);
      made = k + 1;
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
  });
  int last = -1, seen = 0, polls = 0;
  while (Clock::now() < end) {
    const int v = probe.read();
    ++polls;
    for (int i = 0; i < 6; ++i)
      if (std::abs(v - kLevels[i]) <= 20) {
        if (i != last) ++seen, last = i;
        break;
      }
  }
  stop = true;
  changer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto c1 = tree_ticks(customer), t1 = tree_ticks(technician);
  const J cpu_c = cpu_percent(c0, c1, seconds), cpu_t = cpu_percent(t0, t1, seconds);
  // CPU per frame drawn changes less with the machine's load than the frame rate does.
  auto per_frame = [&](double pct) { return seen ? std::round(pct * 100 * seconds / seen) / 10 : -1; };
  // The technician's side split: the program itself, and WebKit's processes (web, network; their names are cut
  // to 15 characters).
  double webkit = 0;
  for (const auto& [name, pct] : cpu_t.items())
    if (name.starts_with("WebKit")) webkit += pct.get<double>();
  return {{"fps", std::round(seen / seconds * 10) / 10},
          {"technician_cpu_ms_per_frame", per_frame(cpu_t["total"].get<double>())},
          {"technician_program_ms_per_frame", per_frame(cpu_t.value("program", 0.0))},
          {"technician_webkit_ms_per_frame", per_frame(webkit)},
          {"customer_cpu_ms_per_frame", per_frame(cpu_c["total"].get<double>())},
          {"changes_per_s", std::round(made / seconds * 10) / 10},
          {"polls_per_s", std::round(polls / seconds)},
          {"cpu_customer", cpu_c},
          {"cpu_technician", cpu_t}};
}

std::string viewer_window(const std::string& display) {
  auto r = run_process({"xdotool", "search", "--name", "Remote screen"}, {{"DISPLAY", display}});
  std::istringstream in(r.out);
  std::string id;
  std::getline(in, id);
  return id;
}

// The run inside the namespace.
int child() {
  const fs::path pngs = binary_dir() / "bench" / "technician";
  fs::create_directories(pngs);
  TechnicianSetup s(kW, kH, pngs);
  // Variables for both programs, for trying settings: KIV_BENCH_ENV="NAME=value NAME=value".
  if (const char* extra = std::getenv("KIV_BENCH_ENV")) {
    std::istringstream in(extra);
    for (std::string kv; in >> kv;)
      if (auto eq = kv.find('='); eq != std::string::npos) s.extra_env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  s.connect();
  if (::testing::Test::HasFatalFailure()) return 2;

  // The viewer window fills the technician's screen, as a technician watching a full HD screen would have it.
  const std::string viewer = viewer_window(s.xt.display());
  if (viewer.empty()) return 3;
  xdo(s.xt.display(), {"windowmove", viewer, "0", "0", "windowsize", viewer, std::to_string(kW), std::to_string(kH)});
  Box picture;
  if (!wait_until(
          [&] {
            auto shot = s.shot_t();
            if (!shot) return false;
            picture = box_of(*shot, kPattern, 24);
            return picture.x1 - picture.x0 > s.picture.x1 - s.picture.x0 + 200;
          },
          s.long_wait))
    return 4;
  s.shot_t("technician-viewer-1080p.png");
  const int pw = picture.x1 - picture.x0 + 1, ph = picture.y1 - picture.y0 + 1;
  std::fprintf(stderr, "picture %dx%d at %d,%d\n", pw, ph, picture.x0, picture.y0);

  XConn xc(s.xc.display()), xt(s.xt.display());
  if (!xc.ok() || !xt.ok()) return 5;
  const int cx = kRegionX + kRegionSize / 2, cy = kRegionY + kRegionSize / 2;
  Probe probe{xt, picture.x0 + cx * pw / kW, picture.y0 + cy * ph / kH};
  const pid_t customer = s.customer->pid(), technician = s.technician->pid();

  J out;
  out["picture"] = {pw, ph};
  auto summary = [](const std::vector<double>& ms) {
    return J{
        {"p50", percentile(ms, 0.5)}, {"p90", percentile(ms, 0.9)}, {"max", percentile(ms, 1.0)}, {"n", ms.size()}};
  };
  {
    Region region(xc);
    auto ms = glass(region, probe, kGlassChanges);
    if (ms.empty()) return 6;
    out["glass_30"] = summary(ms);
  }
  std::fprintf(stderr, "glass %s\n", out["glass_30"].dump().c_str());
  out["run_30"] = continuous(xc, probe, customer, technician, kContinuous);
  std::fprintf(stderr, "run 30 %s\n", out["run_30"].dump().c_str());

  // "Smooth (60 fps)" in the viewer's quality picker: the second of the toolbar's two selects, found by their
  // background on the toolbar's upper row; its menu is worked by the keyboard.
  auto shot = s.shot_t();
  if (!shot) return 7;
  std::vector<HRun> selects;
  for (int x = 0, run = 0; x <= kW; ++x) {
    if (x < kW && shot->at(x, 15) == 0x343434) {
      ++run;
      continue;
    }
    if (run >= 100) selects.push_back({run, x - run / 2, 27});
    run = 0;
  }
  if (selects.size() < 2) return 8;
  auto windows = [&] {
    return run_process({"xdotool", "search", "--onlyvisible", "--name", "."}, {{"DISPLAY", s.xt.display()}}).out;
  };
  const std::string before = windows();
  xdo(s.xt.display(), {"mousemove", std::to_string(selects[1].x), "27", "click", "1"});
  // The select's menu is a window of its own: the keys go to it once it is up, and it goes when one is chosen.
  if (!wait_until([&] { return windows() != before; }, s.long_wait)) return 9;
  xdo(s.xt.display(), {"key", "Down", "Return"});
  if (!wait_until([&] { return windows() == before; }, s.long_wait)) return 10;
  s.shot_t("technician-smooth.png");
  // The host reconfigures its pipeline on the hint; the first second is left out of the figures.
  std::this_thread::sleep_for(1s);
  {
    Region region(xc);
    auto ms = glass(region, probe, kGlassChanges / 2);
    if (ms.empty()) return 11;
    out["glass_60"] = summary(ms);
  }
  out["run_60"] = continuous(xc, probe, customer, technician, kContinuous);
  // The host's own count of the frames it sent, from its last statistics line (one each 10 s): whether the hint
  // arrived and how many frames a second the customer's side managed.
  const std::string log = read_file(s.home_c / "agent.out");
  if (auto at = log.rfind("Video stats: "); at != std::string::npos) {
    out["host_sent_fps"] = std::atoi(log.c_str() + at + 13);
    auto line = log.substr(at, log.find('\n', at) - at);
    out["host_stats"] = line;
  }
  std::printf("TECH %s\n", out.dump().c_str());
  std::fflush(stdout);
  // Returning stops both programs (and their WebKit processes), the fake backend and the X servers.
  return 0;
}

void BM_Technician1080p(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the network namespace needs root");
    return;
  }
  for (auto _ : state) {
    auto r = run_self_in_netns({"--child"}, std::chrono::seconds(600));
    auto at = r.out.find("TECH ");
    if (at == std::string::npos) {
      std::fprintf(stderr, "%s\n%s\n", r.out.c_str(), r.err.c_str());
      state.SkipWithError(("the run failed (" + std::to_string(r.exit_code) + ")").c_str());
      return;
    }
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    std::printf("%s\n", line.c_str());
    auto j = J::parse(line.substr(5));
    for (const char* g : {"glass_30", "glass_60"}) {
      state.counters[std::string(g) + "_p50_ms"] = j[g]["p50"].get<double>();
      state.counters[std::string(g) + "_p90_ms"] = j[g]["p90"].get<double>();
    }
    for (const char* run : {"run_30", "run_60"}) {
      state.counters[std::string(run) + "_fps"] = j[run]["fps"].get<double>();
      state.counters[std::string(run) + "_cpu_customer"] = j[run]["cpu_customer"]["total"].get<double>();
      state.counters[std::string(run) + "_cpu_technician"] = j[run]["cpu_technician"]["total"].get<double>();
      state.counters[std::string(run) + "_technician_ms_per_frame"] =
          j[run]["technician_cpu_ms_per_frame"].get<double>();
      state.counters[std::string(run) + "_webkit_ms_per_frame"] =
          j[run]["technician_webkit_ms_per_frame"].get<double>();
    }
    // The figure a technician gets, per frame rate asked: frames shown a second (of those the host sent, known for
    // the last run only), CPU per shown frame of the technician's program with its WebKit processes, and glass to
    // glass read off the technician's screen.
    std::printf(
        "technician's viewer at 1920x1080: asked | shown fps | host sent | CPU ms per shown frame "
        "(program + WebKit) | glass p50 / p90 ms\n");
    for (auto [run, glass, asked] : {std::tuple{"run_30", "glass_30", 30}, std::tuple{"run_60", "glass_60", 60}}) {
      const J& r = j[run];
      const std::string sent =
          asked == 60 && j.contains("host_sent_fps") ? std::to_string(j["host_sent_fps"].get<int>()) : "-";
      std::printf("  %2d | %5.1f | %3s | %5.1f (%.1f + %.1f) | %3.0f / %3.0f\n", asked, r["fps"].get<double>(),
                  sent.c_str(), r["technician_cpu_ms_per_frame"].get<double>(),
                  r["technician_program_ms_per_frame"].get<double>(), r["technician_webkit_ms_per_frame"].get<double>(),
                  j[glass]["p50"].get<double>(), j[glass]["p90"].get<double>());
    }
  }
}
BENCHMARK(BM_Technician1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The fixture finds the program and the fake backend through the trees CTest would name.
  setenv("KIV_SOURCE_DIR", KIV_BENCH_SOURCE_DIR, 0);
  setenv("KIV_BINARY_DIR", KIV_BENCH_BINARY_DIR, 0);
  if (argc > 1 && std::string(argv[1]) == "--child") return child();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
