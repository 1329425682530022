// The embedded asset tables: lookup, the served page for misses, byte-for-byte contents, script hashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "support/test_support.hpp"

// Declared at global scope because the tables are defined there; inside kiv::shell these would
// name other functions and fail to link.
const kiv::shell::AssetTable& kiv_shell_test_asset_table();
const kiv::shell::AssetTable& kiv_ui_asset_table();

namespace kiv::shell {
namespace {

// Builds the quoted source expression a Content-Security-Policy uses for a script: the SHA-256
// digest of the uncompressed bytes in base64.
std::string script_hash(const std::string& raw) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(raw.data(), raw.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // EVP_EncodeBlock returns the length without its closing NUL: 32 bytes give 44 characters, which
  // b64 holds with room to spare.
  int n = EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

TEST(Assets, EveryEntryIsFoundByItsPathInOneProbe) {
  for (const AssetTable* t : {&kiv_shell_test_asset_table(), &kiv_ui_asset_table()}) {
    ASSERT_FALSE(t->entries().empty());
    for (const auto& a : t->entries()) {
      // Compares addresses, so a different entry or a copy with an equal path does not pass.
      EXPECT_EQ(t->find(a.path), &a) << a.path;
      EXPECT_EQ(a.path.front(), '/');
    }
    // find itself reports a miss as null; falling back to the page is left to serve_asset.
    EXPECT_EQ(t->find("/nope.js"), nullptr);
    EXPECT_EQ(t->find(""), nullptr);
  }
}

TEST(Assets, ServingFollowsTheLookupOrder) {
  const auto& t = kiv_shell_test_asset_table();
  auto page = test::read_file(test::source_dir() / "tests/shell/pages/index.html");
  // Missing files get the page too, even with a .js or .css name, and then with the page's MIME
  // type, not the one their extension suggests.
  for (std::string p : {"/", "", "/index", "/index.html", "/assets/x.js", "/shell/", "/missing/deeper/file.css"}) {
    auto r = serve_asset(t, p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->path, "/index.html") << p;
    EXPECT_EQ(r->mime, "text/html") << p;
    EXPECT_EQ(r->bytes, page) << p;
  }
  auto js = serve_asset(t, "/shell/index.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->mime, "text/javascript");
  EXPECT_EQ(js->bytes, test::read_file(test::source_dir() / "ui/src/shell/index.js"));
}

TEST(Assets, TheWebUiBuildIsEmbeddedCompressed) {
  const auto& t = kiv_ui_asset_table();
  auto r = serve_asset(t, "/");
  ASSERT_TRUE(r);
  EXPECT_NE(r->bytes.find("<body class=\"bg-[#F6F8FC] text-[#0F172A]\">"), std::string::npos) << r->bytes;
  EXPECT_NE(r->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(r->bytes.find("<title>Kiv Connect</title>"), std::string::npos);
  std::size_t scripts = 0;
  std::vector<std::string> hashes;
  for (const auto& a : t.entries()) {
    if (a.path != "/index.html") {
      EXPECT_EQ(a.path.rfind("/assets/", 0), 0u) << a.path;
    }
    auto raw = decompress(a);
    ASSERT_TRUE(raw) << a.path;
    EXPECT_EQ(raw->size(), a.raw_size);
    // An embedded path without a dot would make substr throw, as rfind then returns npos.
    auto ext = a.path.substr(a.path.rfind('.'));
    if (ext == ".js" || ext == ".mjs") {
      ++scripts;
      hashes.push_back(script_hash(*raw));
    }
  }
  // The table's hashes are compared by index, so they have to be in ascending order, not in the
  // order of the entries.
  std::sort(hashes.begin(), hashes.end());
  ASSERT_EQ(t.script_hashes().size(), scripts);
  for (std::size_t i = 0; i < scripts; ++i) {
    EXPECT_EQ(t.script_hashes()[i], hashes[i]);
    // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53.
    EXPECT_EQ(hashes[i].size(), 53u);
  }
}

TEST(Permissions, LabelPatternsAndGrants) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_TRUE(label_matches("session-*", "session-"));
  EXPECT_TRUE(label_matches("session-*", "session-42"));
  // The pattern must match from the first character of the label, not somewhere inside it.
  EXPECT_FALSE(label_matches("session-*", "xsession-42"));
  EXPECT_TRUE(label_matches("a*b*c", "axxbyyc"));
  // Both stars find their text, but nothing is left to match the final c.
  EXPECT_FALSE(label_matches("a*b*c", "axxbyy"));
  WindowPermissions p;
  p.windows = {"main", "session-*"};
  p.granted = {"plugin:updater|check", "plugin:process|restart"};
  EXPECT_TRUE(shell_command_allowed(p, "plugin:updater|check", "session-7", true));
  EXPECT_TRUE(shell_command_allowed(p, "plugin:process|restart", "main", true));
  // A grant names one command, not its whole plugin: restart is granted, exit is not.
  EXPECT_FALSE(shell_command_allowed(p, "plugin:process|exit", "main", true));
  EXPECT_FALSE(shell_command_allowed(p, "plugin:updater|check", "other", true));
  // Label and command would both pass here, so the refusal comes from the last argument alone.
  EXPECT_FALSE(shell_command_allowed(p, "plugin:updater|check", "main", false));
}

}  // namespace
}  // namespace kiv::shell
