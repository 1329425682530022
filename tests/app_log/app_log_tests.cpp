/*
 * Exercises logging from two sides: direct calls to the file writer, the level filter and the
 * folder rules, and runs of a separate probe program whose exit code, output and log file are
 * examined afterwards. A process of its own is needed because some cases end in a crash and
 * because logging is set up once at program start. Probe runs work inside a temporary folder. Each
 * start begins a new log file, so a test that runs the probe several times has to read the file
 * before the next run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>
#include <regex>

#include "app_log/app_log.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using kiv::test::TempDir;
namespace fs = std::filesystem;

namespace {

// KIV_LOG_PROBE must hold the path of the probe program before these tests start, since a
// std::string cannot be built from the null that getenv gives for an unset variable.
std::string probe() { return std::getenv("KIV_LOG_PROBE"); }

// Runs the probe with HOME in `home` and no other folder variables.
test::ProcessResult run_probe(const TempDir& home, std::vector<std::string> args,
                              std::map<std::string, std::optional<std::string>> env = {}) {
  // The two folder variables set to nullopt would win over HOME and lead the log elsewhere.
  // NO_COLOR keeps standard output plain, and without KIV_LOG the default filter applies.
  std::map<std::string, std::optional<std::string>> e = {{"HOME", home.path().string()},
                                                         {"LOCALAPPDATA", std::nullopt},
                                                         {"XDG_STATE_HOME", std::nullopt},
                                                         {"NO_COLOR", "1"},
                                                         {"KIV_LOG", std::nullopt}};
  // Entries from the caller replace the defaults by name and leave the others alone, so passing
  // NO_COLOR as nullopt takes it away again.
  for (auto& [k, v] : env) e[k] = v;
  args.insert(args.begin(), probe());
  return test::run_process(args, e, home.path());
}

fs::path log_dir(const TempDir& home) { return home.path() / ".local" / "state" / "KivZuvu" / "logs"; }

// Level names are padded on the left to five characters, hence the space before INFO and WARN. The
// target may not contain a space, and since the dot does not match a line break, a match covers
// exactly one line.
const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [^ ]+: .*$)");

// Line breaks are dropped and a final one adds no empty entry: "a\n\nb\n" gives "a", "" and "b". A
// last piece without a line break is kept, because substr cuts the oversized length down to what
// is left.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    pos = nl == std::string::npos ? s.size() : nl + 1;
  }
  return out;
}

}  // namespace

// The second start moves the first log to the .old.log name before writing, so each file must hold
// the message of its own run and not that of the other.
TEST(Logging, TwoStartsRotateAndBeginWithTheStartLine) {
  TempDir home;
  ASSERT_EQ(run_probe(home, {"info:first run"}).exit_code, 0);
  ASSERT_EQ(run_probe(home, {"info:second run"}).exit_code, 0);
  auto current = test::read_file(log_dir(home) / "kiv-connect.log");
  auto old = test::read_file(log_dir(home) / "kiv-connect.old.log");
  EXPECT_NE(old.find("first run"), std::string::npos);
  EXPECT_EQ(old.find("second run"), std::string::npos);
  auto lines = lines_of(current);
  // The start line and one message, nothing else. This is an ASSERT because the checks below index
  // both entries.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
  // The version is spelled out in the expected text, so a version change has to be made here as
  // well.
  EXPECT_NE(lines[0].find(" INFO kiv_zuvu_agent::app_log: Kiv Connect 1.0.7 starting (linux x86_64)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" INFO kiv_zuvu_agent: second run"), std::string::npos);
}

// The writer compares the size so far plus the new line with the limit before writing, so a line
// is never split. Five chunks of 1,048,576 bytes make 5,242,880, which is the limit itself and
// still fits.
TEST(Logging, FileWriterEmptiesTheFileWhenTheNextLineWouldPassTheLimit) {
  TempDir dir;
  auto path = dir / "kiv-connect.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  log::LogFileWriter w(path, fd);
  std::string chunk(1024 * 1024, 'a');
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.write(chunk), chunk.size());
  // Exactly at the limit: nothing is lost yet.
  EXPECT_EQ(w.written(), log::kLogFileLimit);
  EXPECT_EQ(fs::file_size(path), log::kLogFileLimit);
  // One more byte would pass it: the file begins again with this line.
  EXPECT_EQ(w.write("next line\n"), 10u);
  EXPECT_EQ(test::read_file(path), "next line\n");
  // The count restarts with the file. If it kept the old total, each following line would empty
  // the file again.
  EXPECT_EQ(w.written(), 10u);
  // A single line longer than the limit is written alone.
  std::string huge(log::kLogFileLimit + 5, 'b');
  w.write(huge);
  EXPECT_EQ(fs::file_size(path), huge.size());
  // The file is now five bytes past the limit, so even a single byte makes it start over.
  w.write("z");
  EXPECT_EQ(test::read_file(path), "z");
}

// A descriptor of -1 stands for a log file that could not be opened. The full length is returned
// so that the caller sees a completed write, while written() stays at 0 because nothing reached a
// file.
TEST(Logging, FileWriterWithoutFileDropsLinesButReportsThemWritten) {
  TempDir dir;
  log::LogFileWriter w(dir / "missing" / "kiv-connect.log", -1);
  EXPECT_EQ(w.write("line\n"), 5u);
  EXPECT_EQ(w.written(), 0u);
}

TEST(Logging, LongRunKeepsTheFileBelowTheLimit) {
  TempDir home;
  // 6,000 lines of about 1 KiB: more than 5 MiB in all.
  ASSERT_EQ(run_probe(home, {"bulk:6000:1000"}).exit_code, 0);
  // The payload alone is 6,000 x 1,000 = 6,000,000 bytes against a limit of 5,242,880, so the file
  // must have been emptied during the run.
  auto size = fs::file_size(log_dir(home) / "kiv-connect.log");
  EXPECT_LE(size, log::kLogFileLimit);
  auto content = test::read_file(log_dir(home) / "kiv-connect.log");
  // The file restarted: the start line is gone and the first line is a whole line.
  EXPECT_EQ(content.find("starting"), std::string::npos);
  // A match on the first line shows that the restart fell between two lines and not inside one.
  EXPECT_TRUE(std::regex_match(lines_of(content).front(), kLine));
}

// The order is LOCALAPPDATA, XDG_STATE_HOME, HOME, then the current folder. A variable that is set
// but empty still wins its place and gives a relative path; only an unset one passes the choice
// on. HOME is the one that adds .local/state.
TEST(Logging, FolderRules) {
  struct Case {
    std::optional<std::string> local_app_data, xdg_state_home, home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/la", "/xdg", "/h", "/la/KivZuvu/logs"},
      {"", "/xdg", "/h", "KivZuvu/logs"},  // present but empty: relative to the current folder
      {std::nullopt, "/xdg", "/h", "/xdg/KivZuvu/logs"},
      {std::nullopt, "", "/h", "KivZuvu/logs"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/state/KivZuvu/logs"},
      {std::nullopt, std::nullopt, std::nullopt, "./KivZuvu/logs"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // nullopt removes the variable and an empty string sets it to empty, the difference the table
    // is about. All three are handled in each case, so the machine's own environment has no
    // influence.
    auto put = [&](const char* n, const std::optional<std::string>& v) { v ? env.set(n, *v) : env.unset(n); };
    put("LOCALAPPDATA", c.local_app_data);
    put("XDG_STATE_HOME", c.xdg_state_home);
    put("HOME", c.home);
    // Paths compare element by element, so "./KivZuvu/logs" and "KivZuvu/logs" are not equal and
    // the leading dot in the last row counts.
    EXPECT_EQ(log::log_directory(), c.expected);
    EXPECT_EQ(log::log_file_path(), c.expected / "kiv-connect.log");
  }
}

// The same rule as the last row of the folder table, this time through a real start: the child's
// working folder is the temporary one, so the log must appear below it.
TEST(Logging, NoHomeWritesUnderTheCurrentFolder) {
  TempDir cwd;
  auto r = test::run_process({probe(), "info:here"},
                             {{"HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}},
                             cwd.path());
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(test::read_file(cwd / "KivZuvu/logs/kiv-connect.log").find("here"), std::string::npos);
}

// The program's own targets pass from info upwards, the libraries' from warn upwards. Several
// targets appear on both sides of their threshold, so a filter that is too open fails as well as
// one that is too strict.
TEST(Logging, DefaultFilterHoldsTheStackAndShellAtWarn) {
  auto f = log::LevelFilter::default_filter();
  struct Case {
    const char* target;
    log::Level level;
    bool on;
  };
  const Case cases[] = {
      {"kiv_zuvu_agent", log::Level::info, true},
      {"kiv_zuvu_agent::backend", log::Level::info, true},
      {"kiv_zuvu_agent", log::Level::debug, false},
      {"webrtc", log::Level::info, false},
      {"webrtc_ice", log::Level::info, false},
      {"webrtc_ice", log::Level::warn, true},
      {"webrtc_sctp", log::Level::info, false},
      {"webrtc_dtls", log::Level::info, false},
      {"webrtc_srtp", log::Level::info, false},
      {"webrtc_mdns", log::Level::info, false},
      {"turn", log::Level::info, false},
      {"gstreamer::webrtcbin", log::Level::info, false},
      {"gstreamer::webrtcbin", log::Level::warn, true},
      {"gtk::Gtk", log::Level::info, false},
      {"webkit::WebKit", log::Level::warn, true},
      {"glib", log::Level::info, false},
      {"glib", log::Level::error, true},
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.target, c.level), c.on) << c.target;
}

// A bare level applies to targets that no directive names, and name=level also covers the targets
// below that name. The more specific name wins: backend is held at error although both its parent
// at debug and the bare warn would let a warning through.
TEST(Logging, FilterTextDirectives) {
  auto f = log::LevelFilter::parse("warn,kiv_zuvu_agent=debug,kiv_zuvu_agent::backend=error");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("kiv_zuvu_agent::capture", log::Level::debug));
  EXPECT_FALSE(f->enabled("kiv_zuvu_agent::backend", log::Level::warn));
  EXPECT_TRUE(f->enabled("other", log::Level::warn));
  EXPECT_FALSE(f->enabled("other", log::Level::info));
  // One bad directive spoils the whole text, as "info,x=verbose" shows, and text without any
  // directive is refused too.
  for (const char* bad : {"", "loud", "a=", "=info", "a=b=c", "info,x=verbose", " , "})
    EXPECT_FALSE(log::LevelFilter::parse(bad)) << bad;
}

// The levels action writes to the program's and to library targets, just above and below the
// default thresholds. A bare debug opens them all, so even the info line of webrtc_ice appears.
TEST(Logging, EnvironmentFilterAndItsInvalidForm) {
  TempDir home;
  ASSERT_EQ(run_probe(home, {"levels"}, {{"KIV_LOG", "debug"}}).exit_code, 0);
  auto verbose = test::read_file(log_dir(home) / "kiv-connect.log");
  EXPECT_NE(verbose.find("agent debug"), std::string::npos);
  EXPECT_NE(verbose.find("ice info"), std::string::npos);
  // Invalid text: the default filter.
  ASSERT_EQ(run_probe(home, {"levels"}, {{"KIV_LOG", "not a filter!"}}).exit_code, 0);
  // The second start opened a new file, so a debug line found here could not be left over from the
  // first run.
  auto def = test::read_file(log_dir(home) / "kiv-connect.log");
  EXPECT_NE(def.find("agent info"), std::string::npos);
  EXPECT_NE(def.find("backend info"), std::string::npos);
  EXPECT_EQ(def.find("agent debug"), std::string::npos);
  EXPECT_EQ(def.find("ice info"), std::string::npos);
  EXPECT_NE(def.find(" WARN webrtc_ice: ice warn"), std::string::npos);
  EXPECT_EQ(def.find("gtk info"), std::string::npos);
  EXPECT_NE(def.find("gtk warn"), std::string::npos);
}

// An empty NO_COLOR counts the same as an absent one; a value such as 1 turns colours off. The
// helper sets it to 1 by default, so the first two runs have to override it.
TEST(Logging, ColoursOnStandardOutputOnlyAndOnlyWithoutNoColor) {
  TempDir home;
  auto empty = run_probe(home, {"info:c"}, {{"NO_COLOR", ""}});
  EXPECT_NE(empty.out.find("\x1b["), std::string::npos);
  // Read after a run that did colour its standard output, so the missing escape shows that the
  // file gets its own plain form.
  EXPECT_EQ(test::read_file(log_dir(home) / "kiv-connect.log").find("\x1b"), std::string::npos);
  auto absent = run_probe(home, {"info:c"}, {{"NO_COLOR", std::nullopt}});
  EXPECT_NE(absent.out.find("\x1b["), std::string::npos);
  auto set = run_probe(home, {"info:c"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(set.out.find("\x1b"), std::string::npos);
  EXPECT_NE(set.out.find("kiv_zuvu_agent: c"), std::string::npos);
  // Standard error stays quiet in a normal run.
  EXPECT_EQ(set.err, "");
}

TEST(Logging, FaultsAreLoggedWithTheirThreadNames) {
  TempDir home;
  auto path = (log_dir(home) / "kiv-connect.log").string();
  {
    auto r = run_probe(home, {"panic-named", "panic-task"});
    // Both faults end just their own thread or task, so the probe goes on, writes its "after"
    // lines and exits normally.
    EXPECT_EQ(r.exit_code, 0);
    auto log = test::read_file(path);
    // The log path becomes part of the pattern, so its special characters are escaped first: in
    // the replacement, $& stands for the matched character and gets a backslash in front, turning
    // kiv-connect.log into kiv-connect\.log.
    std::regex named(
        "ERROR kiv_zuvu_agent::app_log: PANIC in thread 'kiv-probe-thread': panicked at "
        "[^\\n]*log_probe\\.cpp:\\d+:\\d+:\\n"
        "probe fault \\(log: " +
        std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\\)");
    EXPECT_TRUE(std::regex_search(log, named)) << log;
    EXPECT_NE(log.find("after named panic"), std::string::npos);
    // No file and line are demanded here, unlike for the raised panic above, since a plain
    // exception does not carry the place it was thrown from.
    EXPECT_TRUE(
        std::regex_search(log, std::regex("PANIC in thread 'kiv-worker-\\d+': panicked at [^\\n]*:\\ntask fault")))
        << log;
    EXPECT_NE(log.find("after task panic"), std::string::npos);
    // The standard report follows on standard error.
    EXPECT_NE(r.err.find("thread 'kiv-probe-thread' panicked at "), std::string::npos) << r.err;
  }
  {
    auto r = run_probe(home, {"panic-unnamed"});
    // Death by a signal is reported as 128 plus the signal number. An exception that leaves a raw
    // std::thread calls std::terminate, which ends in abort.
    EXPECT_EQ(r.exit_code, 128 + SIGABRT);
    auto log = test::read_file(path);
    EXPECT_NE(log.find("PANIC in thread 'unnamed': panicked at "), std::string::npos) << log;
    EXPECT_NE(log.find("unnamed fault (log: " + path + ")"), std::string::npos) << log;
    // This is the standard library's own message. It must still follow after the fault has been
    // logged.
    EXPECT_NE(r.err.find("terminate called after throwing"), std::string::npos) << r.err;
  }
  {
    // The signal is logged but not swallowed: the process must still end by SIGSEGV, so that
    // whoever started it sees the crash.
    auto r = run_probe(home, {"segv"});
    EXPECT_EQ(r.exit_code, 128 + SIGSEGV);
    EXPECT_NE(test::read_file(path).find("PANIC in thread 'main': panicked at "), std::string::npos);
  }
}
