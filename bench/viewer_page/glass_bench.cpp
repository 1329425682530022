// Glass to frame slot at 1920x1080: our host session captures and encodes its Xvfb screen, our viewer decodes it
// inside a network namespace made for the run, and the time is taken from a change of the host's screen (the
// a 400x400 window in its middle turning black or white) to the first frame packet showing it being ready for
// viewer_next_frame.
// The page's own share (frame slot -> page) is measured by viewer_page_bench; the two add up to glass to page.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <set>
#include <sstream>

#include "../host_session/test_session.hpp"
#include "support/block_on.hpp"
#include "support/test_support.hpp"
#include "viewer/frame_packet.hpp"
#include "viewer/viewer.hpp"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
using J = nlohmann::json;
constexpr int kW = 1920, kH = 1080;

// The mean luma of the centre of a packet.
int centre_luma(const std::vector<std::uint8_t>& p) {
  const std::uint8_t* y = p.data() + viewer::kFrameHeaderBytes;
  long sum = 0, n = 0;
  for (int r = kH / 2 - 50; r < kH / 2 + 50; ++r)
    for (int c = kW / 2 - 50; c < kW / 2 + 50; ++c, ++n) sum += y[std::size_t(r) * kW + c];
  return static_cast<int>(sum / n);
}

// The run inside the namespace: prints "GLASS <json>".
int child() {
  test::setup_test_logging();
  auto x = std::make_unique<test::Xvfb>("1920x1080x24");
  setenv("DISPLAY", x->display().c_str(), 1);
  test::run_process({"xsetroot", "-display", x->display(), "-solid", "#808080"});
  test::TestSession s;
  host_session::HostSessionSetup env;
  env.desktop = test::x11_desktop({test::screen_monitor(kW, kH)});
  if (!s.start(std::move(env)).ok()) return 2;

  auto registry = std::make_shared<viewer::ViewerRegistry>();
  const std::string id = "glass";
  std::mutex m;
  std::vector<J> events;
  auto sink = [&](std::string text) {
    std::lock_guard lk(m);
    events.push_back(J::parse(text));
    return true;
  };
  if (!test::block_on(viewer::viewer_create(registry, id, {}, sink))) return 3;
  s.pump();
  std::optional<std::string> offer;
  for (auto& e : s.events)
    if (e.name == "webrtc:offer") offer = e.data["sdp"]["sdp"].get<std::string>();
  if (!offer || !test::block_on(viewer::viewer_set_remote_description(registry, id, {"offer", *offer}))) return 4;
  auto answer = test::block_on(viewer::viewer_create_answer(registry, id));
  if (!answer || !test::block_on(s.host->peer_connection().set_remote_description(*answer))) return 5;
  std::size_t host_seen = 0, viewer_seen = 0;
  std::uint32_t after = 0;
  std::vector<std::uint8_t> frame;
  // Candidates both ways until frames come.
  bool flowing = test::wait_until(
      [&] {
        s.pump();
        for (; host_seen < s.events.size(); ++host_seen)
          if (s.events[host_seen].name == "webrtc:ice_candidate")
            if (auto c = rtc::read_ice_candidate_init(s.events[host_seen].data["candidate"]))
              (void)test::block_on(viewer::viewer_add_ice_candidate(registry, id, *c));
        std::vector<J> mine;
        {
          std::lock_guard lk(m);
          mine.assign(events.begin() + static_cast<long>(viewer_seen), events.end());
          viewer_seen = events.size();
        }
        for (auto& e : mine)
          if (e["type"] == "iceCandidate")
            if (auto c = rtc::read_ice_candidate_init(e["candidate"]))
              (void)test::block_on(s.host->peer_connection().add_ice_candidate(*c));
        auto f = test::block_on(viewer::viewer_next_frame(registry, id, after));
        if (f && f->size() == viewer::frame_packet_size(kW, kH)) frame = *f;
        return !frame.empty();
      },
      60s);
  if (!flowing) return 6;
  after = viewer::read_frame_header(frame)->frame_number;

  // The window whose colour changes, drawn by the X server itself (its background).
  xcb_connection_t* c = xcb_connect(x->display().c_str(), nullptr);
  xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t win = xcb_generate_id(c);
  std::uint32_t values[] = {scr->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, scr->root, kW / 2 - 200, kH / 2 - 200, 400, 400, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, scr->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(c, win);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  std::vector<double> ms;
  for (int i = 0; i < 40; ++i) {
    bool white = i % 2 == 0;
    std::uint32_t pixel = white ? scr->white_pixel : scr->black_pixel;
    xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(c, 0, win, 0, 0, 0, 0);
    // A round trip: the server has drawn the change when it answers.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    auto t0 = std::chrono::steady_clock::now();
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - t0 < 10s) {
      auto f = test::block_on(viewer::viewer_next_frame(registry, id, after));
      if (!f || f->empty()) continue;
      after = viewer::read_frame_header(*f)->frame_number;
      int luma = centre_luma(*f);
      seen = white ? luma > 200 : luma < 50;
    }
    if (!seen) return 7;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  xcb_disconnect(c);
  std::sort(ms.begin(), ms.end());
  J out = {{"p50", ms[ms.size() / 2]}, {"p95", ms[ms.size() * 95 / 100]}, {"max", ms.back()}, {"n", ms.size()}};
  std::printf("GLASS %s\n", out.dump().c_str());
  std::fflush(stdout);
  test::block_on(viewer::viewer_close(registry, id));
  // The quick exit skips the session's teardown, so the X server is stopped here rather than left behind.
  x.reset();
  std::_Exit(0);
}

void BM_GlassToSlot1080p(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the network namespace needs root");
    return;
  }
  for (auto _ : state) {
    std::string ns = "kivglass" + std::to_string(::getpid());
    auto sh = [](const std::vector<std::string>& argv) { return test::run_process(argv).exit_code == 0; };
    sh({"ip", "netns", "del", ns});
    bool ok = sh({"ip", "netns", "add", ns}) &&
              sh({"ip", "-n", ns, "link", "add", "kiva", "type", "veth", "peer", "name", "kivb"}) &&
              sh({"ip", "-n", ns, "addr", "add", std::string(test::kNetnsAddressA) + "/24", "dev", "kiva"}) &&
              sh({"ip", "-n", ns, "addr", "add", std::string(test::kNetnsAddressB) + "/24", "dev", "kivb"});
    for (const char* dev : {"lo", "kiva", "kivb"}) ok = ok && sh({"ip", "-n", ns, "link", "set", dev, "up"});
    char self[4096] = {0};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    test::ProcessResult r;
    if (ok && n > 0)
      r = test::run_process({"ip", "netns", "exec", ns, "env", "KIV_PEER_NETNS=1", self, "--glass-child"}, {}, {},
                            std::chrono::seconds(180));
    sh({"ip", "netns", "del", ns});
    auto at = r.out.find("GLASS ");
    if (at == std::string::npos) {
      state.SkipWithError(("the glass run failed (" + std::to_string(r.exit_code) + ")").c_str());
      return;
    }
    auto j = J::parse(r.out.substr(at + 6, r.out.find('\n', at) - at - 6));
    state.counters["glass_to_slot_p50_ms"] = j["p50"].get<double>();
    state.counters["glass_to_slot_p95_ms"] = j["p95"].get<double>();
    state.counters["glass_to_slot_max_ms"] = j["max"].get<double>();
    state.counters["changes"] = j["n"].get<double>();
  }
}
BENCHMARK(BM_GlassToSlot1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--glass-child") return child();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
