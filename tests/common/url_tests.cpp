/*
 * Compares the URL parser with a table of recorded results, then covers broken UTF-8 and the check
 * for https addresses with cases of its own. A table row gives an input with either a failure mark
 * or the expected parts. The parser keeps parts bare, without the ":", "?" or "#" that the table
 * has, so the test adds those before it compares.
 */
#include <gtest/gtest.h>

#include "common/strict_json.hpp"
#include "common/url.hpp"
#include "support/test_support.hpp"

using namespace kiv;

// The table was made with Node's URL class (tests/peers/gen-urls.mjs), which follows the browsers' standard.
TEST(Url, MatchesTheBrowserUrlParser) {
  auto text = test::read_file(test::source_dir() / "tests" / "common" / "urls.json");
  auto rows = json::parse(text);
  ASSERT_TRUE(rows.ok());
  // A table cut short would otherwise pass with hardly a row compared.
  ASSERT_GT(rows->size(), 100u);
  for (const auto& row : *rows) {
    auto input = row["input"].get<std::string>();
    auto u = url::parse(input);
    if (row.contains("failure")) {
      EXPECT_FALSE(u.has_value()) << "input: " << input << " gave " << u->href();
      continue;
    }
    ASSERT_TRUE(u.has_value()) << "input: " << input;
    EXPECT_EQ(u->href(), row["href"]) << "input: " << input;
    EXPECT_EQ(u->scheme + ":", row["protocol"]) << "input: " << input;
    EXPECT_EQ(u->username, row["username"]) << "input: " << input;
    EXPECT_EQ(u->password, row["password"]) << "input: " << input;
    EXPECT_EQ(u->host.value_or(""), row["hostname"]) << "input: " << input;
    EXPECT_EQ(u->port ? std::to_string(*u->port) : "", row["port"]) << "input: " << input;
    EXPECT_EQ(u->path, row["pathname"]) << "input: " << input;
    // An empty query and a missing one both count as "" here; only the href comparison tells a
    // trailing bare "?" from none.
    EXPECT_EQ(u->query && !u->query->empty() ? "?" + *u->query : "", row["search"]) << "input: " << input;
    EXPECT_EQ(u->fragment && !u->fragment->empty() ? "#" + *u->fragment : "", row["hash"]) << "input: " << input;
    // A serialised URL parses to itself.
    auto again = url::parse(u->href());
    ASSERT_TRUE(again.has_value()) << "href: " << u->href();
    EXPECT_EQ(again->href(), u->href());
  }
}

// The literal is split because b is a hex digit and would otherwise be read as part of the \x82
// escape.
TEST(Url, InvalidUtf8IsReadAsReplacementCharacters) {
  // One U+FFFD per broken sequence, percent-encoded in the path; in a host it is refused by IDNA.
  auto u = url::parse(
      "https://h/a\xE2\x82"
      "b");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->path, "/a%EF%BF%BDb");
  EXPECT_FALSE(url::parse("https://h\xFF"
                          "x/")
                   .has_value());
}

TEST(Url, HttpsAddresses) {
  // The port 99999 is over 65535, so that address fails as a whole.
  const std::pair<const char*, bool> cases[] = {
      {"https://h.example/a?b", true},
      {"HTTPS://h.example", true},
      {"https://[::1]:8443/", true},
      {"http://h.example", false},
      {"https:", false},
      {"https://", false},
      {"wss://h.example", false},
      {"h.example", false},
      {"https://h:99999/", false},
      {"https-evil://h.example", false},
      {"", false},
  };
  for (const auto& [text, https] : cases) EXPECT_EQ(url::is_https(text), https) << text;
}
