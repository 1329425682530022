// The real program: its main window with the embedded status screen under Xvfb, and the fatal start report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/screen.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

std::string agent() {
  const char* p = std::getenv("KIV_AGENT_EXE");
  return p ? p : "kiv-desk-agent";
}

TEST(AgentWindow, MainWindowShowsTheStatusScreen) {
  Xvfb xvfb("1280x800x24");
  TempDir home;
  Child app({agent()},
            {{"DISPLAY", xvfb.display()},
             {"HOME", home.path().string()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_STATE_HOME", std::nullopt},
             {"XDG_DATA_HOME", std::nullopt},
             {"APPDATA", std::nullopt},
             {"LOCALAPPDATA", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"NO_COLOR", "1"},
             // Nothing listens there: the agent cannot register and shows so.
             {"KIV_BACKEND_URL", "http://127.0.0.1:9"}},
            home / "agent.log");
  const fs::path png = binary_dir() / "agent-main-window.png";
  std::optional<Screenshot> shot;
  // The window is 1000x700, centred on the 1280x800 screen: (140,50)-(1140,750). The page's own background
  // fills it, and the status screen draws its content on it once the first status has arrived.
  const std::uint32_t page_bg = 0xf4f6fb;
  auto content = [](const Screenshot& s) {
    std::size_t n = 0;
    for (int y = 60; y < 740; ++y)
      for (int x = 150; x < 1130; ++x) n += s.at(x, y) != 0xf4f6fb;
    return n;
  };
  std::size_t last = 0;
  bool rendered = wait_until(
      [&] {
        shot = grab_screen(xvfb.display(), 1280, 800, home.path());
        if (!shot || shot->at(145, 55) != page_bg || shot->at(1135, 745) != page_bg) return false;
        // Settled: two shots in a row with the same, substantial content.
        std::size_t n = content(*shot);
        bool settled = n > 20000 && n == last;
        last = n;
        return settled;
      },
      std::chrono::seconds(40));
  ASSERT_TRUE(rendered) << read_file(home / "agent.log");
  grab_screen(xvfb.display(), 1280, 800, home.path(), png);
  EXPECT_TRUE(app.running());
  EXPECT_EQ(shot->at(100, 400), 0x000000u);  // outside the window
  // Text: dark pixels inside the window.
  std::size_t dark = 0;
  for (int y = 60; y < 740; ++y)
    for (int x = 150; x < 1130; ++x) {
      auto c = shot->at(x, y);
      if (((c >> 16) & 0xff) < 0x60 && ((c >> 8) & 0xff) < 0x60 && (c & 0xff) < 0x80) ++dark;
    }
  EXPECT_GT(dark, 500u);
  // The title, and the minimum size as the window asks it of a window manager (Xvfb runs none).
  // (GTK's hidden leader window carries the title too; the shown one is the main window.)
  auto found =
      run_process({"xdotool", "search", "--onlyvisible", "--name", "^Kiv Connect$"}, {{"DISPLAY", xvfb.display()}});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  const std::string id = found.out.substr(0, found.out.find('\n'));
  auto hints = run_process({"xprop", "-display", xvfb.display(), "-id", id, "WM_NORMAL_HINTS"});
  EXPECT_EQ(hints.exit_code, 0) << hints.err;
  EXPECT_NE(hints.out.find("program specified minimum size: 720 by 560"), std::string::npos) << hints.out;
  app.stop();
}

TEST(AgentWindow, SessionWindowsGetTheDarkPage) {
  // The product's page in windows of both roles, through the shell's test host (which can name its window).
  Xvfb xvfb("1280x800x24");
  for (auto [label, colour] : {std::pair<std::string, std::uint32_t>{"session-1", 0x071222}, {"main", 0xf4f6fb}}) {
    TempDir home;
    Child host({std::getenv("KIV_SHELL_TEST_HOST")},
               {{"DISPLAY", xvfb.display()},
                {"HOME", home.path().string()},
                {"KIV_TEST_UI", "1"},
                {"KIV_TEST_LABEL", label},
                {"KIV_TEST_PAGE", "index.html"},
                {"NO_COLOR", "1"}},
               home / "host.log");
    std::optional<Screenshot> shot;
    // The host's window is 640x480 at the top left corner.
    bool ok = wait_until(
        [&] {
          shot = grab_screen(xvfb.display(), 1280, 800, home.path());
          // The page background shows around and between the screen's cards.
          return shot && shot->count(colour, 0, 0, 640, 480) > 30000;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(ok) << label << read_file(home / "host.log");
    host.stop();
  }
}

TEST(AgentWindow, FatalStartReport) {
  TempDir home;
  auto r = run_process({agent()}, {{"DISPLAY", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt},
                                   {"HOME", home.path().string()},
                                   {"XDG_CONFIG_HOME", std::nullopt},
                                   {"XDG_STATE_HOME", std::nullopt},
                                   {"LOCALAPPDATA", std::nullopt},
                                   {"APPDATA", std::nullopt},
                                   {"NO_COLOR", "1"},
                                   {"KIV_BACKEND_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(r.exit_code, 1);
  const std::string log = (home.path() / ".local/state/KivZuvu/logs/kiv-connect.log").string();
  const std::string message = "Kiv Connect could not start: failed to initialize GTK: cannot open the display";
  std::string block = message +
                      "\n\nIf this keeps happening, close every Kiv Connect window (also in Task Manager) and start it "
                      "again.\n\nLog: " +
                      log + "\n";
  EXPECT_NE(r.err.find(block), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("FATAL: " + message), std::string::npos) << r.out;
  EXPECT_NE(read_file(log).find("FATAL: " + message), std::string::npos);
}

}  // namespace
}  // namespace kiv::test
