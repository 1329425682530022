// The messaging host as it ships: `cmake --install` of this build tree puts host.mjs, its npm packages and a
// copy of the Node.js runtime into lib/kiv-desk-agent/wa-host. The installed program under Xvfb: the WhatsApp
// tool opened in its window starts the host (wa_start), asks for a QR code (wa_send) and draws the code it
// gets ("wa-msg"); after the scan the account reaches the backend; a later start logs in from the store at
// set-up. The library's socket is the stand-in of this folder (no network).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "peers/fake_backend.hpp"
#include "support/screen.hpp"
#include "whatsapp/stand_in.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using namespace kiv::whatsapp;

constexpr int kW = 1280, kH = 800;
// The window is 1000x700, centred on the screen: page coordinates are offset by this much.
constexpr int kLeft = 140, kTop = 50;

bool click(const std::string& display, int x, int y) {
  return run_process({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                     {{"DISPLAY", display}})
             .exit_code == 0;
}

// Pixels of `colour` inside the window (the screen around it is black).
std::size_t count_in_window(const Screenshot& s, std::uint32_t colour) {
  std::size_t n = 0;
  for (int y = kTop; y < kTop + 700; ++y)
    for (int x = kLeft; x < kLeft + 1000; ++x) n += s.at(x, y) == colour;
  return n;
}

// The centre of the widest horizontal run of `colour` below `min_y`.
std::optional<std::pair<int, int>> widest_run(const Screenshot& s, std::uint32_t colour, int min_y, int min_len) {
  int best = 0, bx = 0, by = 0;
  for (int y = min_y; y < kH; ++y) {
    int run = 0;
    for (int x = 0; x < kW; ++x) {
      run = s.at(x, y) == colour ? run + 1 : 0;
      if (run > best) best = run, bx = x - run / 2, by = y;
    }
  }
  if (best < min_len) return std::nullopt;
  return std::make_pair(bx, by);
}

bool is_regular_executable(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

TEST(WaInstalledE2e, InstalledHostLogsInFromItsStoreAndReportsTheAccount) {
  TempDir prefix;
  auto installed = run_process({"cmake", "--install", binary_dir().string(), "--prefix", prefix.path().string()}, {},
                               {}, std::chrono::seconds(240));
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const fs::path resources = prefix / "lib/kiv-desk-agent";
  // A copy of the runtime, not a link to the build machine's, and the library beside the script.
  EXPECT_TRUE(is_regular_executable(resources / "wa-host/node"));
  EXPECT_TRUE(fs::is_regular_file(resources / "wa-host/host.mjs"));
  EXPECT_TRUE(fs::exists(resources / "wa-host/node_modules/@whiskeysockets/baileys/package.json"));
  auto version = run_process({(resources / "wa-host/node").string(), "--version"});
  EXPECT_EQ(version.exit_code, 0);

  FakeBackend backend;
  Xvfb xvfb("1280x800x24");
  TempDir home;
  ScopedEnv env;
  env.set("KIV_WA_TEST_SEAM", (source_dir() / "tests/whatsapp/stand-in-socket.mjs").string());
  env.set("KIV_WA_TEST_CONTROL", (home / "standin.sock").string());
  const std::map<std::string, std::optional<std::string>> agent_env{{"DISPLAY", xvfb.display()},
                                                                    {"HOME", home.path().string()},
                                                                    {"XDG_DATA_HOME", (home / "data").string()},
                                                                    {"APPDATA", (home / "config").string()},
                                                                    {"LOCALAPPDATA", (home / "logs").string()},
                                                                    {"XDG_CONFIG_HOME", std::nullopt},
                                                                    {"XDG_STATE_HOME", std::nullopt},
                                                                    {"WAYLAND_DISPLAY", std::nullopt},
                                                                    {"NO_COLOR", "1"},
                                                                    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                                                    {"KIV_BACKEND_URL", backend.base_url()}};
  const fs::path exe = prefix / "bin/kiv-desk-agent";
  auto log = [&] { return fs::exists(home / "agent.out") ? read_file(home / "agent.out") : std::string(); };

  auto grab = [&](const std::string& png = {}) {
    return grab_screen(xvfb.display(), kW, kH, home.path(),
                       png.empty() ? fs::path() : binary_dir() / "tests/whatsapp" / png);
  };

  // A first run registers the device; without a store it starts no host until the tool asks for one.
  fs::path app_data;
  {
    Child agent({exe.string()}, agent_env, home / "agent.out");
    ASSERT_TRUE(wait_until([&] { return backend.state()["registrations"] == 1; }, kWait)) << log();
    // The tools tab, then the WhatsApp tool's card (the third, below the first row of two); the window shows
    // its page once it has loaded, so the clicks are repeated until the tool's login button (the widest run
    // of the accent colour below the tabs) is there.
    const std::uint32_t accent = 0x1d63ff;
    std::optional<std::pair<int, int>> login;
    ASSERT_TRUE(wait_until(
        [&] {
          if (!click(xvfb.display(), kLeft + 534, kTop + 42)) return false;
          std::this_thread::sleep_for(300ms);
          if (!click(xvfb.display(), kLeft + 258, kTop + 367)) return false;
          std::this_thread::sleep_for(700ms);
          auto shot = grab();
          if (shot) login = widest_run(*shot, accent, kTop + 200, 100);
          return login.has_value() && log().find("WhatsApp host started") != std::string::npos;
        },
        60s))
        << log();
    EXPECT_EQ(log().find("host ending"), std::string::npos);
    // "Show QR code" (found enabled: a disabled one is paler): the host's code arrives as "wa-msg" and is
    // drawn, black modules on white.
    ASSERT_TRUE(click(xvfb.display(), login->first, login->second));
    ASSERT_TRUE(wait_until(
        [&] {
          auto shot = grab();
          return shot && count_in_window(*shot, 0x000000) > 5000;
        },
        kWait))
        << log();
    grab("wa-window-qr.png");
    StandIn standin(home / "standin.sock");
    standin.connect();
    EXPECT_EQ(standin.wait("qr")->at("qr"), "stand-in-qr-1");
    standin.tell({{"do", "scan"}, {"id", "4915112345678:7@s.whatsapp.net"}, {"name", "Front desk"}});
    // Logged in: the code is gone from the window, and the account has reached the backend.
    EXPECT_TRUE(wait_until(
        [&] {
          auto shot = grab();
          return shot && count_in_window(*shot, 0x000000) < 500;
        },
        kWait));
    grab("wa-window-connected.png");
    ASSERT_TRUE(wait_until(
        [&] {
          const auto state = backend.state();
          for (const auto& r : state["requests"])
            if (r["url"] == "/api/client/isp-link") return true;
          return false;
        },
        kWait))
        << log();
    std::error_code ec;
    for (auto& e : fs::directory_iterator(home / "data", ec))
      if (fs::exists(e.path() / "whatsapp/vault.bin")) app_data = e.path();
    agent.stop();
  }
  ASSERT_FALSE(app_data.empty()) << "no login store";

  // The program starts the host at set-up because the store exists; the host logs in from it and its "isp"
  // query reaches the backend as the signed account report.
  Child agent({exe.string()}, agent_env, home / "agent.out");
  nlohmann::json report;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto state = backend.state();
        int n = 0;
        for (const auto& r : state["requests"])
          if (r["url"] == "/api/client/isp-link" && ++n == 2) return report = r, true;
        return false;
      },
      kWait))
      << log();
  EXPECT_EQ(nlohmann::json::parse(std::string(report["body"])), (nlohmann::json{{"account", "4915112345678"}}));
  EXPECT_EQ(report["sigError"], nullptr);
  EXPECT_NE(log().find("WhatsApp host started pid="), std::string::npos);
  agent.stop();
}

}  // namespace
}  // namespace kiv::test
