// The updater against a loopback HTTPS release host with a test CA, keys and signatures made by minisign,
// and installs unpacked by the real tar.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>

#include "updater/install.hpp"
#include "updater/release_host.hpp"
#include "updater/session.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

namespace kiv::updater {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Exercises the updater from version strings up to a whole session. A feed written to the test
// host's folder is read by check_for_update, its offer goes to download_update, and the verified
// bytes go to install_archive, which swaps them into an installation folder. The helpers build
// small installations whose program is a shell script printing its version, so running it shows
// which tree is in place. The last test drives the same path through UpdateSession, where check,
// download and install have to come in that order.
TEST(UpdaterVersion, OrdersReleasesAndPreReleases) {
  // Each pair is ascending.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.0.9", "1.0.10"},
      {"1.0.7", "1.1.0"},
      {"1.9.9", "2.0.0"},
      {"1.0.8-beta", "1.0.8"},
      {"1.0.8-alpha", "1.0.8-beta"},
      {"1.0.8-beta.2", "1.0.8-beta.10"},
      {"1.0.8-1", "1.0.8-alpha"},
      {"1.0.8-rc", "1.0.8-rc.1"},
      {"1.0.7", "1.0.8-rc.1"},
  };
  // Each pair is compared both ways, so a comparison that is right in one direction only still
  // fails. Numeric parts compare as numbers: beta.2 is below beta.10, though as text "10" would
  // sort before "2". A numeric pre-release part ranks below a word, hence 1.0.8-1 before
  // 1.0.8-alpha.
  for (auto [lo, hi] : ascending) {
    auto a = parse_version(lo), b = parse_version(hi);
    ASSERT_TRUE(a && b) << lo << " " << hi;
    EXPECT_LT(compare_versions(*a, *b), 0) << lo << " < " << hi;
    EXPECT_GT(compare_versions(*b, *a), 0) << hi << " > " << lo;
  }
  // A leading "v" is accepted, and build metadata after "+" takes no part in the order.
  EXPECT_EQ(compare_versions(*parse_version("v1.0.7"), *parse_version("1.0.7+build.3")), 0);
  // A version needs exactly three numbers. Leading zeros ("07", "-01") and empty pre-release parts
  // ("1.0.7-", "beta..1") are refused too, rather than read loosely.
  for (const char* bad :
       {"", "1", "1.0", "1.0.07", "1.0.7.1", "1.0.x", "1.0.7-", "1.0.7-beta..1", "1.0.7-01", "-1.0.7"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Such bytes hardly
// compress, which the install tests use to get a large archive.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The defaults describe a good release, so a row names only what it changes. Designated
// initialisers must follow the order in which the fields are declared.
struct Row {
  const char* name;
  std::string version = "1.0.8";
  std::string artefact = "art.bin";  // path on the host, or a whole URL
  // A key into the map of prepared signatures, not signature text; at() throws for a name that is
  // not there.
  std::string signature = "prehashed";
  // The loop recognises "http" and "to-http" here; empty keeps the row's own feed address.
  std::string feed = "";  // a whole feed URL instead of the row's own
  bool trust_ca = true;
  // Empty: the artefact downloads and verifies; "none": no update is offered; else the check's or the
  // download's error contains this text.
  std::string expect = "";
};

// Each row publishes one feed and runs the check as version 1.0.7, then the download if something
// was offered. A refusal may come from either step, and the row's text is looked for in the step
// that failed.
TEST(UpdaterFeed, AcceptsOnlyNewerSignedReleasesOverHttps) {
  TempDir root;
  auto host = std::make_unique<test::ReleaseHost>(root.path());
  TempDir keys;
  auto trusted = test::make_minisign_key(keys.path(), "trusted");
  auto other = test::make_minisign_key(keys.path(), "other");

  const std::string artefact = random_bytes(300 * 1024);
  test::write_file(root / "art.bin", artefact);
  std::string flipped = artefact;
  // One changed bit at an unchanged length, so the size cannot give the damage away.
  flipped[1000] ^= 0x01;
  test::write_file(root / "art-flipped.bin", flipped);
  // The file on the host is itself short, and the feed states no size, so it is the signature that
  // has to reveal the missing half.
  test::write_file(root / "art-truncated.bin", artefact.substr(0, artefact.size() / 2));

  std::map<std::string, std::string> sigs;
  sigs["prehashed"] = test::minisign_sign(trusted, root / "art.bin");
  // Same key and file, but in minisign's older form, which signs the file's bytes directly instead
  // of their hash.
  sigs["legacy"] = test::minisign_sign(trusted, root / "art.bin", true);
  sigs["other key"] = test::minisign_sign(other, root / "art.bin");
  sigs["truncated"] = sigs["prehashed"].substr(0, sigs["prehashed"].size() / 2);
  {
    std::string s = sigs["prehashed"];
    // The leading newline matters: the first line of a signature, "untrusted comment: ", also
    // contains "trusted comment: " and would otherwise be found first.
    auto at = s.find("\ntrusted comment: ") + std::string("\ntrusted comment: ").size();
    // Picks a letter that differs from the present one whatever it is. The file's own signature
    // stays intact; only minisign's second signature, which covers the trusted comment, stops
    // matching.
    s[at] = s[at] == 'x' ? 'y' : 'x';
    sigs["flipped comment"] = s;
  }
  const std::string http_base = "http://127.0.0.1:" + std::to_string(host->port()) + "/";

  const std::vector<Row> rows = {
      {.name = "prehashed signature"},
      {.name = "legacy signature", .signature = "legacy"},
      {.name = "pre-release newer than the running version", .version = "1.0.8-rc.1"},
      {.name = "redirect to https", .artefact = "to-https/art.bin"},
      {.name = "flipped file byte", .artefact = "art-flipped.bin", .expect = "does not match the file"},
      {.name = "truncated download", .artefact = "art-truncated.bin", .expect = "does not match the file"},
      {.name = "flipped trusted comment", .signature = "flipped comment", .expect = "trusted comment does not verify"},
      {.name = "other key", .signature = "other key", .expect = "signed with another key"},
      {.name = "truncated signature", .signature = "truncated", .expect = "signature is malformed"},
      {.name = "http artefact", .artefact = http_base + "art.bin", .expect = "only HTTPS addresses are allowed"},
      {.name = "redirect to http", .artefact = "to-http/art.bin", .expect = "refused a redirect to http://"},
      {.name = "http feed", .feed = "http", .expect = "only HTTPS addresses are allowed"},
      {.name = "feed redirected to http", .feed = "to-http", .expect = "refused a redirect to http://"},
      {.name = "server outside the trusted CA", .trust_ca = false, .expect = "could not read the update feed"},
      {.name = "older version", .version = "1.0.6", .expect = "none"},
      {.name = "equal version", .version = "1.0.7", .expect = "none"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own folder (r1, r2 and so on), so no row can read a feed left by an
    // earlier one.
    std::string dir = "r" + std::to_string(++n) + "/releases/latest/download";
    fs::create_directories(root / dir);
    // An artefact containing "://" is used as it stands; others are paths turned into addresses on
    // the host.
    nlohmann::json feed = {
        {"version", row.version},
        {"notes", "Faster screen sharing."},
        {"pub_date", "2026-12-26T12:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", row.artefact.find("://") != std::string::npos ? row.artefact : host->url(row.artefact)},
            {"signature", sigs.at(row.signature)}}}}}};
    test::write_file(root / dir / "latest.json", feed.dump());
    std::string feed_url = host->url(dir + "/latest.json");
    if (row.feed == "http") feed_url = http_base + dir + "/latest.json";
    // The feed does exist behind this path, so the row fails because of the redirect and not
    // because of a missing file.
    if (row.feed == "to-http") feed_url = host->url("to-http/" + dir + "/latest.json");

    // Only the trusted key is configured, which is why a valid signature by the other key has to
    // be refused.
    UpdaterSettings settings{{feed_url}, trusted.setting};
    UpdaterOptions options;
    // Without this file the test CA is unknown to the client, and the host's certificate cannot be
    // verified.
    if (row.trust_ca) options.ca_file = host->ca().string();
    auto check = check_for_update(settings, "1.0.7", options);
    if (!check) {
      // This has to be checked separately: searching for an empty text succeeds in any string, so
      // a good row that failed its check would otherwise pass.
      EXPECT_NE(row.expect, "") << check.error().text();
      EXPECT_NE(check.error().text().find(row.expect), std::string::npos) << check.error().text();
      continue;
    }
    // An older or equal version is a successful check with an empty offer, not an error.
    if (row.expect == "none") {
      EXPECT_FALSE(check->has_value());
      continue;
    }
    ASSERT_TRUE(check->has_value());
    EXPECT_EQ((*check)->version_text, row.version);
    EXPECT_EQ((*check)->notes, "Faster screen sharing.");
    // Keeps the latest progress count, which has to end at the full size, 300 * 1024 = 307200
    // bytes.
    std::uint64_t last = 0;
    auto bytes = download_update(**check, settings, options, [&](std::uint64_t got, std::uint64_t) { last = got; });
    if (row.expect.empty()) {
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_TRUE(*bytes == artefact);
      EXPECT_EQ(last, artefact.size());
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_NE(bytes.error().text().find(row.expect), std::string::npos) << bytes.error().text();
    }
  }
}

// A per-user installation <dir>/kiv/{bin,lib} whose program prints its version.
fs::path make_installation(const fs::path& dir, const std::string& version, const std::string& extra = "") {
  fs::path root = dir / "kiv";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib/kiv-desk-agent");
  test::write_file(root / "bin/kiv-desk-agent", "#!/bin/sh\necho " + version + "\n");
  // The owner's execute bit is what lets run_installed start the script directly.
  fs::permissions(root / "bin/kiv-desk-agent", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  test::write_file(root / "lib/kiv-desk-agent/version.txt", version);
  if (!extra.empty()) test::write_file(root / "lib/kiv-desk-agent/payload.bin", extra);
  return root;
}

// The artefact's layout: one top folder holding bin/ and lib/.
std::string make_archive(const std::string& version, const std::string& extra = "") {
  TempDir t;
  fs::path top = make_installation(t.path(), version, extra);
  // make_installation names its folder "kiv", while the artefact's top folder carries the version,
  // for example kiv-desk-agent-1.0.8-Linux.
  fs::rename(top, t / ("kiv-desk-agent-" + version + "-Linux"));
  auto r = test::run_process(
      {"tar", "-czf", (t / "a.tar.gz").string(), "-C", t.path().string(), "kiv-desk-agent-" + version + "-Linux"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return test::read_file(t / "a.tar.gz");
}

// Starts the program itself instead of reading it, so a lost execute bit shows up as well. The
// output keeps the newline from echo.
std::string run_installed(const fs::path& root) {
  return test::run_process({(root / "bin/kiv-desk-agent").string()}).out;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdaterInstall, SwapsTheNewTreeInAndLeavesNothingBehind) {
  TempDir t;
  fs::path root = make_installation(t.path(), "1.0.7");
  auto at = find_installation(root / "bin/kiv-desk-agent", "kiv-desk-agent");
  ASSERT_TRUE(at) << at.error().text();
  auto r = install_archive(*at, make_archive("1.0.8"), "kiv-desk-agent");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(run_installed(root), "1.0.8\n");
  EXPECT_EQ(test::read_file(root / "lib/kiv-desk-agent/version.txt"), "1.0.8");
  // The parent folder may hold nothing but the installation: no unpacked copy and no set-aside old
  // tree.
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"kiv"});
}

// The cases share one installation, so each has to leave it whole for the next one.
TEST(UpdaterInstall, AFailedUnpackLeavesTheOldInstallationRunnable) {
  TempDir t;
  fs::path root = make_installation(t.path(), "1.0.7");
  auto at = find_installation(root / "bin/kiv-desk-agent", "kiv-desk-agent");
  ASSERT_TRUE(at);
  // 16 MiB of random bytes stay about that size when compressed, so much of the archive is still
  // unsent when the kill comes.
  const std::string big = make_archive("1.0.8", random_bytes(16 << 20));
  struct Case {
    const char* name;
    std::string archive;
    bool kill_midway;
    const char* expect;
  };
  const Case cases[] = {
      {"unpack killed midway", big, true, "interrupted"},
      {"truncated archive", big.substr(0, big.size() / 2), false, "could not be unpacked"},
      {"not an archive", random_bytes(4096), false, "could not be unpacked"},
      {"archive of something else",
       [] {
         // This archive unpacks without trouble, so the refusal has to come from looking at its
         // contents.
         TempDir s;
         test::write_file(s / "readme.txt", "hello");
         test::run_process({"tar", "-czf", (s / "x.tgz").string(), "-C", s.path().string(), "readme.txt"});
         return test::read_file(s / "x.tgz");
       }(),
       false, "not a Kiv Connect installation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOptions o;
    bool killed = false;
    if (c.kill_midway)
      o.on_unpack_progress = [&](pid_t pid, std::uint64_t fed, std::uint64_t total) {
        // Half the archive is in: tar has unpacked part of it (all but what the socket buffers).
        if (!killed && fed >= total / 2) {
          ::kill(pid, SIGKILL);
          // Progress can be reported again after the kill; the flag keeps the pid from being
          // signalled twice.
          killed = true;
        }
      };
    auto r = install_archive(*at, c.archive, "kiv-desk-agent", o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.expect), std::string::npos) << r.error().text();
    EXPECT_EQ(run_installed(root), "1.0.7\n");
    EXPECT_EQ(test::read_file(root / "lib/kiv-desk-agent/version.txt"), "1.0.7");
    EXPECT_EQ(entries(t.path()), std::vector<std::string>{"kiv"});
  }
}

TEST(UpdaterInstall, RefusesInstallationsItCannotReplaceWhole) {
  TempDir t;
  fs::path root = make_installation(t.path(), "1.0.7");
  // A shared prefix such as /usr or ~/.local holds other programs beside this one.
  test::write_file(root / "bin/other-tool", "");
  // Installing replaces the whole folder, which would take other-tool away with it, so the lookup
  // has to refuse.
  auto shared = find_installation(root / "bin/kiv-desk-agent", "kiv-desk-agent");
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().text().find("holds more than Kiv Connect"), std::string::npos) << shared.error().text();
  // The Debian package's program in /usr/bin.
  auto system = find_installation("/usr/bin/kiv-desk-agent", "kiv-desk-agent");
  EXPECT_FALSE(system);
  // A program outside any bin folder (a build tree).
  EXPECT_FALSE(find_installation(t / "kiv-desk-agent", "kiv-desk-agent"));
}

TEST(UpdaterSession, InstallsOnlyAnArtefactWhoseSignaturesVerified) {
  TempDir root, t, keys;
  test::ReleaseHost host(root.path());
  auto key = test::make_minisign_key(keys.path(), "release");
  const std::string good = make_archive("1.0.8");
  std::string bad = good;
  // Changes one bit in the middle of the archive and keeps its length.
  bad[bad.size() / 2] ^= 0x20;
  test::write_file(root / "good.tar.gz", good);
  test::write_file(root / "bad.tar.gz", bad);
  // Only the good archive is signed. publish puts this signature beside either file, so the bad
  // one comes with a signature that is genuine but not its own.
  const std::string sig = test::minisign_sign(key, root / "good.tar.gz");
  // Overwrites the one feed file, so the session's fixed feed address serves whatever was
  // published last.
  auto publish = [&](const std::string& file) {
    fs::create_directories(root / "releases/latest/download");
    nlohmann::json feed = {{"version", "1.0.8"},
                           {"platforms", {{"linux-x86_64", {{"url", host.url(file)}, {"signature", sig}}}}}};
    test::write_file(root / "releases/latest/download/latest.json", feed.dump());
  };
  fs::path installed = make_installation(t.path(), "1.0.7");
  UpdaterSettings settings{{host.url("releases/latest/download/latest.json")}, key.setting};
  SessionOptions o;
  o.updater.ca_file = host.ca().string();
  // Points the session at the scratch installation, which is the tree that install replaces.
  o.program = installed / "bin/kiv-desk-agent";
  UpdateSession session(o);
  std::vector<nlohmann::ordered_json> events;
  auto record = [&](const nlohmann::ordered_json& e) { events.push_back(e); };

  // Steps taken out of order are refused with an error: nothing has been downloaded or even
  // offered yet.
  EXPECT_EQ(session.install("kiv-desk-agent").error().text(), "no verified update has been downloaded");
  EXPECT_EQ(session.download(settings, record).error().text(), "no update is available: check for one first");

  // A tampered artefact: found, refused at download, and so never installed.
  publish("bad.tar.gz");
  auto offer = session.check(settings, "1.0.7", "kiv-desk-agent");
  ASSERT_TRUE(offer && offer->has_value());
  // The offer also says whether this installation could be replaced; no error here means the
  // scratch layout qualifies.
  EXPECT_FALSE((*offer)->install_error);
  auto d = session.download(settings, record);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "the update's signature does not match the file");
  // The refused download must leave no bytes behind for install to pick up.
  EXPECT_EQ(session.install("kiv-desk-agent").error().text(), "no verified update has been downloaded");
  EXPECT_EQ(run_installed(installed), "1.0.7\n");

  publish("good.tar.gz");
  events.clear();
  // A fresh check is needed, as the earlier offer names bad.tar.gz.
  ASSERT_TRUE(session.check(settings, "1.0.7", "kiv-desk-agent"));
  ASSERT_TRUE(session.download(settings, record));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], good.size());
  // The event before "Finished" is the last progress report; its count is a running total, so it
  // equals the archive's size.
  EXPECT_EQ(events[events.size() - 2]["data"]["downloaded"], good.size());
  EXPECT_EQ(events.back()["event"], "Finished");
  ASSERT_TRUE(session.install("kiv-desk-agent"));
  EXPECT_EQ(run_installed(installed), "1.0.8\n");
  // The verified bytes are used once.
  EXPECT_EQ(session.install("kiv-desk-agent").error().text(), "no verified update has been downloaded");
}

}  // namespace
}  // namespace kiv::updater
