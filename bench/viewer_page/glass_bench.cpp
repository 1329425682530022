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

#include "host_session/test_session.hpp"
#include "support/block_on.hpp"
#include "support/impaired_link.hpp"
#include "support/test_support.hpp"
#include "support/viewer_under_test.hpp"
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

  test::ViewerUnderTest v(s, "glass");
  if (auto r = v.answer(s); !r) {
    std::fprintf(stderr, "the viewer did not answer: %s\n", r.error().text().c_str());
    return 3;
  }
  std::uint32_t after = 0;
  std::vector<std::uint8_t> frame;
  // Candidates both ways until frames come.
  bool flowing = v.pump_until(
      s,
      [&] {
        auto f = v.next_frame(after);
        if (f.size() == viewer::frame_packet_size(kW, kH)) frame = std::move(f);
        return !frame.empty();
      },
      60s);
  if (!flowing) return 6;
  after = test::frame_number(frame);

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
    auto shown = v.frame_showing(
        after,
        [&](auto& f) {
          const int luma = centre_luma(f);
          return white ? luma > 200 : luma < 50;
        },
        t0 + 10s);
    if (shown.empty()) return 7;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  xcb_disconnect(c);
  std::sort(ms.begin(), ms.end());
  J out = {{"p50", ms[ms.size() / 2]}, {"p95", ms[ms.size() * 95 / 100]}, {"max", ms.back()}, {"n", ms.size()}};
  std::printf("GLASS %s\n", out.dump().c_str());
  std::fflush(stdout);
  test::block_on(viewer::viewer_close(v.registry, v.id));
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
    test::NetNamespace ns("kivglass" + std::to_string(::getpid()));
    if (!ns.ok()) return state.SkipWithError(ns.error().c_str());
    char self[4096] = {0};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return state.SkipWithError("no /proc/self/exe");
    auto r = ns.run({self, "--glass-child"}, std::chrono::seconds(180));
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
