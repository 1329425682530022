// The messaging host as it ships: `cmake --install` of this build tree puts host.mjs, its npm packages and a
// copy of the Node.js runtime into lib/kiv-desk-agent/wa-host. The installed program under Xvfb: the WhatsApp
// tool opened in its window starts the host (wa_start), asks for a QR code (wa_send) and draws the code it
// gets ("wa-msg"); after the scan the account reaches the backend; a later start logs in from the store at
// set-up. The library's socket is the stand-in of this folder (no network).
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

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

// A session bus of the test's own. The window publishes its accessibility tree on the accessibility bus that
// this bus starts when first asked (its socket goes under `home`), and that bus ends with this one.
class SessionBus {
 public:
  SessionBus(const fs::path& home, const std::string& display)
      : socket_(home / "session-bus"),
        daemon_({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket_.string()},
                {{"HOME", home.string()}, {"DISPLAY", display}, {"XDG_RUNTIME_DIR", std::nullopt}},
                home / "session-bus.log") {}
  std::string address() const { return "unix:path=" + socket_.string(); }
  bool ready() const { return fs::exists(socket_); }

 private:
  fs::path socket_;
  Child daemon_;
};

// A control of the window as its accessibility tree describes it: where it is on the screen and whether it
// takes input.
struct Control {
  std::string role, name;
  int x = 0, y = 0, width = 0, height = 0;
  bool enabled = false;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

Control describe(AtspiAccessible* a) {
  Control c;
  c.role = take_string(atspi_accessible_get_role_name(a, nullptr));
  c.name = take_string(atspi_accessible_get_name(a, nullptr));
  if (Ref<AtspiComponent> comp{atspi_accessible_get_component_iface(a)}) {
    if (AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      c.x = r->x, c.y = r->y, c.width = r->width, c.height = r->height;
      g_free(r);
    }
  }
  if (Ref<AtspiStateSet> states{atspi_accessible_get_state_set(a)})
    c.enabled = atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED) &&
                atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE);
  return c;
}

bool find_in(AtspiAccessible* a, const std::function<bool(const Control&)>& want, Control& found, int depth) {
  const Control c = describe(a);
  if (want(c)) return found = c, true;
  const int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n && depth < 64; ++i) {
    Ref<AtspiAccessible> child{atspi_accessible_get_child_at_index(a, i, nullptr)};
    if (child && find_in(child.get(), want, found, depth + 1)) return true;
  }
  return false;
}

// The first control of the window that `want` accepts and that lies inside the window, read afresh (the
// library's cache is only kept current by events this test does not listen to). The bus is the test's own, so
// the program is the only one on it.
std::optional<Control> find_control(const std::function<bool(const Control&)>& want) {
  Ref<AtspiAccessible> desktop{atspi_get_desktop(0)};
  if (!desktop) return std::nullopt;
  atspi_accessible_clear_cache(desktop.get());
  auto inside = [&](const Control& k) {
    return want(k) && k.width > 0 && k.height > 0 && k.x >= kLeft && k.y >= kTop && k.x + k.width <= kLeft + 1000 &&
           k.y + k.height <= kTop + 700;
  };
  Control c;
  if (find_in(desktop.get(), inside, c, 0)) return c;
  return std::nullopt;
}

// A button or tab by what it says; a tool's card says its title, then its description.
auto button(const std::string& name, bool prefix = false) {
  return [name, prefix](const Control& c) {
    return (c.role == "push button" || c.role == "page tab") && (prefix ? c.name.rfind(name, 0) == 0 : c.name == name);
  };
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
  SessionBus bus(home.path(), xvfb.display());
  ASSERT_TRUE(wait_until([&] { return bus.ready(); }, kWait)) << read_file(home / "session-bus.log");
  ScopedEnv env;
  // This process reads the window's tree from the accessibility bus of the test's own display and session.
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  env.set("DISPLAY", xvfb.display());
  env.unset("AT_SPI_BUS_ADDRESS");
  ASSERT_EQ(atspi_init(), 0);
  env.set("KIV_WA_TEST_SEAM", (source_dir() / "tests/whatsapp/stand-in-socket.mjs").string());
  env.set("KIV_WA_TEST_CONTROL", (home / "standin.sock").string());
  auto agent_env = program_env(xvfb.display(), home, backend.base_url());
  agent_env["XDG_DATA_HOME"] = (home / "data").string();
  agent_env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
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
    // The Tools section, its Messaging tab, then the WhatsApp tool's card, each found in the window's
    // accessibility tree once the page shows it. A click given before the page took input is lost, so it is
    // given again after a while, but only while its target is still shown.
    auto go = [&](const std::function<bool(const Control&)>& from, const std::function<bool(const Control&)>& to) {
      return wait_until(
          [&] {
            if (find_control(to)) return true;
            auto c = find_control(from);
            if (c && c->enabled && click(xvfb.display(), c->centre_x(), c->centre_y()))
              wait_until([&] { return !find_control(from) || find_control(to); }, 5s);
            return false;
          },
          60s);
    };
    const auto tools = button("Tools"), messaging = button("Messaging"), tool = button("WhatsApp", true);
    const auto login_qr = [](const Control& c) { return button("Show QR code")(c) && c.enabled; };
    ASSERT_TRUE(wait_until([&] { return find_control(tools).has_value(); }, 60s)) << log();
    ASSERT_TRUE(go(tools, messaging)) << log();
    ASSERT_TRUE(go(messaging, tool)) << log();
    ASSERT_TRUE(go(tool, login_qr)) << log();
    ASSERT_TRUE(wait_until([&] { return log().find("WhatsApp host started") != std::string::npos; }, kWait)) << log();
    EXPECT_EQ(log().find("host ending"), std::string::npos);
    // "Show QR code" (found enabled): the host's code arrives as "wa-msg" and is drawn, black modules on white.
    const auto login = find_control(login_qr);
    ASSERT_TRUE(login) << log();
    ASSERT_TRUE(click(xvfb.display(), login->centre_x(), login->centre_y()));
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
