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
// Then, in the same run, the same is read off a second technician's screen where Chromium views the same customer
// (a second session of the same program, after the first has ended): Chromium shown, not headless, as a kiosk
// window filling an X screen of its own in the technician's namespace, its page the video alone at full size,
// driven by tests/peers/browser-viewer.mjs; it asks for 60 fps with the quality hint our viewer's picker sends.
// Its CPU is that of Chromium's processes (the Node script that drives it left out).
// The run inside the namespace prints "TECH <json>"; the benchmark prints the figure and reports it as counters.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "peers/browser_peer.hpp"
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

// The host's statistics line (one each 10 s) of `log` first stamped at or after `after`: {"fps": frames sent a
// second over the line's period, "line": the line}; null when there is none.
J host_stats_after(const fs::path& log_file, std::chrono::system_clock::time_point after) {
  const std::string log = fs::exists(log_file) ? read_file(log_file) : "";
  for (auto at = log.find("Video stats: "); at != std::string::npos; at = log.find("Video stats: ", at + 1)) {
    const auto bol = log.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
    std::tm tm{};
    double sec = 0;
    if (std::sscanf(log.c_str() + bol, "%d-%d-%dT%d:%d:%lfZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &sec) != 6)
      continue;
    tm.tm_year -= 1900, tm.tm_mon -= 1;
    const auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm)) +
                       std::chrono::microseconds(static_cast<long long>(sec * 1e6));
    if (stamp < after) continue;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    int frames = 0;
    double period = 0;
    if (auto f = line.find("; "); f != std::string::npos)
      std::sscanf(line.c_str() + f + 2, "%d frames sent in the last %lf", &frames, &period);
    return {{"fps", period > 0 ? std::round(frames / period * 10) / 10 : -1.0}, {"line", line}};
  }
  return nullptr;
}

// The region changes every 1/60 s for `span`; returns the changes made, the distinct changes seen on the
// technician's screen and the CPU of the customer's program and of the viewer (`viewer` and its descendants)
// meanwhile. The changes go on after `span` until the host has logged its statistics of a period within them (the
// frames it sent a second, "host_sent_fps"; its log is `host_log`).
J continuous(XConn& customer_x, Probe& probe, pid_t customer, pid_t viewer, Clock::duration span,
             const fs::path& host_log) {
  Region region(customer_x);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  const auto c0 = tree_ticks(customer), t0 = tree_ticks(viewer);
  const auto start = Clock::now(), end = start + span;
  const auto sys_start = std::chrono::system_clock::now();
  std::thread changer([&] {
    auto next = start;
    for (int k = 0; !stop; ++k) {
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
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto c1 = tree_ticks(customer), t1 = tree_ticks(viewer);
  const int changes = made;
  // A line covers the 10.2 s before it.
  J sent;
  wait_until([&] { return !(sent = host_stats_after(host_log, sys_start + 10500ms)).is_null(); }, 15s);
  stop = true;
  changer.join();
  const J cpu_c = cpu_percent(c0, c1, seconds), cpu_t = cpu_percent(t0, t1, seconds);
  // CPU per frame drawn changes less with the machine's load than the frame rate does.
  auto per_frame = [&](double pct) { return seen ? std::round(pct * 100 * seconds / seen) / 10 : -1; };
  // The viewer's side split: the process started (our program; for Chromium the Node script that drives it) and
  // its descendants (WebKit's web and network processes; Chromium's processes).
  const double program = cpu_t.value("program", 0.0), total = cpu_t["total"].get<double>();
  return {{"fps", std::round(seen / seconds * 10) / 10},
          {"viewer_cpu_ms_per_frame", per_frame(total)},
          {"viewer_program_ms_per_frame", per_frame(program)},
          {"viewer_children_ms_per_frame", per_frame(total - program)},
          {"customer_cpu_ms_per_frame", per_frame(cpu_c["total"].get<double>())},
          {"changes_per_s", std::round(changes / seconds * 10) / 10},
          {"host_sent_fps", sent.is_null() ? J(-1) : sent["fps"]},
          {"host_stats", sent.is_null() ? J("") : sent["line"]},
          {"polls_per_s", std::round(polls / seconds)},
          {"cpu_customer", cpu_c},
          {"cpu_viewer", cpu_t}};
}

// With the changes slower than 200 ms and the last of them: a viewer settling after its start shows as slow changes
// at the beginning only.
J summary(const std::vector<double>& ms) {
  int slow = 0, last_slow = -1;
  for (std::size_t i = 0; i < ms.size(); ++i)
    if (ms[i] > 200) ++slow, last_slow = int(i);
  return J{{"p50", percentile(ms, 0.5)},
           {"p90", percentile(ms, 0.9)},
           {"max", percentile(ms, 1.0)},
           {"n", ms.size()},
           {"slow", slow},
           {"last_slow", last_slow}};
}

// The figures of one viewer: glass and frames shown as it starts (Balanced, 30 fps), then after `ask_smooth` has
// asked for 60 fps. {"failed": code} when a step fails.
template <class AskSmooth>
J measure(XConn& xc, Probe& probe, pid_t customer, pid_t viewer, const TechnicianSetup& s, AskSmooth ask_smooth) {
  J out;
  {
    Region region(xc);
    auto ms = glass(region, probe, kGlassChanges);
    if (ms.empty()) return {{"failed", 6}};
    out["glass_30"] = summary(ms);
  }
  std::fprintf(stderr, "glass %s\n", out["glass_30"].dump().c_str());
  out["run_30"] = continuous(xc, probe, customer, viewer, kContinuous, s.home_c / "agent.out");
  std::fprintf(stderr, "run 30 %s\n", out["run_30"].dump().c_str());
  if (int failed = ask_smooth()) return {{"failed", failed}};
  // The host reconfigures its pipeline on the hint; the first second is left out of the figures.
  std::this_thread::sleep_for(1s);
  {
    Region region(xc);
    auto ms = glass(region, probe, kGlassChanges / 2);
    if (ms.empty()) return {{"failed", 11}};
    out["glass_60"] = summary(ms);
  }
  out["run_60"] = continuous(xc, probe, customer, viewer, kContinuous, s.home_c / "agent.out");
  return out;
}

// The device's events of `session` so far, by name.
std::vector<J> device_events(const FakeBackend& fake, const std::string& session, const std::string& name) {
  std::vector<J> out;
  const J state = fake.state();
  for (const auto& e : state["events"])
    if (e[0] == name && e[1].value("sessionId", "") == session) out.push_back(e[1]);
  return out;
}

// Chromium shown on an X screen of its own in the technician's namespace, viewing a second session of the
// customer's program; the same figures as ours read off that screen ({"failed": code} when a step fails).
J chromium(TechnicianSetup& s, XConn& xc, pid_t customer) {
  // Our technician's session ends first: the customer hosts one session at a time.
  const std::string first = s.fake.state()["sessions"][0]["sessionId"];
  const J ended = {{"sessionId", first}, {"reason", "Technician ended session"}};
  s.fake.session_event(first, true, "session:terminated", ended);
  s.fake.session_event(first, false, "session:terminated", ended);

  Xvfb xb(std::to_string(kW) + "x" + std::to_string(kH) + "x24");
  BrowserPeer browser("browser-viewer.mjs");
  browser.wrapper = in_technician_netns({});
  if (!browser.wrapper.empty()) browser.host = kTechnicianAddress;
  browser.args = {"--window", std::to_string(kW) + "x" + std::to_string(kH)};
  browser.env = {{"DISPLAY", xb.display()}};
  if (!browser.start()) {
    std::fprintf(stderr, "chromium did not start: %s\n", browser.log().c_str());
    return {{"failed", 20}};
  }
  auto shot_b = [&](const std::string& png = {}) {
    return grab_screen(xb.display(), kW, kH, s.shots.path(), png.empty() ? fs::path() : s.png_dir / png);
  };

  // The customer's program is asked again and the customer allows in the real window.
  const J opened = s.fake.open_session("1");
  const std::string sid = opened["sessionId"], token = opened["sessionToken"];
  const int oy = (kH - 700) / 2;
  HRun allow;
  if (!wait_until(
          [&] {
            auto shot = s.shot_c();
            if (!shot) return false;
            allow = widest_run(*shot, kBrand, oy + 350, kH);
            return allow.len > 80;
          },
          s.long_wait))
    return {{"failed", 21}};
  s.shot_c("customer-consent-chromium.png");
  xdo(s.xc.display(), {"mousemove", std::to_string(allow.x), std::to_string(allow.y), "click", "1"});
  std::string offer;
  if (!wait_until(
          [&] {
            auto offers = device_events(s.fake, sid, "webrtc:offer");
            if (!offers.empty()) offer = offers.back()["sdp"]["sdp"];
            return !offer.empty();
          },
          s.long_wait)) {
    s.shot_c("customer-no-offer.png");
    std::fprintf(stderr, "no offer from the customer:\n%s\n%s\n", s.logs().c_str(), s.fake.state().dump().c_str());
    return {{"failed", 22}};
  }
  J candidates = J::array();
  wait_until(
      [&] {
        candidates = J::array();
        for (const auto& c : device_events(s.fake, sid, "webrtc:ice_candidate")) candidates.push_back(c["candidate"]);
        return candidates.size() >= 2;
      },
      5s);
  J answer;
  try {
    answer = browser.call("/offer", {{"sessionId", sid}, {"token", token}, {"sdp", offer}, {"candidates", candidates}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chromium: %s\n", e.what());
    return {{"failed", 23}};
  }
  s.fake.session_event(sid, true, "webrtc:answer",
                       {{"sessionId", sid}, {"sdp", {{"type", "answer"}, {"sdp", answer["sdp"]}}}});
  auto decoded = [&] {
    try {
      return browser.call("/state")["framesDecoded"].get<int>();
    } catch (const std::exception&) {
      return -1;
    }
  };
  if (!wait_until([&] { return decoded() > 10; }, s.long_wait)) return {{"failed", 24}};
  Box picture;
  if (!wait_until(
          [&] {
            auto shot = shot_b();
            if (!shot) return false;
            picture = box_of(*shot, kPattern, 24);
            return picture.n > 40000;
          },
          s.long_wait))
    return {{"failed", 25}};
  shot_b("chromium-viewer-1080p.png");
  const int pw = picture.x1 - picture.x0 + 1, ph = picture.y1 - picture.y0 + 1;
  std::fprintf(stderr, "chromium picture %dx%d at %d,%d\n", pw, ph, picture.x0, picture.y0);
  XConn xv(xb.display());
  if (!xv.ok()) return {{"failed", 26}};
  const int cx = kRegionX + kRegionSize / 2, cy = kRegionY + kRegionSize / 2;
  Probe probe{xv, picture.x0 + cx * pw / kW, picture.y0 + cy * ph / kH};
  // What the viewer's "Smooth (60 fps)" sends on the control channel.
  auto ask_smooth = [&] {
    try {
      browser.call("/send",
                   {{"label", "kiv-control"},
                    {"text", J{{"type", "quality_hint"}, {"maxBitrateKbps", 8000}, {"targetFps", 60}}.dump()}});
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "chromium: %s\n", e.what());
      return 27;
    }
  };
  J out = measure(xc, probe, customer, browser.child->pid(), s, ask_smooth);
  out["picture"] = {pw, ph};
  try {
    out["browser_frames"] = browser.call("/frames", J::object());
  } catch (const std::exception&) {}
  return out;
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

  // "Smooth (60 fps)" in the viewer's quality picker: the second of the toolbar's two selects, found by their
  // background on the toolbar's upper row; its menu is worked by the keyboard.
  auto ask_smooth = [&] {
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
    return 0;
  };
  J out;
  out["ours"] = measure(xc, probe, customer, technician, s, ask_smooth);
  out["ours"]["picture"] = {pw, ph};
  if (out["ours"].contains("failed")) return out["ours"]["failed"].get<int>();
  std::fprintf(stderr, "ours %s\n", out["ours"].dump().c_str());
  out["chromium"] = chromium(s, xc, customer);
  std::fprintf(stderr, "chromium %s\n", out["chromium"].dump().c_str());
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
    if (line.find("\"failed\"") != std::string::npos) std::fprintf(stderr, "%s\n", r.err.c_str());
    auto all = J::parse(line.substr(5));
    // The figure a technician gets, per viewer and frame rate asked: frames shown a second (of those the host
    // sent over a period within the run), CPU per shown frame of the viewer (ours: the program +
    // its WebKit processes; Chromium: its processes, the Node script that drives it apart) and glass to glass read
    // off the technician's screen.
    std::printf(
        "technician's view of a 1920x1080 screen, same customer in the same run: viewer | asked | shown fps | host "
        "sent | CPU ms per shown frame (ours: program + WebKit) | glass p50 / p90 ms\n");
    for (const char* viewer : {"ours", "chromium"}) {
      const J& j = all[viewer];
      if (j.contains("failed")) {
        std::printf("  %-8s failed (%d)\n", viewer, j["failed"].get<int>());
        continue;
      }
      const bool ours = std::string(viewer) == "ours";
      // Ours under the names the figure has always had; Chromium's with its own prefix.
      const std::string prefix = ours ? "" : "chromium_";
      for (const char* g : {"glass_30", "glass_60"}) {
        state.counters[prefix + g + "_p50_ms"] = j[g]["p50"].get<double>();
        state.counters[prefix + g + "_p90_ms"] = j[g]["p90"].get<double>();
      }
      for (const char* run : {"run_30", "run_60"}) {
        state.counters[prefix + run + "_fps"] = j[run]["fps"].get<double>();
        state.counters[prefix + run + "_host_sent_fps"] = j[run]["host_sent_fps"].get<double>();
        state.counters[prefix + run + "_cpu_customer"] = j[run]["cpu_customer"]["total"].get<double>();
        state.counters[prefix + run + (ours ? "_cpu_technician" : "_cpu_browser")] =
            j[run]["cpu_viewer"]["total"].get<double>() - (ours ? 0.0 : j[run]["cpu_viewer"].value("program", 0.0));
        state.counters[prefix + run + (ours ? "_technician_ms_per_frame" : "_ms_per_frame")] =
            j[run][ours ? "viewer_cpu_ms_per_frame" : "viewer_children_ms_per_frame"].get<double>();
        if (ours)
          state.counters[std::string(run) + "_webkit_ms_per_frame"] =
              j[run]["viewer_children_ms_per_frame"].get<double>();
      }
      for (auto [run, glass, asked] : {std::tuple{"run_30", "glass_30", 30}, std::tuple{"run_60", "glass_60", 60}}) {
        const J& r = j[run];
        char sent[16];
        std::snprintf(sent, sizeof sent, "%.1f", r["host_sent_fps"].get<double>());
        char cpu[64];
        if (ours)
          std::snprintf(cpu, sizeof cpu, "%5.1f (%.1f + %.1f)", r["viewer_cpu_ms_per_frame"].get<double>(),
                        r["viewer_program_ms_per_frame"].get<double>(),
                        r["viewer_children_ms_per_frame"].get<double>());
        else
          std::snprintf(cpu, sizeof cpu, "%5.1f", r["viewer_children_ms_per_frame"].get<double>());
        std::printf("  %-8s | %2d | %5.1f | %5s | %-18s | %3.0f / %3.0f\n", ours ? "ours" : "Chromium", asked,
                    r["fps"].get<double>(), sent, cpu, j[glass]["p50"].get<double>(), j[glass]["p90"].get<double>());
      }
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
