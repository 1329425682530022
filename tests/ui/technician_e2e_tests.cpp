// Two instances of the real program under Xvfb, a customer and a technician with their own HOMEs, and the fake
// backend, each program in a network namespace of its own joined by a veth pair: the technician
// signs in and connects by Kiv ID, the customer allows in the real window, the technician's window shows the
// customer's screen, a click in it moves the customer's pointer, copied text goes both ways, a sent file lands in the
// customer's Downloads, and a call carries both cameras and microphones both ways; with no capture devices a call
// says so on both sides and sends nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>

#include "support/xclip.hpp"
#include "ui/support/technician_setup.hpp"

namespace kiv::test {
namespace {

using J = nlohmann::json;
constexpr int kW = 1280, kH = 800;

// ------------------------------------------------------------------------------------------------ the call

// The colours of the call's controls: the customer's main window follows the desktop's scheme, the viewer window
// is always dark.
struct CallColours {
  std::uint32_t primary, danger, meter;
};
constexpr CallColours kLightColours{kBrand, 0xd23a48, 0x12985f};
constexpr CallColours kDarkColours{0x5b8cff, 0xf0616d, 0x3dd68c};
// The viewer window's side panel, right of the picture.
constexpr int kAsideX = 993;
// WebKit's generated camera draws a row of colour bars; pure yellow and magenta are in no screen of the UI.
constexpr std::uint32_t kMockYellow = 0xffff00, kMockMagenta = 0xff00ff;

// The longest horizontal run of pixels near `colour` in columns [x0, x1) and rows [y0, y1).
HRun widest_run_in(const Screenshot& s, std::uint32_t colour, int x0, int x1, int y0, int y1, int tol = 0) {
  HRun best;
  for (int y = y0; y < y1; ++y) {
    int run = 0;
    for (int x = x0; x < x1; ++x) {
      run = near(s.at(x, y), colour, tol) ? run + 1 : 0;
      if (run > best.len) best = {run, x - run / 2, y};
    }
  }
  return best;
}

int count_near(const Screenshot& s, std::uint32_t colour, int tol, int x0, int x1) {
  int n = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = x0; x < x1; ++x) n += near(s.at(x, y), colour, tol);
  return n;
}

// The far end's camera is drawn in columns [x0, x1): its yellow and magenta bars, blurred by the coding. The
// window's own camera is shown beside it at a quarter of the size, so a magenta bar at least 5 pixels wide (7 to 10
// in the far end's picture, at most 3 in the self-view) tells the far end's picture from the self-view.
bool shows_mock_camera(const Screenshot& s, int x0, int x1) {
  return count_near(s, kMockYellow, 60, x0, x1) >= 12 && count_near(s, kMockMagenta, 60, x0, x1) >= 12 &&
         widest_run_in(s, kMockMagenta, x0, x1, 0, s.height, 60).len >= 5;
}

void click(const std::string& display, const HRun& at) {
  xdo(display, {"mousemove", std::to_string(at.x), std::to_string(at.y), "click", "1"});
}

struct CallCounts {
  long audio_sent = -1, audio_received = -1, video_sent = -1, video_decoded = -1;
};
// The counts of the last call closed in a program's log.
CallCounts last_closed_call(const std::string& log) {
  static const std::regex line(
      R"(Call \S+ closed: audio sent (\d+) / received (\d+), video sent (\d+) / decoded (\d+))");
  CallCounts c;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    c = {std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3]), std::stol((*it)[4])};
  return c;
}

struct CallSides {
  std::string customer, technician;  // the two displays
  std::function<std::optional<Screenshot>(const std::string&)> shot_c, shot_t;
  std::function<std::string()> logs;
  fs::path log_c, log_t;
};

// The technician calls from the viewer window, the customer accepts in its main window (drawn in `scheme`), each
// sees the other's camera and hears the other's microphone, and the technician hangs up.
void call_both_ways(const CallSides& w, const std::string& scheme) {
  const CallColours& c = scheme == "dark" ? kDarkColours : kLightColours;
  const auto long_wait = std::chrono::seconds(90);
  const auto closed_before_c = read_file(w.log_c).size(), closed_before_t = read_file(w.log_t).size();
  // "Call" in the side panel: the panel's one wide button in the brand colour.
  HRun call;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = w.shot_t({});
        if (!s) return false;
        call = widest_run_in(*s, kDarkColours.primary, kAsideX, kW, 60, kH);
        return call.len > 150;
      },
      long_wait))
      << (w.shot_t("technician-call-missing.png"), w.logs());
  click(w.technician, call);

  // The incoming-call prompt: "Accept" at the top of the customer window's right column.
  HRun accept;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = w.shot_c({});
        if (!s) return false;
        accept = widest_run_in(*s, c.primary, kW / 2, kW, 120, kH / 2);
        return accept.len > 60 && accept.len < 250;
      },
      long_wait))
      << (w.shot_c("customer-call-missing-" + scheme + ".png"), w.logs());
  w.shot_c("customer-call-incoming-" + scheme + ".png");
  w.shot_t("technician-call-ringing.png");
  click(w.customer, accept);

  // Each window draws the other's camera and shows the other's sound on its meter (the generated microphone's
  // steady tone is far above the meter's floor). The technician's picture of the customer's screen holds the
  // technician's own camera too, so only the side panel counts there.
  int meter_c = 0, meter_t = 0;
  bool video_c = false, video_t = false;
  const bool both = wait_until(
      [&] {
        auto sc = w.shot_c({});
        auto st = w.shot_t({});
        if (!sc || !st) return false;
        video_c = shows_mock_camera(*sc, 0, kW);
        video_t = shows_mock_camera(*st, kAsideX, kW);
        // The call card's meter is under the picture; the card pushes the files card (with its bar of the same
        // green) below the window's edge, and the clipboard switch's green is narrower than a lit meter.
        meter_c = widest_run_in(*sc, c.meter, kW / 2, kW, 120, 560, 4).len;
        meter_t = widest_run_in(*st, kDarkColours.meter, kAsideX, kW, 60, kH, 4).len;
        return video_c && video_t && meter_c > 80 && meter_t > 40;
      },
      long_wait);
  w.shot_c("customer-call-" + scheme + ".png");
  w.shot_t("technician-call.png");
  ASSERT_TRUE(both) << "customer: video " << video_c << " meter " << meter_c << "; technician: video " << video_t
                    << " meter " << meter_t << "\n"
                    << w.logs();

  // "Hang up" in the side panel (the "End" of the session is in the top bar).
  HRun hang_up;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = w.shot_t({});
        if (!s) return false;
        hang_up = widest_run_in(*s, kDarkColours.danger, kAsideX, kW, 60, kH);
        return hang_up.len > 40;
      },
      long_wait))
      << w.logs();
  click(w.technician, hang_up);
  // Both programs close their call: the counts they log show media went both ways.
  CallCounts cc, ct;
  ASSERT_TRUE(wait_until(
      [&] {
        cc = last_closed_call(read_file(w.log_c).substr(closed_before_c));
        ct = last_closed_call(read_file(w.log_t).substr(closed_before_t));
        return cc.audio_sent >= 0 && ct.audio_sent >= 0;
      },
      long_wait))
      << w.logs();
  std::cout << "call (" << scheme << "), packets: customer audio sent " << cc.audio_sent << " / received "
            << cc.audio_received << ", video sent " << cc.video_sent << " / decoded " << cc.video_decoded
            << "; technician audio sent " << ct.audio_sent << " / received " << ct.audio_received << ", video sent "
            << ct.video_sent << " / decoded " << ct.video_decoded << "\n";
  EXPECT_GT(cc.audio_sent, 0);
  EXPECT_GT(ct.audio_sent, 0);
  EXPECT_GT(cc.audio_received, 0);
  EXPECT_GT(ct.audio_received, 0);
  EXPECT_GT(cc.video_sent, 0);
  EXPECT_GT(ct.video_sent, 0);
  EXPECT_GT(cc.video_decoded, 0);
  EXPECT_GT(ct.video_decoded, 0);
  // The pictures are gone from both windows and the technician may call again.
  EXPECT_TRUE(wait_until(
      [&] {
        auto sc = w.shot_c({});
        auto st = w.shot_t({});
        return sc && st && !shows_mock_camera(*sc, 0, kW) && !shows_mock_camera(*st, kAsideX, kW) &&
               widest_run_in(*st, kDarkColours.primary, kAsideX, kW, 60, kH).len > 150;
      },
      long_wait))
      << w.logs();
  w.shot_c("customer-call-ended-" + scheme + ".png");
  w.shot_t("technician-call-ended.png");
}

// An XSETTINGS manager on the display whose theme is Adwaita's dark one: GTK programs there, and the pages of their
// web views, switch to the dark colour scheme while they run.
std::unique_ptr<Child> dark_desktop(const std::string& display, const TempDir& dir) {
  write_file(dir / "xsettingsd.conf", "Net/ThemeName \"Adwaita-dark\"\n");
  return std::make_unique<Child>(std::vector<std::string>{"xsettingsd", "-c", (dir / "xsettingsd.conf").string()},
                                 std::map<std::string, std::optional<std::string>>{{"DISPLAY", display}},
                                 dir / "xsettingsd.out");
}

// The customer window's background, in a corner no card covers.
std::uint32_t window_background(const Screenshot& s) { return s.at(160, kH - 70); }
bool is_dark(std::uint32_t rgb) { return ((rgb >> 16) & 0xff) + ((rgb >> 8) & 0xff) + (rgb & 0xff) < 3 * 60; }

TEST(TechnicianE2e, TheTechnicianSeesAndControlsTheCustomersDesktop) {
  if (!in_netns()) return run_in_netns("TechnicianE2e.TheTechnicianSeesAndControlsTheCustomersDesktop");
  TechnicianSetup setup(kW, kH, binary_dir() / "tests/ui");
  ASSERT_NO_FATAL_FAILURE(setup.connect());
  auto& xc = setup.xc;
  auto& xt = setup.xt;
  auto& shots = setup.shots;
  auto& home_c = setup.home_c;
  auto& home_t = setup.home_t;
  [[maybe_unused]] auto& fake = setup.fake;
  const auto long_wait = setup.long_wait;
  const Box picture = setup.picture;
  auto logs = [&] { return setup.logs(); };
  auto shot_t = [&](const std::string& png = {}) { return setup.shot_t(png); };
  auto shot_c = [&](const std::string& png = {}) { return setup.shot_c(png); };
  shot_t("technician-viewer.png");
  shot_c("customer-session.png");
  const int pw = picture.x1 - picture.x0 + 1, ph = picture.y1 - picture.y0 + 1;
  // The whole customer screen keeps its 16:10 aspect in the technician's window.
  EXPECT_NEAR(double(pw) / ph, 1.6, 0.05) << pw << "x" << ph;

  // A click a tenth into the picture moves the customer's pointer a tenth into the screen.
  const int tx = picture.x0 + pw / 10, ty = picture.y0 + ph / 10;
  int cx = -1, cy = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        xdo(xt.display(), {"mousemove", std::to_string(tx), std::to_string(ty), "click", "1"});
        auto r = run_process({"xdotool", "getmouselocation", "--shell"}, {{"DISPLAY", xc.display()}});
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
          if (line.rfind("X=", 0) == 0) cx = std::stoi(line.substr(2));
          if (line.rfind("Y=", 0) == 0) cy = std::stoi(line.substr(2));
        }
        return std::abs(cx - kW / 10) <= 8 && std::abs(cy - kH / 10) <= 8;
      },
      long_wait))
      << "customer pointer at " << cx << "," << cy << "\n"
      << logs();

  // Clipboard text copied on the customer's desktop reaches the technician's clipboard, with nothing done in the
  // technician's window.
  Xclip clip_c(xc.display()), clip_t(xt.display());
  // The host's watcher takes the first text it finds as its reference and sends changes, so the customer keeps
  // copying new texts until one arrives.
  int copies = 0;
  std::string last;
  std::optional<std::string> got;
  EXPECT_TRUE(wait_until(
      [&] {
        last = "from the customer " + std::to_string(++copies) + " \xe2\x9c\x93";
        clip_c.set(last);
        got = clip_t.get();
        return got && got->rfind("from the customer ", 0) == 0;
      },
      std::chrono::seconds(60)))
      << logs();
  // An earlier copy may have arrived while the last was still on its way: the last one lands too, and before the
  // technician copies, so it cannot replace that copy later.
  EXPECT_TRUE(wait_until([&] { return (got = clip_t.get()) == last; }, std::chrono::seconds(60)))
      << "technician's clipboard: " << got.value_or("(none)") << ", last copied: " << last << "\n"
      << logs();
  shot_t("technician-clipboard.png");

  // Text copied in another program on the technician's desktop reaches the customer's clipboard with nothing
  // done in the viewer's window: the shell watches the technician's clipboard for the page.
  {
    const std::string from_technician = "from the technician \xc3\xa9 \xe2\x9c\x93";
    clip_t.set(from_technician);
    std::optional<std::string> at_customer;
    EXPECT_TRUE(wait_until(
        [&] {
          at_customer = clip_c.get();
          return at_customer == from_technician;
        },
        std::chrono::seconds(60)))
        << "customer's clipboard: " << at_customer.value_or("(none)") << "\n"
        << logs();
    shot_c("customer-clipboard-from-technician.png");
  }

  // A file sent from the technician's window: chosen in the file dialog, accepted by the customer, saved in the
  // customer's Downloads with the same bytes.
  std::string bytes(200 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) >> 3);
  write_file(shots / "report.txt", bytes);
  const auto before = visible_windows(xt.display());
  // "Send file" in the viewer's toolbar.
  xdo(xt.display(), {"mousemove", "992", "27", "click", "1"});
  const std::string dialog = new_window(xt.display(), before, long_wait);
  ASSERT_FALSE(dialog.empty()) << logs();
  shot_t("technician-file-dialog.png");
  if (!choose_in_file_dialog(xt.display(), dialog, shots / "report.txt", long_wait)) {
    shot_t("technician-file-dialog-stuck.png");
    FAIL() << "the file dialog stayed open\n" << logs();
  }
  HRun accept;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_c();
        if (!s) return false;
        accept = widest_run(*s, kBrand, 350, kH);
        return accept.len > 60;
      },
      long_wait))
      << logs();
  shot_c("customer-file-offer.png");
  xdo(xc.display(), {"mousemove", std::to_string(accept.x), std::to_string(accept.y), "click", "1"});
  const auto saved = home_c / "Downloads" / "KivConnect" / "report.txt";
  EXPECT_TRUE(wait_until([&] { return fs::exists(saved) && fs::file_size(saved) == bytes.size(); }, long_wait))
      << logs();
  if (fs::exists(saved)) {
    EXPECT_TRUE(read_file(saved) == bytes);
  }
  shot_t("technician-file-sent.png");

  // A call between the two programs, with the customer's window in the light scheme and then, after the desktop
  // turned dark, a second one.
  const CallSides sides{xc.display(), xt.display(), shot_c, shot_t, logs, home_c / "agent.out", home_t / "agent.out"};
  call_both_ways(sides, "light");
  if (HasFatalFailure()) return;
  shot_c("customer-main-light.png");
  auto settings = dark_desktop(xc.display(), shots);
  std::uint32_t background = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_c();
        return s && is_dark(background = window_background(*s));
      },
      long_wait))
      << std::hex << background << std::dec << "\n"
      << read_file(shots / "xsettingsd.out") << logs();
  shot_c("customer-main-dark.png");
  call_both_ways(sides, "dark");
}

// With no capture devices at all, a video call still connects and both windows say what is true: each side's
// microphone and camera are unavailable (the warnings in the error colour) and nothing is sent either way.
TEST(TechnicianE2e, ACallWithoutDevicesSaysNothingIsSent) {
  if (!in_netns()) return run_in_netns("TechnicianE2e.ACallWithoutDevicesSaysNothingIsSent");
  TechnicianSetup setup(kW, kH, binary_dir() / "tests/ui");
  setup.extra_env["KIV_TEST_MOCK_CAPTURE"] = std::nullopt;
  ASSERT_NO_FATAL_FAILURE(setup.connect());
  const auto long_wait = setup.long_wait;
  auto logs = [&] { return setup.logs(); };
  const auto log_c = setup.home_c / "agent.out", log_t = setup.home_t / "agent.out";
  HRun call;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = setup.shot_t();
        if (!s) return false;
        call = widest_run_in(*s, kDarkColours.primary, kAsideX, kW, 60, kH);
        return call.len > 150;
      },
      long_wait))
      << logs();
  click(setup.xt.display(), call);
  HRun accept;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = setup.shot_c();
        if (!s) return false;
        accept = widest_run_in(*s, kLightColours.primary, kW / 2, kW, 120, kH / 2);
        return accept.len > 60 && accept.len < 250;
      },
      long_wait))
      << logs();
  click(setup.xc.display(), accept);
  // The customer's card warns that the technician cannot hear them (the notice's text colour), the technician's
  // panel shows its own devices unavailable (the error colour of the dark scheme).
  constexpr std::uint32_t kNoticeText = 0xa3202d, kDarkUnavailable = 0xf59aa2;
  int warn_c = 0, warn_t = 0;
  const bool warned = wait_until(
      [&] {
        auto sc = setup.shot_c();
        auto st = setup.shot_t();
        if (!sc || !st) return false;
        warn_c = count_near(*sc, kNoticeText, 30, kW / 2, kW);
        warn_t = count_near(*st, kDarkUnavailable, 30, kAsideX, kW);
        return warn_c > 40 && warn_t > 40;
      },
      long_wait);
  setup.shot_c("customer-call-no-devices.png");
  setup.shot_t("technician-call-no-devices.png");
  ASSERT_TRUE(warned) << "customer warning pixels " << warn_c << ", technician " << warn_t << "\n" << logs();
  HRun hang_up;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = setup.shot_t();
        if (!s) return false;
        hang_up = widest_run_in(*s, kDarkColours.danger, kAsideX, kW, 60, kH);
        return hang_up.len > 40;
      },
      long_wait))
      << logs();
  click(setup.xt.display(), hang_up);
  CallCounts cc, ct;
  ASSERT_TRUE(wait_until(
      [&] {
        cc = last_closed_call(read_file(log_c));
        ct = last_closed_call(read_file(log_t));
        return cc.audio_sent >= 0 && ct.audio_sent >= 0;
      },
      long_wait))
      << logs();
  EXPECT_EQ(cc.audio_sent, 0);
  EXPECT_EQ(cc.video_sent, 0);
  EXPECT_EQ(ct.audio_sent, 0);
  EXPECT_EQ(ct.video_sent, 0);
}

// The frames the host sent and the seconds they were counted over, from the statistics lines of the customer's log
// after the first `skip` of them.
struct SentFrames {
  long frames = 0;
  double seconds = 0;
  int lines = 0;
};
SentFrames sent_frames(const std::string& log, int skip) {
  static const std::regex line(R"(Video stats: .*; (\d+) frames sent in the last ([0-9.]+) s)");
  SentFrames f;
  int seen = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    if (seen++ < skip) continue;
    f.frames += std::stol((*it)[1]);
    f.seconds += std::stod((*it)[2]);
    ++f.lines;
  }
  return f;
}

// The customer's main window, found by its title.
std::string main_window(const std::string& display) {
  auto r = run_process({"xdotool", "search", "--onlyvisible", "--name", "^Kiv Connect$"}, {{"DISPLAY", display}});
  std::istringstream in(r.out);
  std::string id;
  std::getline(in, id);
  return id;
}

TEST(TechnicianE2e, TheCustomersWindowLeavesAStillScreenStillAndFitsEveryWidth) {
  if (!in_netns()) return run_in_netns("TechnicianE2e.TheCustomersWindowLeavesAStillScreenStillAndFitsEveryWidth");
  constexpr int kWide = 1920, kTall = 1080;
  TechnicianSetup setup(kWide, kTall, binary_dir() / "tests/ui");
  ASSERT_NO_FATAL_FAILURE(setup.connect());
  auto logs = [&] { return setup.logs(); };
  const auto log_c = setup.home_c / "agent.out";

  // With the customer's window showing the running session on the shared screen and nothing else moving, the
  // host sends next to no frames: the statistics lines after the first (which holds the start) count them.
  const int before = sent_frames(read_file(log_c), 0).lines;
  ASSERT_TRUE(
      wait_until([&] { return sent_frames(read_file(log_c), before + 1).lines >= 2; }, std::chrono::seconds(60)))
      << logs();
  const auto still = sent_frames(read_file(log_c), before + 1);
  const double rate = still.frames / still.seconds;
  std::cout << "still screen: " << still.frames << " frames sent in " << still.seconds << " s (" << rate
            << " frames/s)\n";
  RecordProperty("still_frames_per_second", std::to_string(rate));
  EXPECT_LT(rate, 1.0) << still.frames << " frames in " << still.seconds << " s\n" << logs();
  setup.shot_c("customer-still-session.png");

  // A file with a 200-character name, sent from the technician's window ("Send file" in the viewer's toolbar; the
  // viewer window is 1280x800, centred).
  const std::string name = std::string(196, 'n').replace(0, 40, "quarterly-customer-report-with-appendix-") + ".pdf";
  ASSERT_EQ(name.size(), 200u);
  write_file(setup.shots / name, std::string(4096, 'x'));
  const auto open_before = visible_windows(setup.xt.display());
  const int vx = (kWide - 1280) / 2, vy = (kTall - 800) / 2;
  xdo(setup.xt.display(), {"mousemove", std::to_string(vx + 992), std::to_string(vy + 27), "click", "1"});
  const std::string dialog = new_window(setup.xt.display(), open_before, setup.long_wait);
  ASSERT_FALSE(dialog.empty()) << logs();
  if (!choose_in_file_dialog(setup.xt.display(), dialog, setup.shots / name, setup.long_wait)) {
    setup.shot_t("technician-long-name-dialog-stuck.png");
    FAIL() << "the file dialog stayed open\n" << logs();
  }
  // The offer reaches the customer: its Accept button in the brand colour.
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = setup.shot_c();
        return s && widest_run(*s, kBrand, 0, kTall).len > 60;
      },
      setup.long_wait))
      << logs();

  // The customer's window at each width, in both colour schemes: the file's row, its Accept and Decline and the
  // session's controls stay inside the window (the right edge of the window is the screenshot's).
  const std::string win = main_window(setup.xc.display());
  ASSERT_FALSE(win.empty());
  xdo(setup.xc.display(), {"windowmove", win, "0", "0"});
  std::unique_ptr<Child> dark;
  for (const std::string scheme : {"light", "dark"}) {
    if (scheme == "dark") {
      dark = dark_desktop(setup.xc.display(), setup.shots);
      ASSERT_TRUE(wait_until(
          [&] {
            auto s = setup.shot_c();
            return s && is_dark(s->at(40, 1040));
          },
          setup.long_wait))
          << read_file(setup.shots / "xsettingsd.out") << logs();
    }
    // The main window is at least 720 px wide; the 560 px session window has a test of its own.
    for (int w : {720, 1024, 1920}) {
      xdo(setup.xc.display(), {"windowsize", "--sync", win, std::to_string(w), std::to_string(kTall)});
      // Laid out again at the new width: the Accept button (the widest brand run, under 250 px) lies inside it.
      HRun accept;
      EXPECT_TRUE(wait_until(
          [&] {
            auto s = setup.shot_c();
            if (!s) return false;
            accept = widest_run(*s, scheme == "dark" ? 0x5b8cff : kBrand, 120, kTall);
            return accept.len > 60 && accept.len < 250 && accept.x + accept.len / 2 < w;
          },
          setup.long_wait))
          << scheme << " at " << w << ": Accept at " << accept.x << "\n"
          << logs();
      setup.shot_c("customer-file-" + std::to_string(w) + "-" + scheme + ".png");
    }
  }
}

}  // namespace
}  // namespace kiv::test
