// Memory across host sessions: ten sessions one after the other in one process, each streaming a changing
// 1920x1080 screen to a viewer peer that decodes it for a few seconds, then closed. Prints the resident memory
// before the first, after each session (split into anonymous, shared and file pages, with malloc's own account, its
// arenas and the threads alive: where a growth sits) and after a 10 MB signaling frame has been read and dropped.
// The allocator is set up as the program sets it up at its start. Goal: the tenth session ends within 15 MB of the first, and the burst is given back.
// Runs itself again inside a network namespace it makes (the ICE address filter refuses loopback); needs root.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/os.hpp"
#include "signaling_client/signaling_client.hpp"
#include "support/impaired_link.hpp"
#include "test_session.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

constexpr int kSessions = 10;
constexpr int kFramesPerSession = 90;

// Threads of this process now, and the malloc arenas made so far (malloc_info counts the main arena too).
int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (f == nullptr) return 0;
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  std::free(text);
  return n;
}

// A field of /proc/self/status in kB, as MB.
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return 0;
}

double rss_mb() { return status_mb("VmRSS"); }

// Moves a few filled rectangles over the screen 30 times a second: every capture differs.
class Painter {
 public:
  explicit Painter(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    for (std::uint32_t tick = 0; !stop_; ++tick) {
      for (std::uint32_t k = 0; k < 6; ++k) {
        const std::uint32_t rgb = (0x203040u * (k + 1) + tick * 0x010305u) & 0xFFFFFF;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
        xcb_rectangle_t r{static_cast<std::int16_t>((tick * (7 + k) + k * 300) % 1680),
                          static_cast<std::int16_t>((tick * (3 + k) + k * 150) % 900), 240, 180};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
      }
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      std::this_thread::sleep_for(33ms);
    }
    xcb_disconnect(c);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int child() {
  test::setup_test_logging();
  test::Xvfb x("1920x1080x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  Painter painter(x.display());
  std::printf("RSS before the first session: %.1f MB\n", rss_mb());
  std::vector<double> after;
  for (int k = 1; k <= kSessions; ++k) {
    {
      test::TestSession s("sess-" + std::to_string(k), "tok" + std::to_string(k));
      host_session::HostSessionSetup env;
      env.desktop = test::x11_desktop({test::screen_monitor(1920, 1080)});
      if (!s.start(std::move(env)) || !s.connect()) {
        std::fprintf(stderr, "session %d did not connect\n", k);
        return 1;
      }
      if (!test::wait_until([&] { return s.viewer->decoded_frames() >= kFramesPerSession; }, 60s)) {
        std::fprintf(stderr, "session %d: %d frames decoded\n", k, s.viewer->decoded_frames());
        return 1;
      }
    }
    // The pipeline ends on its worker at its next round after the close: give it a moment.
    std::this_thread::sleep_for(1500ms);
    after.push_back(rss_mb());
    const struct mallinfo2 mi = mallinfo2();
    std::printf(
        "RSS after session %d: %.1f MB (anonymous %.1f, shared %.1f, files %.1f; malloc: %.1f MB in use, %.1f MB free "
        "but held, %.1f MB mapped; %d arenas, %d threads)\n",
        k, after.back(), status_mb("RssAnon"), status_mb("RssShmem"), status_mb("RssFile"),
        double(mi.uordblks) / 1048576.0, double(mi.fordblks) / 1048576.0, double(mi.hblkhd) / 1048576.0, arena_count(),
        thread_count());
    std::fflush(stdout);
  }
  // A 10 MB event frame read by the signaling client's parser, then dropped.
  const double before_burst = rss_mb();
  std::size_t frame_bytes = 0;
  {
    // As the signaling reader handles one: the frame's text, the event read from it, then both dropped.
    std::string frame = "42[\"chat:message\",{\"text\":\"" + std::string(10u << 20, 'a') + "\"}]";
    frame_bytes = frame.size();
    auto action = signaling_client::classify_frame(frame);
    std::printf("10 MB signaling frame read (kind %d), RSS %.1f MB\n", static_cast<int>(action.kind), rss_mb());
  }
  signaling_client::release_large_frame(frame_bytes);
  std::this_thread::sleep_for(500ms);
  const double after_burst = rss_mb();
  double peak = after.front();
  for (double v : after) peak = std::max(peak, v);
  std::printf("RSS after the burst was dropped: %.1f MB (%+.1f MB)\n", after_burst, after_burst - before_burst);
  std::printf(
      "sessions: first ended at %.1f MB, tenth at %.1f MB (%+.1f MB), highest %.1f MB; goal: tenth within 15 MB of "
      "the first, burst given back\n",
      after.front(), after.back(), after.back() - after.front(), peak);
  return 0;
}

int outside(const char* self) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "host_session_bench: the network namespace needs root\n");
    return 1;
  }
  test::NetNamespace ns("kivmem" + std::to_string(getpid()));
  if (!ns.ok()) {
    std::fprintf(stderr, "host_session_bench: could not make the network namespace: %s\n", ns.error().c_str());
    return 1;
  }
  auto r = ns.run({self}, std::chrono::seconds(600));
  // Only the figures: the program's log goes to the same output.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("RSS", 0) == 0 || line.rfind("sessions:", 0) == 0 || line.rfind("10 MB", 0) == 0)
      std::printf("%s\n", line.c_str());
  if (r.exit_code != 0) std::fprintf(stderr, "%s\nexit %d\n", r.err.c_str(), r.exit_code);
  return r.exit_code;
}

}  // namespace

int main(int, char** argv) {
  // As the program does at its start, before any thread: the figures are those of its allocator settings.
  os::set_up_malloc();
  char self[4096] = {0};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  (void)argv;
  return test::in_netns() ? child() : outside(self);
}
