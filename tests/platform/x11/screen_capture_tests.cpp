/*
 * Runs the X11 screen capture code against throwaway Xvfb and Xephyr servers and compares what it
 * reports with what the test itself drew or configured. Most tests follow one path: start a
 * server, point DISPLAY at it with the Wayland variables unset, open a display or capturer, then
 * check monitors, frames or error texts. The server and the environment must be set up before the
 * open call, which finds its server through them. Drawing goes through a separate client
 * connection that waits for the server after each change, so a later grab sees it.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/x11/display.hpp"
#include "platform/x11/screen_capturer.hpp"
#include "common/text.hpp"
#include "common/strict_json.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::capture;
using namespace kiv::platform::x11;
using namespace std::chrono_literals;

namespace {

// A plain client of the test's X server that draws on the root window and moves the pointer.
class Painter {
 public:
  // XFixes expects a client to announce its version before other requests, and one test reads the
  // cursor image over this connection. The presence check lets the class also work on a server
  // started without XFIXES.
  explicit Painter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
    const auto* ext = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (ext && ext->present) std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
  }
  ~Painter() { xcb_disconnect(c_); }
  // Returns only after the server has drawn the rectangle, so a grab made next on another
  // connection cannot get the old picture.
  void fill(std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
    sync();
  }
  // With no source window and the root as destination, x and y are absolute screen coordinates,
  // not an offset from the current position.
  void pointer(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }
  // The server handles one connection's requests in order, so a reply to this cheap query proves
  // that the earlier ones were carried out. Waiting for it also flushes them. The reply is
  // malloc'ed and must be freed; a null one is harmless to free.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* conn() { return c_; }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
};

int sh(const std::string& display, const std::string& cmd) {
  return test::run_process({"sh", "-c", cmd}, {{"DISPLAY", display}}).exit_code;
}

// For places where only a new picture is right: an unchanged screen or a layout change counts as a
// failure. ASSERT macros need a void function, so failures are recorded with EXPECT and an empty
// frame is returned.
CapturedFrame grab_frame(ScreenCapturer& c) {
  auto g = grab_screen_frame(c, kCaptureUnchangedWait);
  EXPECT_TRUE(g) << (g ? "" : g.error().text());
  if (!g) return {};
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(*g));
  if (!std::holds_alternative<CapturedFrame>(*g)) return {};
  return std::get<CapturedFrame>(*g);
}

// Reads four bytes as one native 32-bit value, through memcpy because the buffer need not be
// aligned. With a stride of 1280, pixel (5, 5) starts at byte 5 * 1280 + 5 * 4 = 6420. The offsets
// are widened to size_t before multiplying.
std::uint32_t pixel_at(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  std::uint32_t v;
  std::memcpy(&v, f.data().data() + std::size_t{y} * f.stride + std::size_t{x} * 4, 4);
  return v;
}

}  // namespace

TEST(Wayland, RefusalByTheSessionEnvironment) {
  test::Xvfb x;
  struct Case {
    std::optional<std::string> session, wayland, display;
    bool refused;
  };
  // The session type decides first and ignores case. Without one, WAYLAND_DISPLAY, even empty,
  // leads to a refusal only if DISPLAY is unset. The row with a stray \xff byte shows that the
  // name must match as a whole and that invalid UTF-8 is tolerated.
  const Case cases[] = {
      {"Wayland", std::nullopt, x.display(), true},
      {"WAYLAND", std::nullopt, x.display(), true},
      {"x11", "wayland-0", x.display(), false},
      {std::nullopt, "wayland-0", std::nullopt, true},
      {std::nullopt, "", std::nullopt, true},
      {std::nullopt, "wayland-0", "", false},  // DISPLAY set, even empty, counts
      {"\xff"
       "wayland",
       std::nullopt, x.display(), false},
      {std::nullopt, std::nullopt, x.display(), false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // An absent value removes the variable while an empty string sets it to empty. The table
    // depends on that difference, and unsetting keeps values of the desktop running the tests out
    // of the cases.
    c.session ? env.set("XDG_SESSION_TYPE", *c.session) : env.unset("XDG_SESSION_TYPE");
    c.wayland ? env.set("WAYLAND_DISPLAY", *c.wayland) : env.unset("WAYLAND_DISPLAY");
    c.display ? env.set("DISPLAY", *c.display) : env.unset("DISPLAY");
    auto d = open_x11_display();
    if (c.refused) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), kWaylandRefusal);
      // The literal pins the wording itself; comparing with the constant alone would let the
      // constant change unnoticed.
      EXPECT_EQ(d.error().text(),
                "screen sharing needs an X11 session (this desktop runs Wayland): choose \"Ubuntu on Xorg\" at the "
                "login screen");
    } else if (c.display && !c.display->empty()) {
      EXPECT_TRUE(d) << d.error().chain();
    } else {
      // Reached by the row with an empty DISPLAY: it passes the Wayland check and then fails as an
      // ordinary connection error.
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), "cannot connect to the X server");
    }
  }
}

TEST(X11Display, ConnectionErrors) {
  test::ScopedEnv env;
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY");
  env.set("DISPLAY", ":987");  // no server there
  auto none = open_x11_display();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "cannot connect to the X server");
  ASSERT_EQ(none.error().causes().size(), 1u);
  EXPECT_FALSE(none.error().causes()[0].empty());
  test::Xvfb x;
  // The server exists but has no screen 3, so this fails later than the case above and with
  // another text. The capturer must pass the same error on.
  env.set("DISPLAY", x.display() + ".3");
  auto screen = open_x11_display();
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().text(), "no X screen");
  auto capturer = open_screen_capturer();
  ASSERT_FALSE(capturer);
  EXPECT_EQ(capturer.error().text(), "no X screen");
}

TEST(MonitorListing, DefaultXvfbScreen) {
  test::Xvfb x("1280x720x24");
  test::ScopedEnv env;
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", x.display());
  auto d = open_x11_display();
  ASSERT_TRUE(d) << d.error().chain();
  EXPECT_EQ(d->screen_width(), 1280);
  auto list = list_x11_monitors(*d);
  ASSERT_EQ(list.size(), 1u);
  // Compares the whole serialized text, so key order and the form 1.0 for the scale are pinned
  // too.
  EXPECT_EQ(
      json::dump(to_json(list[0])),
      R"({"index":0,"id":"screen","name":"screen","width":1280,"height":720,"x":0,"y":0,"dpiScale":1.0,"isPrimary":true})");
}

// Without RANDR there is no monitor list to ask for, so a single entry with a fixed id and name
// stands for the whole screen.
TEST(MonitorListing, WithoutRandrTheWholeScreen) {
  test::Xvfb x("1024x768x24", {"-extension", "RANDR"});
  test::ScopedEnv env;
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", x.display());
  auto d = open_x11_display();
  ASSERT_TRUE(d) << d.error().chain();
  auto list = list_x11_monitors(*d);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(
      json::dump(to_json(list[0])),
      R"({"index":0,"id":"X11-SCREEN-0","name":"Display","width":1024,"height":768,"x":0,"y":0,"dpiScale":1.0,"isPrimary":true})");
}

TEST(MonitorListing, ServerMonitorsInSortedOrderAndSelection) {
  test::Xvfb x("1600x1000x24");
  // The geometry reads width/mm x height/mm + x + y, and an asterisk before the name marks the
  // primary monitor. With "none" no output is attached, so the server's own "screen" monitor stays
  // and the list has three entries.
  ASSERT_EQ(sh(x.display(), "xrandr --setmonitor LEFT 800/200x1000/250+0+0 none"), 0);
  ASSERT_EQ(sh(x.display(), "xrandr --setmonitor '*RIGHT' 800/200x500/125+800+0 none"), 0);
  test::ScopedEnv env;
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", x.display());
  auto d = open_x11_display();
  ASSERT_TRUE(d);
  auto list = list_x11_monitors(*d);
  ASSERT_EQ(list.size(), 3u);
  // The primary comes first although it lies to the right at x = 800.
  EXPECT_EQ(list[0].name, "RIGHT");
  EXPECT_TRUE(list[0].is_primary);
  EXPECT_EQ(list[0].x, 800);
  EXPECT_EQ(list[0].height, 500u);
  EXPECT_EQ(list[1].name, "LEFT");
  EXPECT_FALSE(list[1].is_primary);
  EXPECT_EQ(list[2].name, "screen");  // same key as LEFT: the server's order stays
  // Indexes are given after sorting, so they match positions in the list, which is what selection
  // takes.
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].index, i);

  auto c = open_screen_capturer();
  ASSERT_TRUE(c) << c.error().chain();
  auto f = grab_frame(*c);
  EXPECT_EQ(f.width, 800u);
  EXPECT_EQ(f.height, 500u);
  ASSERT_EQ(sh(x.display(), "xrandr --delmonitor LEFT"), 0);
  // LEFT is gone by now, but the capturer still has its old list. The failed selection must
  // refresh it from three entries to two and leave the current choice at 0.
  auto bad = select_capture_monitor(*c, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no display 5");
  EXPECT_EQ(capturer_monitors(*c).size(), 2u);  // refreshed all the same
  EXPECT_EQ(c->selected(), 0u);
  // With LEFT deleted, index 1 is now "screen", which covers all 1600x1000 pixels.
  ASSERT_TRUE(select_capture_monitor(*c, 1));
  auto g = grab_frame(*c);  // the new selection always gives a frame
  EXPECT_EQ(g.width, 1600u);
  EXPECT_EQ(g.height, 1000u);
}

TEST(Capture, FrameMatchesWhatWasDrawnWithTheCursorPaintedIn) {
  test::Xvfb x("320x240x24");
  Painter p(x.display());
  // The rectangles do not overlap, and the blue one ends exactly at the corner (320, 240), so an
  // error at the right or bottom edge shows up.
  p.fill(0x102030, 0, 0, 320, 240);
  p.fill(0xFF0000, 10, 10, 50, 40);
  p.fill(0x00FF00, 100, 60, 30, 30);
  p.fill(0x0000FF, 200, 150, 120, 90);
  p.pointer(150, 120);
  test::ScopedEnv env;
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", x.display());
  auto c = open_screen_capturer();
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_TRUE(c->cursor_enabled());
  auto f = grab_frame(*c);
  ASSERT_EQ(f.width, 320u);
  ASSERT_EQ(f.height, 240u);
  ASSERT_EQ(f.stride, 1280u);
  ASSERT_EQ(f.data().size(), 1280u * 240);

  // The expected picture: the rectangles, then the server's cursor image blended at the pointer.
  auto drawn = [](std::uint32_t px, std::uint32_t py) -> std::uint32_t {
    auto in = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
      return px >= x0 && px < x0 + w && py >= y0 && py < y0 + h;
    };
    // Fills are given as plain RGB, but captured pixels must carry 0xFF in the top byte.
    if (in(200, 150, 120, 90)) return 0xFF0000FF;
    if (in(100, 60, 30, 30)) return 0xFF00FF00;
    if (in(10, 10, 50, 40)) return 0xFFFF0000;
    return 0xFF102030;
  };
  std::vector<std::uint32_t> expected(320 * 240);
  for (std::uint32_t py = 0; py < 240; ++py)
    for (std::uint32_t px = 0; px < 320; ++px) expected[py * 320 + px] = drawn(px, py);
  auto* cur = xcb_xfixes_get_cursor_image_reply(p.conn(), xcb_xfixes_get_cursor_image(p.conn()), nullptr);
  ASSERT_NE(cur, nullptr);
  ASSERT_GT(cur->width, 0);
  const std::uint32_t* cp = xcb_xfixes_get_cursor_image_cursor_image(cur);
  int painted = 0;
  for (int r = 0; r < cur->height; ++r)
    for (int col = 0; col < cur->width; ++col) {
      // The reported position is that of the hotspot, so the image's top left corner lies xhot and
      // yhot before it.
      const int px = cur->x - cur->xhot + col, py = cur->y - cur->yhot + r;
      const std::uint32_t s = cp[r * cur->width + col];
      if (px < 0 || py < 0 || px >= 320 || py >= 240 || (s >> 24) == 0) continue;
      std::uint32_t& d = expected[py * 320 + px];
      std::uint32_t out = 0xFF000000;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t dc = (d >> (8 * k)) & 0xFF, sc = (s >> (8 * k)) & 0xFF;
        // Cursor pixels are premultiplied by alpha, so only the background is scaled. For
        // background 48, alpha 128 and cursor value 64: 48 * 127 / 255 = 23, plus 64 gives 87. The
        // division must truncate as the capturer's does, since the pixels are compared exactly;
        // the cap keeps a channel from spilling into the next.
        out |= std::min<std::uint32_t>(255, dc * (255 - (s >> 24)) / 255 + sc) << (8 * k);
      }
      if (out != d) ++painted;
      d = out;
    }
  std::free(cur);
  // Guards against a blank cursor, with which the comparison below would pass without testing any
  // blending.
  EXPECT_GT(painted, 10);
  for (std::uint32_t py = 0; py < 240; ++py)
    for (std::uint32_t px = 0; px < 320; ++px)
      ASSERT_EQ(pixel_at(f, px, py), expected[py * 320 + px]) << px << "," << py;
}

TEST(Capture, WithoutXfixesThereIsNoCursor) {
  test::Xvfb x("64x48x24", {"-extension", "XFIXES"});
  Painter p(x.display());
  p.fill(0x808080, 0, 0, 64, 48);
  // The pointer is put inside the picture, so a cursor painted by mistake would break the even
  // grey.
  p.pointer(32, 24);
  test::ScopedEnv env;
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", x.display());
  auto c = open_screen_capturer();
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_FALSE(c->cursor_enabled());
  auto f = grab_frame(*c);
  for (std::uint32_t py = 0; py < 48; ++py)
    for (std::uint32_t px = 0; px < 64; ++px) ASSERT_EQ(pixel_at(f, px, py), 0xFF808080u);
}

TEST(Capture, UnchangedScreenPacesTheCaller) {
  test::Xvfb x("64x48x24");
  test::ScopedEnv env;
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", x.display());
  Painter p(x.display());
  auto c = open_screen_capturer();
  ASSERT_TRUE(c);
  // Takes the first picture, against which the next grabs count as unchanged.
  grab_frame(*c);
  auto t0 = std::chrono::steady_clock::now();
  auto g = grab_screen_frame(*c, 33);
  ASSERT_TRUE(g);
  EXPECT_TRUE(std::holds_alternative<GrabUnchanged>(*g));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 33ms);
  t0 = std::chrono::steady_clock::now();
  g = grab_screen_frame(*c, 100);
  ASSERT_TRUE(g);
  EXPECT_TRUE(std::holds_alternative<GrabUnchanged>(*g));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 95ms);  // capped at 50 ms, not the 100 asked
  // A change of only 2x2 pixels must be enough to give a new frame.
  p.fill(0x00FFFF, 1, 1, 2, 2);
  auto f = grab_frame(*c);
  EXPECT_EQ(pixel_at(f, 1, 1), 0xFF00FFFFu);
}

TEST(Capture, GrabsReuseTheCapturersBuffersAndHeldFramesKeepTheirPixels) {
  // With MIT-SHM the capturer lends buffers of its own and takes them back when a frame is dropped; without it
  // every frame is a GetImage reply. Either way a held frame keeps its pixels, also after the capturer is gone.
  for (bool shm : {true, false}) {
    test::Xvfb x("320x240x24", shm ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    test::ScopedEnv env;
    env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", x.display());
    Painter p(x.display());
    auto opened = open_screen_capturer();
    ASSERT_TRUE(opened) << opened.error().chain();
    // Held by pointer so that it can be destroyed below while its frames live on.
    auto c = std::make_unique<ScreenCapturer>(std::move(*opened));
    c->disable_cursor();
    EXPECT_EQ(c->shared_memory(), shm);
    // As the pipeline holds them: the previous picture kept while the next is grabbed.
    std::optional<CapturedFrame> previous;
    for (std::uint32_t i = 0; i < 40; ++i) {
      // Each round has a new colour, so no grab comes back unchanged. The largest channel is 3 *
      // 40 = 120, so none carries into the next, and subtracting 0x010203 gives the previous
      // round's colour.
      const std::uint32_t rgb = 0x010203u * (i + 1);
      p.fill(rgb, 0, 0, 320, 240);
      auto f = grab_frame(*c);
      ASSERT_EQ(pixel_at(f, 5, 5), 0xFF000000u | rgb) << i;
      if (previous) {
        // Fails if the capturer wrote the new picture into a buffer that is still lent out.
        ASSERT_EQ(pixel_at(*previous, 5, 5), 0xFF000000u | (rgb - 0x010203u)) << i;
      }
      previous = std::move(f);
    }
    EXPECT_LE(c->frame_buffers(), shm ? 4u : 0u);
    // More frames held at once than the capturer has buffers: the later ones are plain replies.
    std::vector<CapturedFrame> held;
    // Seven frames exceed the limit of four shared buffers, and the distinct colours 0x100000 to
    // 0x700000 reveal any two that share memory.
    for (std::uint32_t i = 0; i < 7; ++i) {
      p.fill(0x100000u * (i + 1), 0, 0, 320, 240);
      held.push_back(grab_frame(*c));
    }
    EXPECT_LE(c->frame_buffers(), shm ? 4u : 0u);
    c.reset();
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(pixel_at(held[i], 300, 200), 0xFF000000u | (0x100000u * (i + 1)));
  }
}

TEST(Capture, SixteenBitScreenIsRefused) {
  test::Xvfb x("64x48x16");
  test::ScopedEnv env;
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", x.display());
  auto c = open_screen_capturer();
  ASSERT_TRUE(c) << c.error().chain();
  // Opening a 16-bit screen succeeds; the depth is refused only when a frame is grabbed.
  auto g = grab_screen_frame(*c, 33);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "unsupported X11 visual (depth 16)");
}

TEST(Capture, LiveResizeGivesLayoutChangedThenTheNewSize) {
  test::Xvfb host("1600x1000x24");
  // A resizable nested server whose screen follows its window's size.
  std::string nested;
  std::optional<test::Child> xephyr;
  for (int attempt = 0; attempt < 20 && nested.empty(); ++attempt) {
    // Gives display numbers 100 to 899. Starting from the clock makes parallel runs unlikely to
    // meet, and each retry moves on by 37.
    const int n = 100 + static_cast<int>(
                            (std::chrono::steady_clock::now().time_since_epoch().count() / 1000 + attempt * 37) % 800);
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
    xephyr.emplace(std::vector<std::string>{"Xephyr", ":" + std::to_string(n), "-resizeable", "-screen", "1280x720",
                                            "-nolisten", "tcp", "-noreset"},
                   std::map<std::string, std::optional<std::string>>{{"DISPLAY", host.display()}});
    // The wait also ends when the server dies, for example because the number was taken meanwhile,
    // so it must still be running before its number is used.
    if (test::wait_until(
            [&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) || !xephyr->running(); },
            10s) &&
        xephyr->running())
      nested = ":" + std::to_string(n);
    else
      xephyr.reset();
  }
  ASSERT_FALSE(nested.empty());
  test::ScopedEnv env;
  env.unset("XDG_SESSION_TYPE").unset("WAYLAND_DISPLAY").set("DISPLAY", nested);
  auto c = open_screen_capturer();
  ASSERT_TRUE(c) << c.error().chain();
  auto f = grab_frame(*c);
  EXPECT_EQ(f.width, 1280u);
  EXPECT_EQ(f.height, 720u);
  // Sent to the host display, where the nested server's window lives, and repeated until the
  // window is found.
  ASSERT_TRUE(test::wait_until(
      [&] { return sh(host.display(), "xdotool search --name Xephyr windowsize 800 600") == 0; }, 10s));
  // The nested server takes in its new size when a client polls its outputs, as xrandr does.
  ASSERT_TRUE(
      test::wait_until([&] { return sh(nested, "xrandr --listmonitors 2>/dev/null | grep -q ' 800/'") == 0; }, 10s));
  // The first grab after the resize reports the change instead of a picture. The monitor list is
  // already up to date then, and the next grab has the new size.
  auto g = grab_screen_frame(*c, 33);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_TRUE(std::holds_alternative<GrabLayoutChanged>(*g));
  EXPECT_EQ(capturer_monitors(*c).at(0).width, 800u);
  auto after = grab_frame(*c);
  EXPECT_EQ(after.width, 800u);
  EXPECT_EQ(after.height, 600u);
}

TEST(CursorPaint, ShortCursorReplyIsRefused) {
  // The first argument is the number of pixels the reply carries: 24 * 24 = 576 are enough, 575
  // are not.
  EXPECT_TRUE(cursor_reply_holds(24 * 24, 24, 24));
  EXPECT_FALSE(cursor_reply_holds(24 * 24 - 1, 24, 24));
  EXPECT_FALSE(cursor_reply_holds(0, 1, 1));
  // 65535 * 65535 is 4294836225, more than a signed 32-bit int holds, so 16-bit sides must be
  // widened before they are multiplied.
  EXPECT_FALSE(cursor_reply_holds(65535u * 65535u - 1, 65535, 65535));  // no 32-bit wrap of the pixel count
  EXPECT_TRUE(cursor_reply_holds(0, 0, 0));
}
