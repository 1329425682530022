// The messaging host as it ships: `cmake --install` of this build tree puts host.mjs, its npm packages and a
// copy of the Node.js runtime into lib/kiv-desk-agent/wa-host, and the installed program under Xvfb starts
// that host from its login store at set-up, reports the linked account to the backend and shuts the host down
// when its window closes. The library's socket is the stand-in of this folder (no network).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "peers/fake_backend.hpp"
#include "whatsapp/stand_in.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using namespace kiv::whatsapp;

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

  // A first run registers the device and makes the data folder; without a store it starts no host.
  fs::path app_data;
  {
    Child agent({exe.string()}, agent_env, home / "agent.out");
    ASSERT_TRUE(wait_until(
        [&] {
          std::error_code ec;
          for (auto& e : fs::directory_iterator(home / "data", ec))
            if (fs::is_directory(e.path() / "whatsapp")) return app_data = e.path(), true;
          return false;
        },
        kWait))
        << log();
    ASSERT_TRUE(wait_until([&] { return backend.state()["registrations"] == 1; }, kWait)) << log();
    EXPECT_EQ(log().find("WhatsApp host started"), std::string::npos);
    agent.stop();
  }

  // A login with the installed host, through the bridge, leaves the store sealed with the folder's key.
  {
    auto app = std::make_shared<HostApp>();
    app->data = app_data;
    app->resources = resources;
    auto host = std::make_shared<WaHost>();
    ASSERT_TRUE(start_wa_host(host, app));
    StandIn standin(home / "standin.sock");
    standin.connect();
    ASSERT_TRUE(wa_send(host, app, R"({"id":1,"method":"login","params":{"mode":"qr"}})"));
    ASSERT_TRUE(app->pushes.wait([](const J& j) { return j["type"] == "qr"; }));
    standin.tell({{"do", "scan"}, {"id", "4915112345678:7@s.whatsapp.net"}, {"name", "Front desk"}});
    ASSERT_TRUE(app->pushes.wait([](const J& j) { return j["type"] == "login"; }));
    stop_wa_host_on_exit(*host);
  }
  ASSERT_TRUE(fs::exists(app_data / "whatsapp/vault.bin"));

  // The program starts the host at set-up because the store exists; the host logs in from it and its "isp"
  // query reaches the backend as the signed account report.
  Child agent({exe.string()}, agent_env, home / "agent.out");
  nlohmann::json report;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto state = backend.state();
        for (const auto& r : state["requests"])
          if (r["url"] == "/api/client/isp-link") return report = r, true;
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
