// Saving into Downloads, opening links and the log folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/commands/small_commands.hpp"
#include "agent/commands/wa_commands.hpp"
#include "session_crypto/session_keys.hpp"
#include "support/test_support.hpp"

namespace kiv::agent {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Redirects the home folder to a temporary one and gives it a user-dirs file. XDG_CONFIG_HOME is
// unset so that the file under .config is the one read. The download folder is called Dl, a name
// no fallback would pick, so a file found there proves that the setting was used. The environment
// is declared last and is undone before the folder is removed.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string()).unset("XDG_CONFIG_HOME");
    fs::create_directories(home_ / ".config");
    test::write_file(home_ / ".config/user-dirs.dirs",
                     "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  }
  // Gives the path without creating the folder; the save itself has to do that.
  fs::path downloads() const { return home_ / "Dl"; }
  TempDir home_;
  test::ScopedEnv env_;
};

// The messaging bridge's save: spreadsheets only, on top of the download folder's own rules.
TEST_F(SaveTest, BridgeSavesSpreadsheetsOnly) {
  // Calls the command function directly and uses its return value, so an empty reply is enough.
  // The content "aGk=" decodes to "hi".
  auto save = [](const std::string& name) {
    shell::Invocation inv("wa_save_file", json::Json{{"name", name}, {"base64", "aGk="}}, shell::Reply());
    auto r = wa_save_file_ipc(inv);
    return r ? r->text() : "error: " + r.error().text();
  };
  EXPECT_EQ(save("chats.xlsx"), json::dump(json::Json((downloads() / "chats.xlsx").string())));
  EXPECT_EQ(save("list.csv"), json::dump(json::Json((downloads() / "list.csv").string())));
  EXPECT_EQ(test::read_file(downloads() / "list.csv"), "hi");
  // The ending is compared with its case here, unlike the plain save, which accepts "report.PDF".
  // The last name has no dot and so no ending at all.
  for (const char* refused : {"chats.XLSX", "list.CSV", "doc.pdf", "xlsx"})
    EXPECT_EQ(save(refused), "error: invalid file");
  EXPECT_FALSE(fs::exists(downloads() / "doc.pdf"));
}

TEST_F(SaveTest, NamesAndContents) {
  struct Case {
    std::string name;
    std::string base64;
    bool ok;
  };
  // The length limit is 120 characters: 116 letters plus ".pdf" pass, 117 do not. White space
  // around the Base64 text is dropped, but a space inside it is an error. "aGk" lacks its padding,
  // and "aGl=" has leftover bits set in its last letter. An empty content is valid and makes an
  // empty file.
  std::vector<Case> cases = {
      {"report.PDF", "aGVsbG8=", true},
      {"notes (v2)_final-1.md", " \n aGk=\t\n", true},
      {"empty.txt", "", true},
      {std::string(116, 'a') + ".pdf", "", true},
      {std::string(117, 'a') + ".pdf", "", false},
      {"archive.tar.gz", "", false},
      {"tool.exe", "", false},
      {".hidden.txt", "", false},
      {"a/b.txt", "", false},
      {"a\\b.txt", "", false},
      {"a:b.txt", "", false},
      {"caf\xc3\xa9.txt", "", false},
      {"noext", "", false},
      {"", "", false},
      {"pad.txt", "aGk", false},
      {"space.txt", "aG k=", false},
      {"bits.txt", "aGl=", false},
  };
  for (const auto& c : cases) {
    auto r = save_file_to_downloads(c.name, c.base64);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : r.error().text());
    // A bad name and bad content give the same text, so the message does not tell which one was
    // wrong.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().text(), "invalid file") << c.name;
    }
  }
  EXPECT_EQ(test::read_file(downloads() / "report.PDF"), "hello");
  EXPECT_EQ(test::read_file(downloads() / "notes (v2)_final-1.md"), "hi");
  EXPECT_EQ(fs::file_size(downloads() / "empty.txt"), 0u);
}

// A taken name gets a number before the ending, counted up from 1 until one is free. The first
// file must keep its content "a", and the ending keeps its case.
TEST_F(SaveTest, TakenNamesGetACounter) {
  auto a = save_file_to_downloads("report.pdf", "YQ==");
  auto b = save_file_to_downloads("report.pdf", "Yg==");
  auto c = save_file_to_downloads("report.pdf", "Yw==");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, (downloads() / "report.pdf").string());
  EXPECT_EQ(*b, (downloads() / "report (1).pdf").string());
  EXPECT_EQ(*c, (downloads() / "report (2).pdf").string());
  EXPECT_EQ(test::read_file(downloads() / "report.pdf"), "a");
  auto d = save_file_to_downloads("Big.PDF", "");
  auto e = save_file_to_downloads("Big.PDF", "");
  ASSERT_TRUE(d && e);
  EXPECT_EQ(*e, (downloads() / "Big (1).PDF").string());
}

TEST_F(SaveTest, NeverFollowsOrReplacesALink) {
  fs::create_directories(downloads());
  fs::path outside = home_ / "outside.txt";
  test::write_file(outside, "keep");
  // The first link points to a real file and the second to nothing. A plain existence check
  // follows links and would call the second name free, and writing there would create missing.txt.
  // Both names must count as taken, which leads to "x (2).txt".
  fs::create_symlink(outside, downloads() / "x.txt");
  fs::create_symlink(home_ / "missing.txt", downloads() / "x (1).txt");
  auto r = save_file_to_downloads("x.txt", "bmV3");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (downloads() / "x (2).txt").string());
  EXPECT_EQ(test::read_file(outside), "keep");
  EXPECT_FALSE(fs::exists(home_ / "missing.txt"));
}

TEST_F(SaveTest, CreatesTheFolderAndReportsFailures) {
  auto r = save_file_to_downloads("a.txt", "YQ==");
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::is_directory(downloads()));

  // The settings are read again on each save, so rewriting the file takes effect within the test.
  // Without a download entry the save fails; it does not guess a folder.
  test::write_file(home_ / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  auto none = save_file_to_downloads("a.txt", "YQ==");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no Downloads folder: unknown path");

  // A regular file in the middle of the path makes creating the folder fail for any user, which a
  // permission change would not do for root.
  test::write_file(home_ / "file", "x");
  test::write_file(home_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/file/sub\"\n");
  auto blocked = save_file_to_downloads("a.txt", "YQ==");
  ASSERT_FALSE(blocked);
  // An rfind at position 0 is a prefix test. The system's own reason after the colon is left open.
  EXPECT_EQ(blocked.error().text().rfind("cannot create " + (home_ / "file/sub").string() + ": ", 0), 0u)
      << blocked.error().text();
}

// The save decodes with the session envelope's strict reader.
TEST(Base64, Strict) {
  using session_crypto::base64_decode_strict;
  EXPECT_EQ(base64_decode_strict(""), std::string());
  // The two letters carry 12 bits, of which 8 form the byte and 4 are left over. In "/w==" those
  // four are zero; "/x==" sets one and is refused, so each byte string has a single accepted
  // spelling.
  EXPECT_EQ(base64_decode_strict("/w=="), std::string("\xff"));
  EXPECT_FALSE(base64_decode_strict("/w="));
  EXPECT_FALSE(base64_decode_strict("/x=="));
  EXPECT_FALSE(base64_decode_strict("=AAA"));
  EXPECT_FALSE(base64_decode_strict("AA=A"));
  // The minus and underscore belong to the URL variant of the alphabet, which is not accepted.
  EXPECT_FALSE(base64_decode_strict("AA-_"));
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    // The script writes the argument count, a bar and the first argument. "1|" at the start
    // therefore proves that the link arrived as one argument.
    test::write_file(bin_ / "xdg-open",
                     "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + (out_ / "args").string() + "\"\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    env_.set("PATH", bin_.path().string() + ":/usr/bin:/bin")
        .set("HOME", out_.path().string())
        .unset("LOCALAPPDATA")
        .unset("XDG_STATE_HOME");
  }
  // The opener may still be running when the command returns. The shell creates the output file
  // before printf fills it, so waiting for the file alone could read an empty one.
  std::string args() {
    test::wait_until([&] { return fs::exists(out_ / "args") && fs::file_size(out_ / "args") > 0; });
    return test::read_file(out_ / "args");
  }
  TempDir bin_, out_;
  test::ScopedEnv env_;
};

TEST_F(OpenerTest, Links) {
  struct Case {
    std::string url;
    std::string error;  // empty: opened
  };
  // Text that does not parse as a link gives "invalid link"; a link that parses with another
  // scheme gives the https message. "example.com/page" has no scheme, and port 99999 is above
  // 65535.
  std::vector<Case> cases = {
      {"http://example.com/", "only https links can be opened"},
      {"ftp://example.com/", "only https links can be opened"},
      {"example.com/page", "invalid link"},
      {"not a url", "invalid link"},
      {"https://exa mple.com/", "invalid link"},
      // Links a browser parses but does not fetch over https.
      {"mailto:someone@example.com", "only https links can be opened"},
      {"tel:+491700000", "only https links can be opened"},
      {"data:text/plain,hello", "only https links can be opened"},
      {"https://", "invalid link"},
      {"https://h:99999/", "invalid link"},
  };
  for (auto& c : cases) {
    auto r = open_external(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text(), c.error) << c.url;
  }
  // The scheme check ignores case. What gets opened is the parsed form, with the host in lower
  // case and a slash as path.
  ASSERT_TRUE(open_external("HTTPS://Example.com"));
  EXPECT_EQ(args(), "1|https://example.com/");
}

TEST_F(OpenerTest, LinksAreOpenedAsABrowserParsesThem) {
  struct Case {
    std::string url;
    std::string opened;
  };
  // Expected values follow browser parsing: outer white space goes, inner spaces become %20, the
  // default port 443 is dropped, and "/./a/../b" shrinks to "/b". The non-ASCII host turns into
  // its xn-- form; its literal is split because the hex escape would otherwise swallow the
  // following "c".
  std::vector<Case> cases = {
      {"  https://example.com/a b\t\n", "https://example.com/a%20b"},
      {"https:example.com", "https://example.com/"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"https://user:pw@example.com:8443/./a/../b?q=1 2#f g", "https://user:pw@example.com:8443/b?q=1%202#f%20g"},
  };
  for (auto& c : cases) {
    // Without this, args() would find the previous link's output and return at once.
    fs::remove(out_ / "args");
    ASSERT_TRUE(open_external(c.url)) << c.url;
    EXPECT_EQ(args(), "1|" + c.opened) << c.url;
  }
}

TEST_F(OpenerTest, ArgumentIsOneWordEvenWithShellCharacters) {
  // Semicolon, dollar and backticks would split or run something if a shell saw them. Just the
  // count is compared, since the escaping of these characters is not the point here.
  ASSERT_TRUE(open_external("https://example.com/a;b?q=$(touch%20x)&r=`id`"));
  auto a = args();
  EXPECT_EQ(a.substr(0, 2), "1|") << a;
}

TEST_F(OpenerTest, LogFolder) {
  ASSERT_TRUE(open_log_folder());
  auto dir = out_ / ".local/state/KivZuvu/logs";
  EXPECT_EQ(args(), "1|" + dir.string());
  // The folder did not exist before, so the command has to create it before opening it.
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(Opener, MissingOpener) {
  TempDir empty;
  test::ScopedEnv env;
  // The PATH holds one empty folder, so no opener can be found. Error 2 is the system's code for a
  // missing file and must reach the caller as text.
  env.set("PATH", empty.path().string());
  auto r = open_external("https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot open the browser: No such file or directory (os error 2)");
  auto l = open_log_folder();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text().rfind("Could not open ", 0), 0u);
}

}  // namespace
}  // namespace kiv::agent
