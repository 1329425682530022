// The picture on a lossy or jittery link, measured as a technician sees it: one host session of a 1280x800 Xvfb
// whose screen changes 30 times a second, viewed by our viewer (the viewer commands) and by headless Chromium in
// turn, inside a network namespace made for the run, with nftables dropping a share of all UDP both ways, or
// every UDP packet held for a delay of its own (test::ImpairedLink). Per viewer and link: pictures shown per
// second, the time frozen (gaps above 200 ms between shown pictures), the longest gap, key frames per minute and
// the kilobits received per second; for Chromium also its NACKs and PLIs, for ours its key-frame requests and the
// packets still lost after resends.
//   KIV_LOSSY_SECONDS (default 60) is the length of one run; KIV_LOSSY_LEVELS (default "0,1,3") the loss levels;
//   KIV_JITTER_LEVELS (default "50:10,100:20,100:30,30:30,100:30:1", "none" for no jitter table) the jittery
//   links as delay:spread[:loss] (ms, ms, %), each packet held delay ± spread.
// The run inside the namespace prints "LOSSY <json>" per run; the benchmark reports them as counters and tables.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host_session/test_session.hpp"
#include "peers/browser_peer.hpp"
#include "support/block_on.hpp"
#include "support/impaired_link.hpp"
#include "support/test_support.hpp"
#include "support/viewer_under_test.hpp"
#include "viewer/viewer.hpp"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
using J = nlohmann::json;
using Clock = std::chrono::steady_clock;
// The Xvfb screen and the monitor given to the host both take their size from these, while the
// table headings in BM_LossyLink spell 1280x800 out as text and must be changed along with them.
constexpr int kW = 1280, kH = 800;

// At least 5 seconds: atoi reads a value that is not a number as 0, which then becomes 5. The
// parent uses the figure for its time budget and headings, the child for the runs, so both must
// see the same environment.
int seconds_per_run() {
  const char* v = std::getenv("KIV_LOSSY_SECONDS");
  return v ? std::max(5, std::atoi(v)) : 60;
}
// One link to measure. The table name travels through the child's JSON and decides under which
// heading the parent prints the row.
struct Level {
  const char* table;  // "loss" or "jitter"
  test::LinkCondition link;
};
// Loss levels first, then jitter levels, in the order given. The parent calls this too, since its
// time budget grows with the number of levels. An empty variable yields no items, just as "none"
// does.
std::vector<Level> levels() {
  std::vector<Level> out;
  const char* loss = std::getenv("KIV_LOSSY_LEVELS");
  std::stringstream ls(loss ? loss : "0,1,3");
  for (std::string item; std::getline(ls, item, ',');)
    if (item != "none") out.push_back({"loss", {.loss_percent = std::atoi(item.c_str())}});
  const char* jitter = std::getenv("KIV_JITTER_LEVELS");
  std::stringstream js(jitter ? jitter : "50:10,100:20,100:30,30:30,100:30:1");
  for (std::string item; std::getline(js, item, ',');) {
    if (item == "none") continue;
    int d = 0, sp = 0, l = 0;
    // Delay and spread are required, loss is optional: "50:10" fills two fields and leaves l at 0,
    // "100:30:1" fills all three, and "50" alone is skipped.
    if (std::sscanf(item.c_str(), "%d:%d:%d", &d, &sp, &l) < 2) continue;
    out.push_back(
        {"jitter",
         {.loss_percent = l, .delay = std::chrono::milliseconds(d), .spread = std::chrono::milliseconds(sp)}});
  }
  return out;
}

// Stripes in changing colours on the root window, 30 times a second.
struct ChangingScreen {
  std::atomic<bool> stop{false};
  std::thread t;
  explicit ChangingScreen(const std::string& display) {
    std::string xbm = "/tmp/kiv-lossy-" + std::to_string(getpid()) + ".xbm";
    {
      std::ofstream f(xbm);
      f << "#define s_width 64\n#define s_height 8\nstatic unsigned char s_bits[] = {\n";
      // Each row is four bytes of set bits and four of clear ones: 32 pixels in the foreground
      // colour, then 32 in the background colour, which tile into vertical stripes.
      for (int r = 0; r < 8; ++r) f << "0xff,0xff,0xff,0xff,0x00,0x00,0x00,0x00,";
      f << "};\n";
    }
    // The display name and path are captured by value because the thread outlives the
    // constructor's locals. It also holds this, so the destructor has to join it before the
    // members go.
    t = std::thread([this, display, xbm] {
      const char* colours[] = {"#ff0000", "#00ff00", "#0000ff", "#ffff00", "#00ffff", "#ff00ff"};
      for (int i = 0; !stop; ++i) {
        // The deadline is taken before xsetroot starts, so the time the process needs counts
        // towards the 33 ms. If it takes longer, sleep_until returns at once and the rate drops;
        // missed ticks are not made up.
        auto next = Clock::now() + 33ms;
        // The offset of 2 keeps the two colours of a tick different, and both change from one tick
        // to the next: red on blue at 0, green on yellow at 1.
        test::run_process(
            {"xsetroot", "-display", display, "-bitmap", xbm, "-fg", colours[i % 6], "-bg", colours[(i + 2) % 6]});
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~ChangingScreen() {
    stop = true;
    t.join();
  }
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Gives the SDP of the first offer among the session's events, or an empty string if there is none
// yet.
std::string offer_of(test::TestSession& s) {
  s.pump();
  for (auto& e : s.events)
    if (e.name == "webrtc:offer") return e.data["sdp"]["sdp"].get<std::string>();
  return {};
}

// Our viewer through the viewer commands, as the UI drives it.
J run_ours(test::TestSession& s, const Level& level, int secs) {
  test::ViewerUnderTest v(s);
  if (auto r = v.answer(s); !r) return {{"error", r.error().text()}};
  auto session = v.session();
  // Connecting and the first pictures happen before the ImpairedLink below exists, so that setup
  // trouble on a bad link does not enter the figures.
  if (!v.pump_until(
          s, [&] { return session->counters->frames_decoded.load() > 10; }, 30s))
    return {{"error", "no frames"}};
  std::this_thread::sleep_for(3s);  // settled, as a technician would look
  // The viewer's counters run from the start of the session, so their values here are the baseline
  // that is subtracted after the run. The log length serves the same purpose: only decode errors
  // written after this point are counted.
  auto stats0 = *test::block_on(viewer::viewer_stats(v.registry, v.id));
  const auto kf0 = session->keyframes_received.load(), rq0 = session->keyframe_requests.load();
  const auto log0 = test::read_test_log().size();
  J out;
  {
    test::ImpairedLink l(level.link);
    if (!l.ok()) return {{"error", l.error()}};
    const auto p = test::watch(v, std::chrono::seconds(secs));
    // Read while the link is still impaired, so that the differences cover the watched time. For
    // the rate, 7,500,000 bytes in 60 s make 1000 kbps.
    auto stats = *test::block_on(viewer::viewer_stats(v.registry, v.id));
    out = {{"viewer", "ours"},
           {"table", level.table},
           {"link", level.link.describe()},
           {"linkDropped", l.dropped_packets()},
           {"queueLateUs", l.worst_lateness().count()},
           {"decodeErrors", count_of(test::read_test_log().substr(log0), "Viewer decode error")},
           {"fps", p.frames / double(secs)},
           {"frozenMs", p.frozen.count()},
           {"longestMs", p.longest.count()},
           {"keyFramesPerMin", (session->keyframes_received.load() - kf0) * 60.0 / secs},
           {"keyFrameRequests", session->keyframe_requests.load() - rq0},
           {"lostAfterResends", stats["packetsLost"].get<std::uint64_t>() - stats0["packetsLost"].get<std::uint64_t>()},
           {"kbps", (stats["bytesReceived"].get<std::uint64_t>() - stats0["bytesReceived"].get<std::uint64_t>()) * 8.0 /
                        1000 / secs}};
  }
  test::block_on(viewer::viewer_close(v.registry, v.id));
  return out;
}

J run_chromium(test::TestSession& s, const Level& level, int secs) {
  test::BrowserPeer browser("browser-viewer.mjs");
  if (!browser.start()) return {{"error", "chromium did not start"}};
  auto offer = offer_of(s);
  J candidates = J::array();
  test::wait_until(
      [&] {
        s.pump();
        // Rebuilt on each poll because the loop goes through s.events from its start; appending
        // would list earlier candidates again. The wait's result is not checked: after 5 s the
        // call goes on with the candidates found so far.
        candidates = J::array();
        for (auto& e : s.events)
          if (e.name == "webrtc:ice_candidate") candidates.push_back(e.data["candidate"]);
        return candidates.size() >= 2;
      },
      5s);
  auto answer =
      browser.call("/offer", J{{"sessionId", s.id}, {"token", s.token}, {"sdp", offer}, {"candidates", candidates}});
  if (!test::block_on(s.host->apply_answer({"answer", answer["sdp"].get<std::string>()}))) return {{"error", "ans"}};
  if (!test::wait_until([&] { return browser.call("/state")["framesDecoded"].get<int>() > 10; }, 30s))
    return {{"error", "no frames"}};
  std::this_thread::sleep_for(3s);
  // This reply is dropped. Unlike run_ours, no baseline is subtracted later, so the figures of the
  // second /frames call are taken as what happened since this one.
  browser.call("/frames", J::object());
  J f;
  {
    test::ImpairedLink l(level.link);
    if (!l.ok()) return {{"error", l.error()}};
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    f = browser.call("/frames", J::object());
  }
  // The rates are divided by the time the page reports, not by secs, because the calls around the
  // sleep take time as well.
  const double t = f["seconds"].get<double>();
  return {{"viewer", "chromium"},
          {"table", level.table},
          {"link", level.link.describe()},
          {"fps", f["frames"].get<double>() / t},
          {"decodedFps", f["framesDecoded"].get<double>() / t},
          {"frozenMs", f["frozenMs"]},
          {"longestMs", f["longestMs"]},
          {"keyFramesPerMin", f["keyFrames"].get<double>() * 60 / t},
          {"nacks", f["nacks"]},
          {"plis", f["plis"]},
          {"kbps", f["bytes"].get<double>() * 8 / 1000 / t}};
}

int child() {
  test::setup_test_logging();
  // The order matters: the display must exist before DISPLAY names it and the stripes are drawn on
  // it. On return the locals end in reverse, so the drawing thread is joined before Xvfb goes.
  test::Xvfb x(std::to_string(kW) + "x" + std::to_string(kH) + "x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  ChangingScreen screen(x.display());
  const int secs = seconds_per_run();
  for (const auto& level : levels()) {
    for (const char* who : {"ours", "chromium"}) {
      // A new host session for each viewer and level, so that neither starts with the state the
      // previous run left in the session.
      test::TestSession s;
      host_session::HostSessionSetup env;
      env.desktop = test::x11_desktop({test::screen_monitor(kW, kH)});
      if (!s.start(std::move(env))) {
        std::printf("LOSSY {\"error\":\"host\"}\n");
        continue;
      }
      J r = std::string(who) == "ours" ? run_ours(s, level, secs) : run_chromium(s, level, secs);
      std::printf("LOSSY %s\n", r.dump().c_str());
      // Flushed after each run, so that finished results are already out if the child ends early.
      std::fflush(stdout);
    }
  }
  return 0;
}

std::string fmt_row(const J& r) {
  char line[256];
  // An error row has none of the fields read below, so it is shown as its JSON.
  if (r.contains("error")) return "  " + r.dump();
  const bool ours = r["viewer"] == "ours";
  // The strings built in the last argument are temporaries; they live until the snprintf call is
  // complete, so their c_str() pointers hold. Longer text is cut to the buffer.
  std::snprintf(
      line, sizeof line, "  %-8s %-20s  %5.1f  %8.1f s  %7lld ms  %6.1f  %7.0f  %s", ours ? "ours" : "Chromium",
      r["link"].get<std::string>().c_str(), r["fps"].get<double>(), r["frozenMs"].get<double>() / 1000,
      static_cast<long long>(r["longestMs"].get<double>()), r["keyFramesPerMin"].get<double>(), r["kbps"].get<double>(),
      ours ? ("(" + std::to_string(r["keyFrameRequests"].get<int>()) + " key-frame requests, " +
              std::to_string(r["lostAfterResends"].get<int>()) + " lost after resends, " +
              std::to_string(r["decodeErrors"].get<int>()) + " decode errors)")
                 .c_str()
           : ("(" + std::to_string(r["nacks"].get<int>()) + " NACKs, " + std::to_string(r["plis"].get<int>()) +
              " PLIs, decoded " + std::to_string(static_cast<int>(r["decodedFps"].get<double>() + 0.5)) + " fps)")
                 .c_str());
  return line;
}

void BM_LossyLink(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for the network namespace");
    return;
  }
  std::vector<J> rows;
  for (auto _ : state) {
    test::NetNamespace ns("kivlossy" + std::to_string(getpid()));
    if (!ns.ok()) return state.SkipWithError(ns.error().c_str());
    char self[4096] = {0};
    // readlink writes no terminator; the zeroed array and the byte held back supply it.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return state.SkipWithError("no /proc/self/exe");
    // Both viewers' runs and their waits must fit. With the defaults that is 60 * 8 + 120 = 600 s
    // per level, and 4800 s for the 3 loss and 5 jitter levels.
    const auto budget = std::chrono::seconds(seconds_per_run() * 8 + 120) * levels().size();
    auto r = ns.run({self, "--child"}, std::chrono::duration_cast<std::chrono::seconds>(budget));
    std::stringstream ss(r.out);
    // Other output of the child is passed over. Its exit code is not looked at: rows that arrived
    // are reported even if it stopped before the last level.
    for (std::string line; std::getline(ss, line);)
      if (line.starts_with("LOSSY ")) rows.push_back(J::parse(line.substr(6)));
    if (rows.empty()) return state.SkipWithError(("no run finished: " + r.err.substr(0, 400)).c_str());
  }
  for (const char* table : {"loss", "jitter"}) {
    // Error rows have no "table" and read as "" here, so they alone do not bring up a heading.
    // Below they are listed under each table printed, and testing "error" first keeps r["table"]
    // from being read where the key is absent.
    if (std::none_of(rows.begin(), rows.end(), [&](const J& r) { return r.value("table", "") == table; })) continue;
    std::printf(std::string(table) == "loss"
                    ? "\nThe picture on a lossy link, 1280x800, %d s per level, random loss on all UDP both ways, same "
                      "host\n"
                    : "\nThe picture on a jittery link, 1280x800, %d s per level, each UDP packet held for a delay of "
                      "its own both ways, same host\n",
                seconds_per_run());
    std::printf("  viewer   link                    fps  total frozen  longest  KF/min     kbps\n");
    for (const auto& r : rows)
      if (r.contains("error") || r["table"] == table) std::printf("%s\n", fmt_row(r).c_str());
  }
  for (const auto& r : rows) {
    if (r.contains("error")) continue;
    std::string link = r["link"].get<std::string>();
    std::string key;
    // Makes the link's description usable in a counter name: "100 ms, 1 %" would become
    // "100_ms__1__". The cast is needed because isalnum is undefined for negative char values,
    // such as the bytes of a UTF-8 sign.
    for (char c : link) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    key = r["viewer"].get<std::string>() + "_" + key + "_";
    state.counters[key + "fps"] = r["fps"].get<double>();
    state.counters[key + "frozen_ms"] = r["frozenMs"].get<double>();
    state.counters[key + "kf_per_min"] = r["keyFramesPerMin"].get<double>();
  }
}
// One iteration already covers all levels and viewers. Real time is used because the work is done
// in the child, which this process's CPU time would not show.
BENCHMARK(BM_LossyLink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The 0 keeps a value the caller has set. The child branch comes before benchmark::Initialize,
  // so the child runs the measurements directly and does not start the benchmark again.
  setenv("KIV_SOURCE_DIR", KIV_BENCH_SOURCE_DIR, 0);
  if (argc > 1 && std::string(argv[1]) == "--child") return child();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
