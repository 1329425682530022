// The tool runner with fake tools: lookups on PATH, the outcome of a run, the time limit, the work folder and
// the Base64 text at the command boundary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "common/base64.hpp"
#include "pdf_tools/fake_tools.hpp"
#include "pdf_tools/tool_runner.hpp"
#include "support/test_support.hpp"

namespace kiv::pdf_tools {
namespace {

using namespace std::chrono_literals;
using testing::work_folders_in;
using testing::write_script;

// Flattens a result to one string, so a single EXPECT_EQ checks both success and the exact error
// text.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().text(); }

// The path is given relative to the test folder, whose name differs per run: base/a/chromium
// becomes "a/chromium", and no hit becomes "none".
std::string found(const std::optional<fs::path>& p, const fs::path& base) {
  if (!p) return "none";
  return p->lexically_relative(base).string();
}

TEST(PdfLookup, FoldersComeBeforeNamesAndOnlyRegularFilesCount) {
  test::TempDir t;
  write_script(t / "a", "chromium", "exit 0\n");
  write_script(t / "b", "google-chrome", "exit 0\n");
  fs::create_directories(t / "dir-first" / "google-chrome");  // a folder of that name is not a program
  write_script(t / "target", "real-gs", "exit 0\n");
  fs::create_directories(t / "link");
  fs::create_symlink(t / "target" / "real-gs", t / "link" / "gs");
  write_script(t / "noexec", "soffice", "exit 0\n", false);
  write_script(t / "lo", "libreoffice", "exit 0\n");
  fs::create_directories(t / "empty");
  ::mkfifo((t / "empty" / "gs").c_str(), 0644);  // neither a device nor a pipe counts

  test::ScopedEnv env;
  const std::string base = t.path().string();
  env.set("PATH", base + "/dir-first:" + base + "/a:" + base + "/b");
  EXPECT_EQ(found(find_chromium_browser(), t.path()), "a/chromium");
  // Swapping folders a and b swaps the result. If each name were tried across the whole PATH
  // first, the same program would win in both orders.
  env.set("PATH", base + "/dir-first:" + base + "/b:" + base + "/a");
  EXPECT_EQ(found(find_chromium_browser(), t.path()), "b/google-chrome");
  // The pipe empty/gs is passed over, while link/gs counts because the symlink leads to a regular
  // file.
  env.set("PATH", base + "/empty:" + base + "/link");
  EXPECT_EQ(found(find_ghostscript(), t.path()), "link/gs");
  // Without the execute bit the file is still found; starting it then fails.
  env.set("PATH", base + "/lo:" + base + "/noexec");
  EXPECT_EQ(found(find_soffice(), t.path()), "lo/libreoffice");
  env.set("PATH", base + "/noexec:" + base + "/lo");
  auto soffice = find_soffice();
  EXPECT_EQ(found(soffice, t.path()), "noexec/soffice");
  EXPECT_EQ(outcome(run_tool_with_timeout({*soffice, {}}, 5s, "LibreOffice")),
            "cannot start LibreOffice: Permission denied");
  // PATH still starts with noexec, so the office flag is true although that soffice could not be
  // started: the flags report the lookup, not a trial run.
  EXPECT_EQ(pdf_capabilities_json(), R"({"libreOffice":true,"ghostscript":false,"browser":false})");
  env.set("PATH", base + "/link:" + base + "/b");
  EXPECT_EQ(pdf_capabilities_json(), R"({"libreOffice":false,"ghostscript":true,"browser":true})");
}

TEST(PdfLookup, EmptyAndRelativeEntriesAreNeverSearched) {
  // A stray program in the working folder must not be picked up through "", "." or a relative folder.
  test::TempDir t;
  // One gs lies in the working folder and one in sub, so every entry of the first loop would find
  // a program if it were searched.
  write_script(t.path(), "gs", "exit 0\n");
  write_script(t / "sub", "gs", "exit 0\n");
  write_script(t / "later", "gs", "exit 0\n");
  // Relative entries resolve against this folder. Declared after t, the guard is destroyed before
  // the folder is.
  test::ScopedCwd cwd(t.path());
  test::ScopedEnv env;
  const std::string later = (t / "later").string();
  // An empty entry traditionally means the working folder: ":" holds two of them, and ".:sub::"
  // mixes all the kinds.
  for (std::string path : {"", ":", "::", ".", "sub", "./sub", ".:sub::"}) {
    env.set("PATH", path);
    EXPECT_FALSE(find_ghostscript()) << '"' << path << '"';
  }
  // A skipped entry must not end the search: the absolute folder is reached whether it stands
  // before or after one. The full path is compared, so a hit in the working folder would not pass.
  for (std::string path : {"::" + later, ".:" + later, later + ":", "sub:" + later}) {
    env.set("PATH", path);
    EXPECT_EQ(find_ghostscript(), fs::path(later) / "gs") << path;
  }
  // Without PATH there is no built-in default list to fall back on.
  env.unset("PATH");
  EXPECT_FALSE(find_ghostscript());
  EXPECT_EQ(pdf_capabilities_json(), R"({"libreOffice":false,"ghostscript":false,"browser":false})");
}

TEST(PdfRun, OutcomeTable) {
  test::TempDir t;
  struct Case {
    std::string name, body, want;
  };
  // The detail is the last three lines of stderr joined by spaces, with CR and LF removed: a, b,
  // c, d gives "b c d". Exit code 0 is a success whatever was printed, bytes that are not UTF-8
  // drop the whole detail, and death by a signal is reported like a failing exit code.
  const std::vector<Case> cases = {
      {"ok-with-errors", "echo warning >&2\nexit 0\n", "ok"},
      {"last-three", "printf 'a\\nb\\r\\nc\\nd\\n' >&2\nexit 1\n", "Ghostscript could not process this file: b c d"},
      {"two-lines", "printf 'x\\r\\ny\\n' >&2\nexit 3\n", "Ghostscript could not process this file: x y"},
      {"unterminated", "printf 'only line' >&2\nexit 1\n", "Ghostscript could not process this file: only line"},
      {"empty", "exit 1\n", "Ghostscript could not process this file"},
      // Two empty lines join to one space: not empty, so the detail is ": " and that space.
      {"blank-lines", "printf '\\n\\n' >&2\nexit 1\n", "Ghostscript could not process this file:  "},
      {"not-utf8", "printf 'bad \\377\\376 bytes\\n' >&2\nexit 1\n", "Ghostscript could not process this file"},
      {"signal", "echo dying >&2\nkill -9 $$\n", "Ghostscript could not process this file: dying"},
  };
  for (const auto& c : cases) {
    auto p = write_script(t.path(), c.name, c.body);
    EXPECT_EQ(outcome(run_tool_with_timeout({p, {}}, 30s, "Ghostscript")), c.want) << c.name;
  }
  // A tool that never started has its own message with the system's reason, distinct from "could
  // not process this file", which is for one that ran.
  auto noexec = write_script(t.path(), "noexec", "exit 0\n", false);
  EXPECT_EQ(outcome(run_tool_with_timeout({noexec, {}}, 30s, "The browser")),
            "cannot start The browser: Permission denied");
  EXPECT_EQ(outcome(run_tool_with_timeout({t / "missing", {}}, 30s, "The browser")),
            "cannot start The browser: No such file or directory");
}

TEST(PdfRun, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  test::TempDir t;
  // The script writes one line per argument beside itself. It then exits with 5 if stdin is a
  // terminal and with 6 if a line can be read from it, so "ok" also shows that the tool gets no
  // input.
  auto p = write_script(t.path(), "args",
                        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.out\"; done\n"
                        "[ -t 0 ] && exit 5\nread x && exit 6\nexit 0\n");
  // A shell in between would split "a b", expand $HOME and *, lose the empty argument and strip
  // the quotes.
  std::vector<std::string> args = {"a b", "$HOME", "*", "", "'q'"};
  EXPECT_EQ(outcome(run_tool_with_timeout({p, args}, 30s, "Ghostscript")), "ok");
  EXPECT_EQ(test::read_file(p.string() + ".out"), "a b\n$HOME\n*\n\n'q'\n");
}

// An unreadable or short line counts as not gone, so a caller that polls simply asks again.
bool gone(pid_t pid) {
  // Killed and reparented, it may linger briefly as a zombie of whoever reaps orphans here.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line looks like "42 (sleep) Z 1": the state letter is two places after the closing
  // bracket. The last bracket is searched for because the program name may contain one itself.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The newline that echo adds is ignored by stol, but a file without a number makes it throw.
pid_t read_pid(const fs::path& p) { return static_cast<pid_t>(std::stol(test::read_file(p))); }

TEST(PdfRun, TimeLimitKillsTheWholeGroup) {
  test::TempDir t;
  // $! is the background sleep, a grandchild of the test. Killing only the script would leave it
  // running, so its end shows that the whole group was hit.
  auto p = write_script(t.path(), "hang", "sleep 300 &\necho $! > \"$0.pid\"\nsleep 300\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(run_tool_with_timeout({p, {}}, 1s, "The browser")), "The browser took too long and was stopped");
  auto took = std::chrono::steady_clock::now() - start;
  RecordProperty("stopped_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The lower bound catches a tool that is stopped before its limit.
  EXPECT_GE(took, 1000ms);
  // Nominally 1.0-1.1 s; the bound is loose because the machine is shared.
  EXPECT_LT(took, 5000ms);
  EXPECT_TRUE(test::wait_until([&] { return gone(read_pid(p.string() + ".pid")); }, 10s));
}

TEST(PdfRun, ChildrenLeftBehindAreKilledWhenTheToolEnds) {
  test::TempDir t;
  for (std::string code : {"0", "1"}) {
    // The sleep inherits the script's stderr and holds it open after the exit. A runner that
    // waited for the stream to close would reach the 30 s limit instead of reporting the exit
    // code.
    auto p = write_script(t.path(), "leave-" + code, "sleep 300 &\necho $! > \"$0.pid\"\nexit " + code + "\n");
    auto r = run_tool_with_timeout({p, {}}, 30s, "LibreOffice");
    EXPECT_EQ(outcome(r), code == "0" ? "ok" : "LibreOffice could not process this file") << code;
    EXPECT_TRUE(test::wait_until([&] { return gone(read_pid(p.string() + ".pid")); }, 10s)) << code;
  }
}

TEST(PdfRun, MuchErrorOutputIsNoTimeOut) {
  // Far more than a pipe holds: a reader that waited for the end would leave the tool blocked until the limit.
  test::TempDir t;
  // The megabyte of x is one line followed by three short ones, so the last three lines leave it
  // out entirely.
  auto p = write_script(t.path(), "chatty",
                        "head -c 1048576 /dev/zero | tr '\\0' 'x' >&2\nprintf '\\nl1\\nl2\\nl3\\n' >&2\nexit 1\n");
  EXPECT_EQ(outcome(run_tool_with_timeout({p, {}}, 60s, "Ghostscript")),
            "Ghostscript could not process this file: l1 l2 l3");
  // One endless line: the tail keeps its end.
  auto q =
      write_script(t.path(), "one-line", "head -c 1048576 /dev/zero | tr '\\0' 'y' >&2\nprintf 'END' >&2\nexit 1\n");
  auto r = run_tool_with_timeout({q, {}}, 60s, "Ghostscript");
  ASSERT_FALSE(r);
  const std::string& text = r.error().text();
  // rfind with position 0 tests only the start of the text.
  EXPECT_EQ(text.rfind("Ghostscript could not process this file: yyy", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), "yEND");
  // The fixed wording before the tail is 41 characters long, so 64 leaves some room.
  EXPECT_LE(text.size(), kStderrTailBytes + 64);
}

// The flag says that the tail was cut at the front. With it, "tial" is the rest of a broken line
// and is dropped; without it, the same text is a whole line and counts among the three.
TEST(PdfDetail, TruncatedTailDropsItsPartialFirstLine) {
  EXPECT_EQ(stderr_detail("tial\na\nb\n", true), ": a b");
  EXPECT_EQ(stderr_detail("tial\na\nb\n", false), ": tial a b");
  // With no newline there is no later line to keep, so only the leading UTF-8 continuation bytes
  // go, the remains of a character cut in half.
  EXPECT_EQ(stderr_detail("\x80\x80z", true), ": z");
  EXPECT_EQ(stderr_detail("", false), "");
}

TEST(PdfWorkFolder, PrivateNewAndNeverReused) {
  test::TempDir t;
  test::ScopedEnv env;
  // Neither nested nor tmp exists yet, so the missing parents must be created too.
  env.set("TMPDIR", (t / "nested" / "tmp").string());
  auto a = create_pdf_temp_dir();
  auto b = create_pdf_temp_dir();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(*a, *b);
  for (const auto& d : {*a, *b}) {
    EXPECT_EQ(d.parent_path(), t / "nested" / "tmp");
    auto name = d.filename().string();
    // 8 characters of prefix and 16 hex digits, which stand for 8 random bytes.
    ASSERT_EQ(name.size(), 24u) << name;
    EXPECT_EQ(name.substr(0, 8), "kiv-pdf-");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 8), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // With a file inside, dropping the folder has to be recursive.
  test::write_file(*a / "x", "y");
  drop_temp_dir(*a);
  drop_temp_dir(*b);
  EXPECT_EQ(work_folders_in(t / "nested" / "tmp"), 0);
  drop_temp_dir(*a);  // already gone: ignored

  // A folder (or a link) already under the drawn name is someone else's: another name is drawn.
  fs::create_directories(t / "r" / "kiv-pdf-0a0a0a0a0a0a0a0a");
  fs::create_symlink(t.path(), t / "r" / "kiv-pdf-0b0b0b0b0b0b0b0b");
  // Each draw becomes one name: the first meets the folder, the second the link, the third is
  // free. A fourth draw would make at() throw.
  std::vector<std::string> draws = {std::string(8, '\x0a'), std::string(8, '\x0b'), std::string(8, '\x0c')};
  std::size_t i = 0;
  auto c = create_pdf_temp_dir_in(t / "r", [&]() -> Result<std::string> { return draws.at(i++); });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->filename(), "kiv-pdf-0c0c0c0c0c0c0c0c");
  EXPECT_EQ(i, 3u);
  // An error of the random source is passed on unchanged, not retried like a name clash.
  auto failing = create_pdf_temp_dir_in(t / "r", []() -> Result<std::string> { return Error("no entropy"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "no entropy");

  // Nothing can be created below a regular file. Only the start of the message is compared, as the
  // reason follows it.
  test::write_file(t / "file", "");
  env.set("TMPDIR", (t / "file").string());
  auto bad = create_pdf_temp_dir();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("cannot create a temp folder: ", 0), 0u) << bad.error().text();
}

TEST(PdfBase64, InputRules) {
  struct Case {
    std::string in, want;
  };
  // Whitespace around the text is trimmed, even the wide space U+3000, but not within it. Padding
  // is required, and "-" of the URL alphabet is refused. In "aGVsbG9=" the 9 is 61, binary 111101:
  // its last two bits belong to no byte and must be zero, as they are for 8 (60, 111100).
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},
      {"  aGVsbG8=\n", "hello"},
      {"\t\r\naGk=\u3000", "hi"},
      {"", ""},
      {"aGVsbG8", "error: invalid file"},
      {"aGVs bG8=", "error: invalid file"},
      {"aGVs\nbG8=", "error: invalid file"},
      {"aGVsbG9=", "error: invalid file"},
      {"aGVsbG8-", "error: invalid file"},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_input(c.in);
    EXPECT_EQ(r ? *r : "error: " + r.error().text(), c.want) << c.in;
  }
}

TEST(PdfBase64, SizeLimitIsOnTheTextAsReceived) {
  // Four characters give three bytes without padding, so this works only while the limit is a
  // multiple of four.
  std::string text(kMaxInputBase64Bytes, 'A');
  auto ok = decode_base64_input(text);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kMaxInputBase64Bytes / 4 * 3);
  // Releases the large decoded value before the second call.
  ok = Error("");
  // Trimming would remove this space and bring the text back to the limit, so the refusal shows
  // that the size is checked first.
  text.push_back(' ');
  auto big = decode_base64_input(text);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "the file is too large");
}

TEST(PdfOutput, ReadBackAsBase64) {
  test::TempDir t;
  // The two files differ by one byte: seven are refused, eight accepted. A missing file and a
  // folder give the same error as the short one.
  test::write_file(t / "seven", "%PDF-1.");
  test::write_file(t / "eight", "%PDF-1.7");
  EXPECT_EQ(read_pdf_as_base64(t / "seven").error().text(), "no PDF was produced");
  EXPECT_EQ(read_pdf_as_base64(t / "missing").error().text(), "no PDF was produced");
  EXPECT_EQ(read_pdf_as_base64(t.path()).error().text(), "no PDF was produced");
  auto r = read_pdf_as_base64(t / "eight");
  ASSERT_TRUE(r);
  // Eight bytes are two groups of three and a rest of two, hence 12 characters with one "=" at the
  // end.
  EXPECT_EQ(*r, "JVBERi0xLjc=");
  EXPECT_EQ(base64::encode(""), "");
  EXPECT_EQ(base64::encode("ab"), "YWI=");
}

}  // namespace
}  // namespace kiv::pdf_tools
