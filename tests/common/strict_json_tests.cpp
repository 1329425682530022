/*
 * Checks what the strict parser refuses and what it reports. Nesting has a fixed limit and raw NUL
 * bytes are refused, whichever way duplicate keys are handled. Repeated keys are refused by
 * default; the other two forms keep the last value, and one of them also lists the objects
 * concerned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/strict_json.hpp"

using namespace kiv;

namespace {
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}
}  // namespace

TEST(StrictJson, NestingBeyondTheLimitIsRefusedWhileParsing) {
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth)).ok());
  EXPECT_FALSE(json::parse(nested(json::kMaxDepth + 1)).ok());
  // Objects count as levels too, in both duplicate modes.
  std::string objects;
  // Builds exactly the permitted number of levels; the innermost 1 adds none. The array put around
  // it below is one too many.
  for (std::size_t i = 0; i < json::kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(json::kMaxDepth, '}');
  EXPECT_TRUE(json::parse(objects).ok());
  EXPECT_FALSE(json::parse("[" + objects + "]", json::Duplicates::keep_last).ok());
  // Far too deep for any recursive walk: refused before a value exists, with a plain error.
  auto deep = json::parse(nested(400000), json::Duplicates::keep_last);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "invalid JSON: nested more than 128 levels deep");
}

TEST(StrictJson, NulByteIsRefusedAnywhere) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a NUL. A plain literal would end there, and "0\0" would
  // arrive as a valid 0.
  for (const auto& text : {"0\0"s, "0\0garbage"s, "[1]\0"s, "\"a\0b\""s, "{\"k\":1}\0 "s, "\0"s}) {
    EXPECT_FALSE(json::parse(text).ok()) << json::dump(json::Json(text));
    EXPECT_FALSE(json::parse(text, json::Duplicates::keep_last).ok());
  }
  // An escaped NUL inside a string is ordinary text.
  auto escaped = json::parse(R"("a\u0000b")");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->get<std::string>(), std::string("a\0b", 3));
}

TEST(StrictJson, KeepLastNamesTheObjectsThatGaveAKeyTwice) {
  struct Case {
    std::string text;
    std::vector<std::string> where;
  };
  // Places are JSON Pointers, with "" for the root, ~1 for a slash and ~0 for a tilde. An object
  // is listed once even if a key comes three times.
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {""}},
      {R"([{"x":{"k":1,"k":2}}])", {"/0/x"}},
      {R"([[1,2],{"d":1,"d":2}])", {"/1"}},
      {R"([1,{"z":[],"z":{}},{"y":0,"y":0,"y":0}])", {"/1", "/2"}},
      {R"({"a/b":{"~":[1,{"q":0,"q":1}]}})", {"/a~1b/~0/1"}},
      {R"({"i":[{"u":1},{"u":1,"v":[{},{"w":0,"w":1}]}]})", {"/i/1/v/1"}},
  };
  for (const auto& c : cases) {
    // The old entry must vanish, which shows that parse replaces the list.
    std::vector<std::string> where{"stale"};
    auto v = json::parse(c.text, where);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(where, c.where) << c.text;
    // The last value is the one kept, as with Duplicates::keep_last.
    EXPECT_EQ(*v, *json::parse(c.text, json::Duplicates::keep_last)) << c.text;
    EXPECT_EQ(json::parse(c.text).ok(), c.where.empty()) << c.text;
  }
}
