// The user's clipboard text for a page, in the real shell under Xvfb: xclip, another program on the display,
// takes the selection and the page's watch gets each change, within the size rule and decoded as UTF-8; the
// page's own text written through the shell is what another program reads.
#include <gtest/gtest.h>

#include "shell_harness.hpp"

namespace kiv::test {
namespace {

using json::Json;

std::string dump(const Json& j) { return json::dump(j); }

TEST(ShellClipboard, ThePageGetsTheTextsAnotherProgramSets) {
  auto r = run_shell_host("index.html?cases=clipboard", {}, std::chrono::seconds(300));
  auto k = r.report("clipboard");
  ASSERT_TRUE(k.is_object()) << r.out << r.err;
  EXPECT_EQ(k["first"], true) << "a watch starts with the text as it is";
  EXPECT_EQ(k["watchId"], true);
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"ascii", R"({"bytes":3,"text":"abc"})"},
      {"utf8", R"({"bytes":15,"text":"héllo ☃ 😀"})"},
      // Nothing to send: no text.
      {"empty", R"({"bytes":0,"text":null})"},
      {"atLimit", R"({"bytes":65536,"text":"65536 chars"})"},
      // Too long: only its size.
      {"overLimit", R"({"bytes":65537,"text":null})"},
      // Each invalid sequence becomes one U+FFFD.
      {"invalidUtf8", R"({"bytes":11,"text":"ok\ufffdend\ufffd"})"},
      {"overAfterDecoding", R"({"bytes":65537,"text":null})"},
      // An owner with no UTF-8 form: its Latin-1 text converted.
      {"latin1Only", R"({"bytes":5,"text":"café"})"},
  };
  for (const auto& c : cases) {
    auto want = json::parse(c.want);
    ASSERT_TRUE(want) << c.name;
    EXPECT_EQ(dump(k[c.name]), dump(*want)) << c.name;
  }
  EXPECT_EQ(dump(k["read"]), R"({"ok":{"bytes":5,"text":"café"}})");
  EXPECT_EQ(k["unwatched"]["oldGotMore"], 0);
  EXPECT_EQ(k["unwatched"]["readAfter"], "after unwatch");
  EXPECT_EQ(dump(k["unwatched"]["newFirst"]), R"({"bytes":13,"text":"after unwatch"})");
  EXPECT_EQ(dump(k["written"]), R"({"ok":null})");
  EXPECT_EQ(dump(k["readByOther"]), R"({"ok":"from the page ✓"})");
  for (const char* refused : {"writeEmpty", "writeOver", "writeNoText"})
    EXPECT_TRUE(k[refused].contains("err")) << refused << ": " << dump(k[refused]);
  EXPECT_EQ(dump(k["afterRefused"]), R"({"ok":"from the page ✓"})") << "a refused write leaves the selection";
  EXPECT_TRUE(k["badId"].contains("err")) << dump(k["badId"]);
  EXPECT_TRUE(k["noHandler"].contains("err")) << dump(k["noHandler"]);
}

}  // namespace
}  // namespace kiv::test
