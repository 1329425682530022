// Two instances of the real program under Xvfb, a customer and a technician with their own HOMEs, and the fake
// backend, inside a network namespace of the test's own whose veth pair carries the WebRTC traffic: the technician
// signs in and connects by Kiv ID, the customer allows in the real window, the technician's window shows the
// customer's screen, a click in it moves the customer's pointer, copied text comes over and a sent file lands in the
// customer's Downloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>

#include "peers/fake_backend.hpp"
#include "support/screen.hpp"
#include "support/xclip.hpp"

namespace kiv::test {
namespace {

using J = nlohmann::json;
constexpr int kW = 1280, kH = 800;
constexpr std::uint32_t kBrand = 0x1d63ff;
// The customer's desktop background: the pattern looked for in the technician's window.
constexpr std::uint32_t kPattern = 0x30c060;

bool in_netns() { return std::getenv("KIV_E2E_NETNS") != nullptr; }

// Makes a namespace with a veth pair whose two ends are both inside it (names the interface filter keeps),
// runs this one test in it and reports.
void run_in_netns(const std::string& test_name) {
  if (geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  const std::string ns = "kivtech" + std::to_string(getpid());
  auto sh = [](const std::vector<std::string>& argv) {
    auto r = run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  };
  sh({"ip", "netns", "add", ns});
  struct Cleanup {
    std::string ns;
    ~Cleanup() { run_process({"ip", "netns", "del", ns}); }
  } cleanup{ns};
  sh({"ip", "-n", ns, "link", "add", "kivc", "type", "veth", "peer", "name", "kivt"});
  sh({"ip", "-n", ns, "addr", "add", "10.79.0.1/24", "dev", "kivc"});
  sh({"ip", "-n", ns, "addr", "add", "10.79.0.2/24", "dev", "kivt"});
  for (const char* dev : {"lo", "kivc", "kivt"}) sh({"ip", "-n", ns, "link", "set", dev, "up"});
  char self[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  auto r = run_process({"ip", "netns", "exec", ns, "env", "KIV_E2E_NETNS=1", self, "--gtest_filter=" + test_name}, {},
                       {}, std::chrono::seconds(400));
  EXPECT_EQ(r.exit_code, 0) << "child output:\n" << r.out << "\n" << r.err;
  if (r.exit_code == 0 && r.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << r.out;
}

std::optional<Screenshot> grab(const std::string& display, const fs::path& dir, const std::string& png = {}) {
  return grab_screen(display, kW, kH, dir, png.empty() ? fs::path() : binary_dir() / "tests/ui" / png);
}

bool near(std::uint32_t a, std::uint32_t b, int tol) {
  for (int s = 0; s < 24; s += 8) {
    int d = int((a >> s) & 0xff) - int((b >> s) & 0xff);
    if (d > tol || d < -tol) return false;
  }
  return true;
}

struct HRun {
  int len = 0, x = 0, y = 0;  // the run's length and centre
};
// The longest horizontal run of pixels near `colour` in rows [y0, y1).
HRun widest_run(const Screenshot& s, std::uint32_t colour, int y0, int y1, int tol = 0) {
  HRun best;
  for (int y = y0; y < y1; ++y) {
    int run = 0;
    for (int x = 0; x < s.width; ++x) {
      run = near(s.at(x, y), colour, tol) ? run + 1 : 0;
      if (run > best.len) best = {run, x - run / 2, y};
    }
  }
  return best;
}

// How many rows in [y0, y1) hold a run of at least `len` pixels of `colour`: a button is tens of rows high, the
// focus outline of a text field a few.
int rows_with_run(const Screenshot& s, std::uint32_t colour, int y0, int y1, int len) {
  int rows = 0;
  for (int y = y0; y < y1; ++y) {
    int run = 0, best = 0;
    for (int x = 0; x < s.width; ++x) best = std::max(best, run = s.at(x, y) == colour ? run + 1 : 0);
    rows += best >= len;
  }
  return rows;
}

struct Box {
  int x0 = kW, y0 = kH, x1 = -1, y1 = -1;
  std::size_t n = 0;
};
// The box of the runs of at least `min_run` pixels near `colour` (so that small controls of a similar colour
// beside the picture do not count).
Box box_of(const Screenshot& s, std::uint32_t colour, int tol, int min_run = 100) {
  Box b;
  for (int y = 0; y < s.height; ++y) {
    int run = 0;
    for (int x = 0; x <= s.width; ++x) {
      if (x < s.width && near(s.at(x, y), colour, tol)) {
        ++run;
        continue;
      }
      if (run >= min_run) {
        b.x0 = std::min(b.x0, x - run), b.x1 = std::max(b.x1, x - 1);
        b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
        b.n += run;
      }
      run = 0;
    }
  }
  return b;
}

void xdo(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, {{"DISPLAY", display}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::map<std::string, std::optional<std::string>> program_env(const std::string& display, const TempDir& home,
                                                              const std::string& backend) {
  return {{"DISPLAY", display},
          {"HOME", home.path().string()},
          {"APPDATA", (home / "config").string()},
          {"LOCALAPPDATA", (home / "logs").string()},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_STATE_HOME", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"KIV_BACKEND_URL", backend},
          {"NO_COLOR", "1"},
          {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
          {"KIV_TEST_MOCK_CAPTURE", "1"}};
}

bool has_request(const J& state, const std::string& url) {
  for (const auto& r : state["requests"])
    if (r["url"] == url && r["sigError"].is_null()) return true;
  return false;
}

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

// The far end's camera is drawn in columns [x0, x1): its yellow and magenta bars, blurred by the coding.
bool shows_mock_camera(const Screenshot& s, int x0, int x1) {
  return count_near(s, kMockYellow, 60, x0, x1) >= 12 && count_near(s, kMockMagenta, 60, x0, x1) >= 12;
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
  const auto program = binary_dir() / "src" / "kiv-desk-agent";
  ASSERT_TRUE(fs::exists(program));
  Xvfb xc("1280x800x24"), xt("1280x800x24");
  {
    std::ostringstream c;
    c << "#" << std::hex << kPattern;
    auto r = run_process({"xsetroot", "-solid", c.str()}, {{"DISPLAY", xc.display()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  FakeBackend fake;
  TempDir shots, home_c, home_t;
  Child customer({program.string()}, program_env(xc.display(), home_c, fake.base_url()), home_c / "agent.out");
  auto logs = [&] {
    return "customer:\n" + read_file(home_c / "agent.out") + "\ntechnician:\n" + read_file(home_t / "agent.out");
  };
  const auto long_wait = std::chrono::seconds(90);
  ASSERT_TRUE(wait_until([&] { return fake.state()["auths"].size() == 1; }, long_wait)) << logs();
  // The customer registered first: it is KIV-1, the technician's own program KIV-2.
  Child technician({program.string()}, program_env(xt.display(), home_t, fake.base_url()), home_t / "agent.out");
  ASSERT_TRUE(wait_until([&] { return fake.state()["auths"].size() == 2; }, long_wait)) << logs();

  auto shot_t = [&](const std::string& png = {}) { return grab(xt.display(), shots.path(), png); };
  // The main window shows its Home tab (brand colour) in the header.
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_t();
        return s && widest_run(*s, kBrand, 60, 130).len > 60;
      },
      long_wait))
      << logs();
  // The fourth section of the header is "Help someone".
  xdo(xt.display(), {"key", "Tab", "Tab", "Tab", "Tab", "Return"});
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_t();
        if (!s) return false;
        auto r = widest_run(*s, kBrand, 60, 130);
        return r.len > 60 && r.x > 600;
      },
      long_wait))
      << logs();
  // The section's card is drawn and its e-mail field has the focus: the field's focus ring (brand colour, as
  // wide as the card) below the header.
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_t();
        return s && widest_run(*s, kBrand, 150, kH).len > 480;
      },
      long_wait))
      << (shot_t("technician-help-failed.png"), logs());
  xdo(xt.display(), {"type", "--delay", "30", "tech@kiv.test"});
  xdo(xt.display(), {"key", "Tab"});
  xdo(xt.display(), {"type", "--delay", "30", "secret"});
  // The "Sign in" button is enabled (full brand colour, the form's width) once both fields hold text.
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_t();
        return s && rows_with_run(*s, kBrand, 200, kH, 300) > 12;
      },
      long_wait))
      << logs();
  shot_t("technician-sign-in.png");
  xdo(xt.display(), {"key", "Return"});
  ASSERT_TRUE(wait_until([&] { return has_request(fake.state(), "/api/technician/sign-in"); }, long_wait)) << logs();
  // The Kiv ID form: its "Connect" button is disabled (faded) until a digit is typed.
  const bool kiv_form = wait_until(
      [&] {
        auto s = shot_t();
        return s && rows_with_run(*s, kBrand, 200, kH, 300) < 8;
      },
      long_wait);
  shot_t("technician-signed-in.png");
  ASSERT_TRUE(kiv_form) << J(fake.state()["requests"]).dump() << logs();
  xdo(xt.display(), {"type", "--delay", "30", "1"});
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_t();
        return s && rows_with_run(*s, kBrand, 200, kH, 300) > 12;
      },
      long_wait))
      << logs();
  shot_t("technician-kiv-id.png");
  xdo(xt.display(), {"key", "Return"});
  ASSERT_TRUE(wait_until([&] { return fake.state()["sessions"].size() == 1; }, long_wait)) << logs();
  EXPECT_EQ(fake.state()["sessions"][0]["kivId"], "1");

  // The customer allows in the real window.
  auto shot_c = [&](const std::string& png = {}) { return grab(xc.display(), shots.path(), png); };
  HRun allow;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_c();
        if (!s) return false;
        allow = widest_run(*s, kBrand, 400, kH);
        return allow.len > 80;
      },
      long_wait))
      << logs();
  shot_c("customer-consent.png");
  xdo(xc.display(), {"mousemove", std::to_string(allow.x), std::to_string(allow.y), "click", "1"});

  // The technician's viewer window shows the customer's screen: the desktop's colour around the customer's
  // window, scaled into the picture's box.
  Box picture;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = shot_t();
        if (!s) return false;
        picture = box_of(*s, kPattern, 24);
        return picture.n > 40000;
      },
      long_wait))
      << logs();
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

  // Clipboard text copied on the customer's desktop reaches the technician's clipboard.
  Xclip clip_c(xc.display()), clip_t(xt.display());
  // The host's watcher takes the first text it finds as its reference and sends changes, so the customer keeps
  // copying new texts until one arrives.
  int copies = 0;
  std::optional<std::string> got;
  EXPECT_TRUE(wait_until(
      [&] {
        clip_c.set("from the customer " + std::to_string(++copies) + " \xe2\x9c\x93");
        // A click in the view lets the page write a text that arrived without a user's action near it.
        xdo(xt.display(), {"mousemove", std::to_string(tx), std::to_string(ty), "click", "1"});
        got = clip_t.get();
        return got && got->rfind("from the customer ", 0) == 0;
      },
      std::chrono::seconds(60)))
      << logs();
  shot_t("technician-clipboard.png");

  // A file sent from the technician's window: chosen in the file dialog, accepted by the customer, saved in the
  // customer's Downloads with the same bytes.
  std::string bytes(200 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) >> 3);
  write_file(shots / "report.txt", bytes);
  auto windows = [&] {
    auto r = run_process({"xdotool", "search", "--onlyvisible", "--name", "."}, {{"DISPLAY", xt.display()}});
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string id; std::getline(in, id);) ids.push_back(id);
    return ids;
  };
  const auto before = windows();
  // "Send file" in the viewer's toolbar.
  xdo(xt.display(), {"mousemove", "992", "27", "click", "1"});
  std::string dialog;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& id : windows())
          if (std::find(before.begin(), before.end(), id) == before.end()) dialog = id;
        return !dialog.empty();
      },
      long_wait))
      << logs();
  // Without a window manager the dialog gets the keyboard only when given it; Ctrl+L opens its location field.
  xdo(xt.display(), {"windowfocus", "--sync", dialog});
  xdo(xt.display(), {"key", "ctrl+l"});
  shot_t("technician-file-dialog.png");
  xdo(xt.display(), {"type", "--delay", "30", (shots / "report.txt").string()});
  // Return may first only close the field's completion; it is pressed until the dialog has gone.
  auto dialog_open = [&] {
    auto ids = windows();
    return std::find(ids.begin(), ids.end(), dialog) != ids.end();
  };
  for (int i = 0; i < 5 && dialog_open(); ++i) {
    xdo(xt.display(), {"key", "--window", dialog, "Return"});
    wait_until([&] { return !dialog_open(); }, std::chrono::seconds(5));
  }
  ASSERT_FALSE(dialog_open()) << logs();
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

}  // namespace
}  // namespace kiv::test
