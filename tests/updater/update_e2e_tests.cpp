// A whole self-update: the program built as version 1.0.7 with a test key and a loopback feed is installed into
// a folder of its own, finds version 1.0.8 (the same sources built with the higher version, packed by CPack and
// signed by minisign) on the HTTPS feed, and a click on "Install and restart" in its real window downloads,
// verifies, installs and restarts it; the restarted program runs the new build and reports 1.0.8.
#include <gtest/gtest.h>

#include "support/screen.hpp"
#include "updater/release_host.hpp"

namespace kiv::test {
namespace {

constexpr int kW = 1280, kH = 800;

ProcessResult must(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  auto r = run_process(argv, {}, cwd, std::chrono::seconds(900));
  EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ":\n" << r.out << r.err;
  return r;
}

// Configures and builds the program at `version` with the test's updater settings in one build folder beside
// this build tree: it stays, so a later run rebuilds only what the new key and port touch, and the second
// version rebuilds only what the version touches.
fs::path build_version(const std::string& version, const std::string& feed, const std::string& key) {
  fs::path dir = binary_dir().parent_path() / (binary_dir().filename().string() + "-update-e2e");
  std::vector<std::string> cfg{"cmake",
                               "-G",
                               "Ninja",
                               "-S",
                               source_dir().string(),
                               "-B",
                               dir.string(),
                               "-DCMAKE_BUILD_TYPE=" + std::string(KIV_E2E_BUILD_TYPE),
                               "-D" + std::string(KIV_E2E_CXX_FLAGS),
                               "-D" + std::string(KIV_E2E_C_FLAGS),
                               "-DKIV_VERSION=" + version,
                               "-DKIV_UPDATER_FEED=" + feed,
                               "-DKIV_UPDATER_PUBKEY=" + key,
                               "-DKIV_UI_DIST=" + std::string(KIV_E2E_UI_DIST),
                               "-DKIV_BUILD_TESTS=OFF",
                               "-DKIV_BUILD_BENCH=OFF"};
  must(cfg);
  must({"cmake", "--build", dir.string(), "-j", "8", "--target", "kiv-desk-agent"});
  return dir;
}

std::optional<std::pair<int, int>> widest_run(const Screenshot& s, std::uint32_t colour, int min_len) {
  int best = 0, bx = 0, by = 0;
  for (int y = 0; y < kH; ++y) {
    int run = 0;
    for (int x = 0; x < kW; ++x) {
      run = s.at(x, y) == colour ? run + 1 : 0;
      if (run > best) best = run, bx = x - run / 2, by = y;
    }
  }
  if (best < min_len) return std::nullopt;
  return std::make_pair(bx, by);
}

TEST(UpdateE2e, AnInstalledProgramUpdatesItselfFromTheSignedFeed) {
  TempDir root;  // served by the release host
  ReleaseHost host(root.path());
  TempDir work;
  auto key = make_minisign_key(work.path(), "release");
  const std::string feed = host.url("releases/latest/download/latest.json");

  // The per-user installation of 1.0.7: <folder>/bin/kiv-desk-agent and <folder>/lib/kiv-desk-agent/.
  const fs::path old_build = build_version("1.0.7", feed, key.setting);
  if (HasFailure()) return;
  const fs::path installed = work / "Kiv Connect";
  must({"cmake", "--install", old_build.string(), "--prefix", installed.string(), "--strip"});
  if (HasFailure()) return;
  // Then 1.0.8 in the same folder.
  const fs::path new_build = build_version("1.0.8", feed, key.setting);
  if (HasFailure()) return;
  // The artefact of 1.0.8, as the release ships it, and its signature.
  must({"cpack", "-G", "TGZ", "-B", (new_build / "pkg").string()}, new_build);
  const fs::path artefact = new_build / "pkg/kiv-desk-agent-1.0.8-Linux.tar.gz";
  ASSERT_TRUE(fs::exists(artefact));
  fs::create_directories(root / "download");
  fs::copy_file(artefact, root / "download/kiv-desk-agent-1.0.8-Linux.tar.gz");
  std::string signature = minisign_sign(key, root / "download/kiv-desk-agent-1.0.8-Linux.tar.gz");
  fs::create_directories(root / "releases/latest/download");
  nlohmann::json latest = {
      {"version", "1.0.8"},
      {"notes", "Sharper screen sharing on slow links."},
      {"pub_date", "2026-12-26T12:00:00Z"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", host.url("download/kiv-desk-agent-1.0.8-Linux.tar.gz")}, {"signature", signature}}}}}};
  write_file(root / "releases/latest/download/latest.json", latest.dump());

  Xvfb x("1280x800x24");
  TempDir home;
  Child agent({(installed / "bin/kiv-desk-agent").string()},
              {{"DISPLAY", x.display()},
               {"HOME", home.path().string()},
               {"XDG_CONFIG_HOME", std::nullopt},
               {"XDG_STATE_HOME", std::nullopt},
               {"XDG_DATA_HOME", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"KIV_BACKEND_URL", "https://127.0.0.1:9"},
               // The release host's test CA: the program's HTTP client trusts the file SSL_CERT_FILE names.
               {"SSL_CERT_FILE", host.ca().string()},
               {"NO_COLOR", "1"},
               {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
              work / "agent.out");
  auto log = [&] { return fs::exists(work / "agent.out") ? read_file(work / "agent.out") : std::string(); };
  // The page's check at start finds the newer release.
  ASSERT_TRUE(wait_until([&] { return log().find("feed offers 1.0.8 (running 1.0.7)") != std::string::npos; },
                         std::chrono::seconds(60)))
      << log();
  // The banner's "Install and restart" is the widest run of the brand colour on the screen.
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = grab_screen(x.display(), kW, kH, work.path());
        if (!s) return false;
        button = widest_run(*s, 0x1d63ff, 140);
        return button.has_value();
      },
      std::chrono::seconds(30)))
      << log();
  grab_screen(x.display(), kW, kH, work.path(), binary_dir() / "tests/updater/update-banner.png");
  auto click =
      run_process({"xdotool", "mousemove", std::to_string(button->first), std::to_string(button->second), "click", "1"},
                  {{"DISPLAY", x.display()}});
  ASSERT_EQ(click.exit_code, 0) << click.err;

  // After the restart the same process runs the new program, whose own check reports the version it runs.
  ASSERT_TRUE(wait_until([&] { return log().find("feed offers 1.0.8 (running 1.0.8)") != std::string::npos; },
                         std::chrono::seconds(120)))
      << log();
  EXPECT_NE(log().find("signature verified"), std::string::npos);
  EXPECT_TRUE(agent.running());
  auto exe = fs::read_symlink("/proc/" + std::to_string(agent.pid()) + "/exe");
  EXPECT_EQ(exe, installed / "bin/kiv-desk-agent");
  must({"tar", "-xzf", artefact.string(), "-C", work.path().string()});
  EXPECT_TRUE(read_file(installed / "bin/kiv-desk-agent") ==
              read_file(work / "kiv-desk-agent-1.0.8-Linux/bin/kiv-desk-agent"));
  // Nothing is left beside the installation.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(work.path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(std::count_if(beside.begin(), beside.end(),
                          [](const std::string& n) { return n.find("kiv-update") != std::string::npos; }),
            0);
  // The restarted page shows no banner: its check offered nothing newer.
  EXPECT_TRUE(wait_until(
      [&] {
        auto s = grab_screen(x.display(), kW, kH, work.path());
        return s && !widest_run(*s, 0x1d63ff, 140);
      },
      std::chrono::seconds(30)));
  grab_screen(x.display(), kW, kH, work.path(), binary_dir() / "tests/updater/updated-window.png");
  agent.stop();
}

}  // namespace
}  // namespace kiv::test
