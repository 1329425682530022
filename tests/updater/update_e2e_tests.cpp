// A whole self-update: the program built as version 1.0.7 with a test key and a loopback feed is installed into
// a folder of its own, finds version 1.0.8 (the same program built with the higher version, packed by CPack and
// signed by minisign) on the HTTPS feed, and a click on "Install and restart" in its real window downloads,
// verifies, installs and restarts it; the restarted program runs the new build and reports 1.0.8.
#include <gtest/gtest.h>

#include <cstdio>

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

// Builds the program at `version` with the test's updater settings: this tree's program with a settings file of
// its own (tests/updater/CMakeLists.txt), so that each build compiles that one file and links.
void build_version(const std::string& version, const std::string& feed, const std::string& key) {
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch), 3) << version;
  // Both are written into string literals: an address and Base64 hold no quote or backslash.
  for (const auto& v : {feed, key}) ASSERT_EQ(v.find_first_of("\\\"\n"), std::string::npos) << v;
  write_file(fs::path(KIV_E2E_DIR) / "settings.inc",
             "#define KIV_E2E_VERSION \"" + version + "\"\n" + "#define KIV_E2E_VERSION_MAJOR " +
                 std::to_string(major) + "\n" + "#define KIV_E2E_VERSION_MINOR " + std::to_string(minor) + "\n" +
                 "#define KIV_E2E_VERSION_PATCH " + std::to_string(patch) + "\n" + "#define KIV_E2E_UPDATER_FEED \"" +
                 feed + "\"\n" + "#define KIV_E2E_UPDATER_PUBKEY \"" + key + "\"\n");
  must({"cmake", "--build", binary_dir().string(), "--target", KIV_E2E_TARGET});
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

  // The per-user installation of 1.0.7: <folder>/bin/kiv-desk-agent and <folder>/lib/kiv-desk-agent/, installed
  // as a release's: the resources of this tree and the program in its place.
  build_version("1.0.7", feed, key.setting);
  if (HasFailure()) return;
  const fs::path installed = work / "Kiv Connect";
  for (const char* component : {"resources", "update-e2e"})
    must({"cmake", "--install", binary_dir().string(), "--prefix", installed.string(), "--strip", "--component",
          component});
  if (HasFailure()) return;
  // Then 1.0.8.
  build_version("1.0.8", feed, key.setting);
  if (HasFailure()) return;
  // The artefact of 1.0.8, as the release ships it (the release's CPack settings with this program), and its
  // signature.
  const fs::path pkg = fs::path(KIV_E2E_DIR) / "pkg";
  fs::remove_all(pkg);
  must({"cpack", "--config", (fs::path(KIV_E2E_DIR) / "CPackConfig.cmake").string(), "-G", "TGZ", "-B", pkg.string(),
        "-D", "CPACK_PACKAGE_VERSION=1.0.8", "-D", "CPACK_PACKAGE_FILE_NAME=kiv-desk-agent-1.0.8-Linux"},
       binary_dir());
  const fs::path artefact = pkg / "kiv-desk-agent-1.0.8-Linux.tar.gz";
  ASSERT_TRUE(fs::exists(artefact));
  fs::remove_all(pkg / "_CPack_Packages");  // CPack's staging copy of the tree (some 200 MB)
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
