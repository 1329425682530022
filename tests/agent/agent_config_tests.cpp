#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <random>
#include <regex>

#include "agent/state/agent_config.hpp"
#include "common/url.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::agent;
namespace fs = std::filesystem;

namespace {

// A temporary HOME with no other folder variables, so the file lands in HOME/.config/KivZuvu.
struct ConfigHome {
  // Members are destroyed in reverse order, so env goes before the folder that its HOME points to.
  test::TempDir dir;
  test::ScopedEnv env;
  // APPDATA and XDG_CONFIG_HOME both win over HOME, so a value left over from the machine running
  // the tests would send the file outside the temporary folder.
  ConfigHome() { env.set("HOME", dir.path().string()).unset("APPDATA").unset("XDG_CONFIG_HOME"); }
  fs::path file() const { return dir.path() / ".config" / "KivZuvu" / "agent-config.json"; }
  void write(const std::string& text) const { test::write_file(file(), text); }
  std::string read() const { return test::read_file(file()); }
};

const std::string kDefault = "https://backend.example";

// Builds the text in the layout the writer produces, so a difference after a load comes from a
// changed value and not from spacing. The registration goes in unescaped and must be a complete
// JSON value, quotes included; it fills kiv_id, device_id and device_token alike. The default
// fingerprint is long enough to be kept, so it triggers no repair of its own.
std::string stored(const std::string& url, const std::string& fingerprint = std::string(64, 'f'),
                   const std::string& registration = R"("k-1")") {
  return "{\n  \"backend_url\": \"" + url + "\",\n  \"organization_slug\": \"acme\",\n  \"hardware_fingerprint\": \"" +
         fingerprint + "\",\n  \"kiv_id\": " + registration + ",\n  \"device_id\": " + registration +
         ",\n  \"device_token\": " + registration + "\n}";
}

}  // namespace

TEST(AgentConfig, NewFileHasAllSixKeysInOrder) {
  ConfigHome home;
  auto c = load_agent_config(kDefault, "tadel-support");
  EXPECT_EQ(c.backend_url, kDefault);
  EXPECT_EQ(c.organization_slug, "tadel-support");
  EXPECT_FALSE(c.kiv_id || c.device_id || c.device_token);
  auto text = home.read();
  std::regex shape(
      "\\{\\n  \"backend_url\": \"https://backend\\.example\",\\n  \"organization_slug\": \"tadel-support\",\\n"
      "  \"hardware_fingerprint\": \"[0-9a-f]{64}\",\\n  \"kiv_id\": null,\\n  \"device_id\": null,\\n"
      "  \"device_token\": null\\n\\}");
  // The whole text must match, which also fixes the key order and the absence of a newline after
  // the closing brace. The fingerprint is matched by its form because it differs between machines.
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  struct stat st {};
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AgentConfig, RoundTripIsByteForByteAndNeedsNoRewrite) {
  ConfigHome home;
  // The quotes, the newline and the accented letter exercise escaping, and the empty device_id
  // between two set values exercises null.
  PersistedAgentConfig c{
      "https://b.example:8443/api", "slug \"q\" é", std::string(64, 'a'), "kiv-7", std::nullopt, "tok\n1"};
  ASSERT_TRUE(save_agent_config(c).ok());
  auto first = home.read();
  EXPECT_NE(first.find("\"slug \\\"q\\\" é\""), std::string::npos);  // UTF-8 kept as is
  auto parsed = parse_agent_config(first);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, c);
  // Equal bytes alone would not reveal a rewrite with the same content, so the modification time
  // is compared as well.
  auto before = fs::last_write_time(home.file());
  EXPECT_EQ(load_agent_config(kDefault, "other"), c);
  EXPECT_EQ(home.read(), first);
  EXPECT_EQ(fs::last_write_time(home.file()), before);
}

TEST(AgentConfig, ExistingModeIsTightenedOnSave) {
  ConfigHome home;
  home.write(stored("https://b.example"));
  ::chmod(home.file().c_str(), 0644);
  // This stored text needs no repair, so the load leaves the file alone and the tightened mode
  // comes from the save.
  ASSERT_TRUE(save_agent_config(load_agent_config(kDefault, "s")).ok());
  struct stat st {};
  ::stat(home.file().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AgentConfig, Repairs) {
  struct Case {
    std::string stored_url, current_url, want_url;
    bool registration_kept, rewritten;
  };
  // Correcting the spelling of an address keeps the registration, and so does filling in an empty
  // one. A stored loopback address gives way to a current one that is not loopback, and the
  // registration is dropped with it; when the current address is the same loopback one, nothing
  // changes. "/" shrinks to nothing and is therefore treated like an empty address.
  const Case cases[] = {
      {"  b.example:8443/api// ", kDefault, "https://b.example:8443/api", true, true},
      {"localhost:4100", kDefault, "https://backend.example", false, true},  // becomes the dev address, then the rule
      {"http://localhost:4100", kDefault, "https://backend.example", false, true},
      {"http://localhost:4100", "http://localhost:4100", "http://localhost:4100", true, false},
      {"", "https://cur.example/", "https://cur.example", true, true},
      {"/", kDefault, kDefault, true, true},
      {"https://b.example", kDefault, "https://b.example", true, false},
  };
  for (const auto& c : cases) {
    ConfigHome home;
    home.write(stored(c.stored_url));
    auto before = home.read();
    auto got = load_agent_config(c.current_url, "ignored");
    EXPECT_EQ(got.backend_url, c.want_url) << c.stored_url;
    EXPECT_EQ(got.organization_slug, "acme");
    EXPECT_EQ(got.kiv_id.has_value(), c.registration_kept) << c.stored_url;
    EXPECT_EQ(got.device_token.has_value(), c.registration_kept);
    EXPECT_EQ(home.read() != before, c.rewritten) << c.stored_url;
    // The file must agree with the returned value, so a repair cannot exist in memory only.
    EXPECT_EQ(*parse_agent_config(home.read()), got);
  }
}

TEST(AgentConfig, ShortFingerprintIsRecomputed) {
  ConfigHome home;
  home.write(stored("https://b.example", "abc"));
  auto got = load_agent_config(kDefault, "s");
  EXPECT_EQ(got.hardware_fingerprint.size(), 64u);
  EXPECT_EQ(got.kiv_id, "k-1");
  // A fingerprint can be random when there is no machine id, so it stays the same across starts
  // only if the recomputed one is written back.
  EXPECT_EQ(parse_agent_config(home.read())->hardware_fingerprint, got.hardware_fingerprint);
  // Sixteen characters are enough to be kept.
  home.write(stored("https://b.example", "0123456789abcdef"));
  EXPECT_EQ(load_agent_config(kDefault, "s").hardware_fingerprint, "0123456789abcdef");
}

TEST(AgentConfig, UnknownKeysAreReadAndDroppedOnTheNextWrite) {
  ConfigHome home;
  // The missing scheme forces a repair and with it a write; an address already in normal form
  // would leave the file, and the unknown key, untouched.
  std::string text = stored("b.example");
  // Position 1 is just after the opening brace, and the trailing comma joins the new member to
  // backend_url.
  text.insert(1, "\n  \"note\": [1, 2],");
  home.write(text);
  auto got = load_agent_config(kDefault, "s");
  EXPECT_EQ(got.kiv_id, "k-1");
  EXPECT_EQ(home.read().find("note"), std::string::npos);
}

TEST(AgentConfig, UnreadableFilesAreKeptAsBadAndReplaced) {
  // Unlike a short fingerprint, these defects are not repaired in place: the whole file is set
  // aside. The first case holds a complete configuration before its trailing text and still loses
  // its registration.
  const std::string cases[] = {
      stored("https://b.example") + " x",                                      // trailing text
      R"({"backend_url":"https://b","organization_slug":"s","kiv_id":null})",  // no fingerprint
      R"({"backend_url":"https://b","backend_url":"https://c","organization_slug":"s","hardware_fingerprint":"ffffffffffffffffff"})",
      R"({"backend_url":5,"organization_slug":"s","hardware_fingerprint":"ffffffffffffffffff"})",
      R"({"backend_url":"https://b","organization_slug":"s","hardware_fingerprint":"ffffffffffffffffff","kiv_id":1})",
      "[1,2]",
      std::string("{\"backend_url\":\"\xff\"}"),
      "",
  };
  for (const auto& bad : cases) {
    ConfigHome home;
    home.write(bad);
    auto got = load_agent_config(kDefault, "org");
    EXPECT_EQ(got.backend_url, kDefault) << bad;
    EXPECT_FALSE(got.kiv_id);
    // The suffix is added to the full name, giving agent-config.json.bad, and the content must
    // survive byte for byte, even when it is empty or not UTF-8.
    EXPECT_EQ(test::read_file(fs::path(home.file().string() + ".bad")), bad);
    EXPECT_EQ(*parse_agent_config(home.read()), got);
  }
}

TEST(AgentConfig, WhatIsNotAPlainFileIsMovedAsideWithoutWaiting) {
  enum Kind { kFifo, kLink, kFolder };
  for (Kind kind : {kFifo, kLink, kFolder}) {
    ConfigHome home;
    fs::create_directories(home.file().parent_path());
    const fs::path target = home.dir / "elsewhere.json";
    test::write_file(target, stored("https://b.example"));
    if (kind == kFifo) {
      ASSERT_EQ(::mkfifo(home.file().c_str(), 0600), 0);
    }
    if (kind == kLink) fs::create_symlink(target, home.file());
    if (kind == kFolder) fs::create_directory(home.file());
    auto loading = std::async(std::launch::async, [] { return load_agent_config(kDefault, "org"); });
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A reader blocked in open is let go by a writer that comes and leaves, so the test can end.
      int fd = ::open(home.file().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "start-up waited on a FIFO";
    }
    auto got = loading.get();
    EXPECT_EQ(got.backend_url, kDefault) << kind;
    EXPECT_FALSE(got.kiv_id) << kind;
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(home.file().string() + ".bad"), ec))) << kind;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.file(), ec))) << kind;
    EXPECT_EQ(*parse_agent_config(home.read()), got) << kind;
    // What the link pointed at is left as it was.
    EXPECT_EQ(test::read_file(target), stored("https://b.example")) << kind;
  }
}

TEST(AgentConfig, NewConfigurationStoresTheUrlNormalised) {
  ConfigHome home;
  auto got = load_agent_config("  backend.example/ ", "org");
  EXPECT_EQ(got.backend_url, "https://backend.example");
}

TEST(AgentConfig, UnwritableFolderIsReportedAndStartUpGoesOn) {
  test::TempDir dir;
  test::ScopedEnv env;
  // A regular file stands where the folder should be, so creating anything beneath it fails even
  // for a user whom permission bits would not stop.
  test::write_file(dir / "not-a-folder", "x");
  env.set("APPDATA", (dir / "not-a-folder").string());
  auto r = save_agent_config(PersistedAgentConfig{kDefault, "s", std::string(64, '0'), {}, {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().text().empty());
  // The load can neither find nor store a file here, yet it must still return a usable
  // configuration.
  auto got = load_agent_config(kDefault, "s");
  EXPECT_EQ(got.backend_url, kDefault);
  EXPECT_EQ(got.hardware_fingerprint.size(), 64u);
}

TEST(AgentConfig, SaveLeavesNoTemporaryFilesBehind) {
  ConfigHome home;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(save_agent_config(PersistedAgentConfig{kDefault, "s", "f", {}, {}, {}}).ok());
  int count = 0;
  // Counts every entry, so a leftover under any name would raise the result above one.
  for (auto& e : fs::directory_iterator(home.file().parent_path())) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, 1);
}

TEST(AgentConfig, FolderRules) {
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    fs::path expected;
  };
  // A variable that is set but empty still counts as set: an empty APPDATA beats the other two and
  // gives a relative path. An empty HOME keeps the ".config" part, whereas an absent one gives
  // "./KivZuvu" without it.
  const Case cases[] = {
      {"/ad", "/x", "/h", "/ad/KivZuvu/agent-config.json"},
      {"", "/x", "/h", "KivZuvu/agent-config.json"},
      {std::nullopt, "/x", "/h", "/x/KivZuvu/agent-config.json"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/KivZuvu/agent-config.json"},
      {std::nullopt, std::nullopt, "", ".config/KivZuvu/agent-config.json"},
      {std::nullopt, std::nullopt, std::nullopt, "./KivZuvu/agent-config.json"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    auto put = [&](const char* n, const std::optional<std::string>& v) { v ? env.set(n, *v) : env.unset(n); };
    put("APPDATA", c.appdata);
    put("XDG_CONFIG_HOME", c.xdg);
    put("HOME", c.home);
    EXPECT_EQ(agent_config_path(), c.expected);
  }
}

TEST(AgentConfig, NormalizeBackendUrl) {
  struct Case {
    std::string_view text;
    const char* fallback;
    const char* want;
  };
  const Case cases[] = {
      {"https://a.example", "https://f", "https://a.example"},
      {"http://a.example/", "https://f", "http://a.example"},
      {"  a.example:8443/api// ", "https://f", "https://a.example:8443/api"},
      {"localhost:4100", "https://f", "http://localhost:4100"},
      {"localhost", "https://f", "http://localhost"},
      {"127.0.0.1:8080/x", "https://f", "http://127.0.0.1:8080/x"},
      {"127.9.9.9", "https://f", "http://127.9.9.9"},
      {"[::1]:4100", "https://f", "http://[::1]:4100"},
      // Loopback is decided on the host the text names, not on a prefix.
      {"localhost.evil.example", "https://f", "https://localhost.evil.example"},
      {"localhost@evil.example", "https://f", "https://localhost@evil.example"},
      {"127.0.0.1.evil.example", "https://f", "https://127.0.0.1.evil.example"},
      {"HTTPS://a.example", "https://f", "https://a.example"},
      // What is kept is the parser's serialisation, so that the HTTP client reads the same host.
      {"localhost\\@192.0.2.2:4720", "https://f", "http://localhost/@192.0.2.2:4720"},
      {"127.\xCA\xA3@[::%a0e@[::1]", "https://f", "http://127.%CA%A3%40%5B:%3A%a0e@[::1]"},
      {"B\xC3\xBC"
       "cher.example/a b",
       "https://f", "https://xn--bcher-kva.example/a%20b"},
      {"localhost:443", "https://f", "http://localhost:443"},
      {"a.example:443", "https://f", "https://a.example"},
      // Control characters and what the parser refuses give the fallback.
      {std::string_view("192.0.2.2\0@localhost:4720", 26), "https://f", "https://f"},
      {"http://192.0.2.2\x01@localhost", "https://f", "https://f"},
      {"local\thost", "https://f", "https://f"},
      {"a.example\x7F", "https://f", "https://f"},
      {"[::1", "https://f", "https://f"},
      {"https://exa mple.com", "https://f", "https://f"},
      {"", "https://f//", "https://f"},
      {" / ", " https://f/", " https://f"},
      {"///", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_backend_url(c.text, c.fallback), c.want) << c.text;
}

// libcurl, the HTTP client's parser, reads the host of a normalised URL as the URL parser does, and plain HTTP is
// only ever chosen for a loopback host it reads.
TEST(AgentConfig, NormalizedUrlNamesTheHostLibcurlContacts) {
  const std::string_view texts[] = {
      "localhost\\@192.0.2.2:4720",
      std::string_view("192.0.2.2\0@localhost:4720", 26),
      "127.\xCA\xA3@[::%a0e@[::1]",
      "localhost/@192.0.2.2",
      "localhost#@192.0.2.2",
      "localhost?@192.0.2.2",
      "u:p@localhost:4100",
      "a@b@localhost",
      "localhost%2f@192.0.2.2",
      "0x7f.1",
      "[::ffff:127.0.0.1]",
      "LOCALHOST.:80",
      "localhost\\\\192.0.2.2",
      "http://192.0.2.2\\@localhost",
      "https://localhost\\@192.0.2.2",
  };
  for (auto text : texts) {
    auto got = normalize_backend_url(text, "https://fallback.example");
    auto parsed = url::parse(got);
    ASSERT_TRUE(parsed && parsed->host) << got;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> cu(curl_url(), curl_url_cleanup);
    ASSERT_EQ(curl_url_set(cu.get(), CURLUPART_URL, got.c_str(), 0), CURLUE_OK) << got;
    char* host = nullptr;
    ASSERT_EQ(curl_url_get(cu.get(), CURLUPART_HOST, &host, 0), CURLUE_OK) << got;
    std::string curl_host(host);
    curl_free(host);
    EXPECT_EQ(curl_host, *parsed->host) << text << " -> " << got;
    if (got.starts_with("http://") && !std::string_view(text).starts_with("http://")) {
      EXPECT_TRUE(is_loopback_host(curl_host)) << text << " -> " << got;
    }
  }
}

TEST(AgentConfig, NormalizingANormalizedUrlChangesNothing) {
  const std::string fallback = "https://f.example";
  auto holds = [&](const std::string& text) {
    auto once = normalize_backend_url(text, fallback);
    EXPECT_EQ(normalize_backend_url(once, fallback), once) << "[" << text << "]";
  };
  // Removing a slash can expose a space, and removing that space another slash: "a/ /" becomes "a/
  // ", then "a/", then "a". Stopping early would let a second call change the result. The split
  // literal keeps the "a" from being read as a further hex digit of the escape before it.
  for (const char* text :
       {"a/ /", "a/ / /", "a/\t/\n", "a/\xC2\xA0/", "localhost/ /", " / / ", "https://a/ /", "a.example:8443/api// /",
        "\xE2\x80\x83"
        "a/\xE2\x80\x83/"})
    holds(text);
  // Random texts over the characters that matter to the rules.
  const std::string alphabet[] = {"a", "/", " ", "\t",        "\n",       ":",       "@",        "[",
                                  "]", "1", ".", "localhost", "https://", "http://", "\xC2\xA0", "\xE3\x80\x80"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Joins zero to nine pieces; zero gives the empty text and so covers the fallback.
    for (std::size_t n = rng() % 10; n > 0; --n) text += alphabet[rng() % std::size(alphabet)];
    holds(text);
  }
}

TEST(AgentConfig, Hostname) {
  test::TempDir dir;
  test::write_file(dir / "hostname", "  box-1 \n");
  {
    test::ScopedEnv env;
    // An empty COMPUTERNAME is still taken as the answer, ahead of HOSTNAME and the file.
    env.set("COMPUTERNAME", "").set("HOSTNAME", "h");
    EXPECT_EQ(read_hostname_from(dir / "hostname"), "");
  }
  {
    test::ScopedEnv env;
    env.unset("COMPUTERNAME").set("HOSTNAME", "h");
    EXPECT_EQ(read_hostname_from(dir / "hostname"), "h");
  }
  {
    test::ScopedEnv env;
    env.unset("COMPUTERNAME").set("HOSTNAME", "\xff");  // not UTF-8: skipped
    EXPECT_EQ(read_hostname_from(dir / "hostname"), "box-1");
    env.unset("HOSTNAME");
    EXPECT_EQ(read_hostname_from(dir / "hostname"), "box-1");
    EXPECT_EQ(read_hostname_from(dir / "absent"), "KIV-WORKSTATION");
  }
}

TEST(AgentConfig, FingerprintFromMachineIdIsStableAndKnown) {
  test::TempDir dir;
  test::write_file(dir / "machine-id", "abc\n");
  test::ScopedEnv env;
  // HOSTNAME settles the host name, so the absent hostname file does not affect the hash.
  env.unset("COMPUTERNAME").set("HOSTNAME", "host1");
  // SHA-256 of "host1" "linux" "x86_64" "abc".
  EXPECT_EQ(compute_hardware_fingerprint_from(dir / "no-hostname", dir / "machine-id"),
            "14faa8a823a6ea3fa3b03ddb9f7bd5bc16abc58096efc31c4b24235627278ab8");
  // Without a machine id it is random at each computation.
  auto a = compute_hardware_fingerprint_from(dir / "no-hostname", dir / "absent");
  auto b = compute_hardware_fingerprint_from(dir / "no-hostname", dir / "absent");
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}")));
}

#include "kiv/build_config.hpp"
#include "agent/startup.hpp"

TEST(StartupValues, BlankOrInvalidEnvironmentCountsAsUnset) {
  struct Case {
    std::optional<std::string> value;
    std::string url, slug;
  };
  // Blank text and invalid UTF-8 fall back to the built-in values. Each case sets both variables
  // to the same text, so the last row shows that the slug keeps its spaces just as the address
  // does.
  const Case cases[] = {
      {std::nullopt, build::kDefaultBackendUrl, build::kDefaultOrgSlug},
      {"   ", build::kDefaultBackendUrl, build::kDefaultOrgSlug},
      {"\xff\xfe", build::kDefaultBackendUrl, build::kDefaultOrgSlug},
      {" https://x.example/ ", " https://x.example/ ", " https://x.example/ "},  // used untrimmed
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    if (c.value) {
      env.set("KIV_BACKEND_URL", *c.value).set("KIV_ORG_SLUG", *c.value);
    } else {
      env.unset("KIV_BACKEND_URL").unset("KIV_ORG_SLUG");
    }
    EXPECT_EQ(startup_backend_url(), c.url);
    EXPECT_EQ(startup_org_slug(), c.slug);
  }
  // Compares the characters, not the pointers, and pins the built-in slug to a literal so that
  // changing it fails here.
  EXPECT_STREQ(build::kDefaultOrgSlug, "tadel-support");
}
