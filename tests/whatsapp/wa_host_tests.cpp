// The messaging bridge with a real Node.js host process speaking the line protocol (tests/whatsapp/
// test-host.mjs): starting with the key file and the first line, the output sorting, the supervisor's
// restarts, the stop at application exit and the checks of the UI's lines.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/strict_json.hpp"
#include "support/test_log.hpp"
#include "support/test_support.hpp"
#include "whatsapp/test_host_install.hpp"
#include "whatsapp/wa_host.hpp"
#include "whatsapp/wa_protocol.hpp"

// Each test drives the bridge against a real child process through one fixture, which holds a
// temporary folder, an application that records what leaves the bridge, and the host object. A
// test starts the host, steers it with lines written to its input, then waits for recorded
// messages or log text, since output and restarts arrive while the test goes on. The recorder
// guards its lists with its own mutex; child, input descriptor and generation are read under the
// host's mutex. The first "init" message has to be awaited before a test relies on the host being
// up. The fixture's destructor runs the exit stop, so that call has to work on a host that was
// never started or is already stopped.
extern char** environ;

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using namespace kiv::whatsapp;

// The application as the bridge sees it, recording what goes out of it.
class RecordingApp final : public WaApp {
 public:
  // Read without the lock, so set these and the two flags below before a host starts and leave
  // them alone while it runs.
  fs::path data, resources;
  // Clearing one of these makes the matching folder lookup fail; its error text then has to come
  // back as the tail of the start's own error.
  bool has_data_dir = true;
  bool has_resource_dir = true;

  Result<fs::path> app_data_dir() const override {
    if (!has_data_dir) return Error("unknown home directory");
    return data;
  }
  Result<fs::path> resource_dir() const override {
    if (!has_resource_dir) return Error("cannot find the running program");
    return resources;
  }
  std::string version() const override { return "1.0.7"; }
  void emit_wa_msg(std::string text) override {
    // The notification pairs with the waits below: without it a waiting test would sleep on until
    // its timeout before looking again.
    std::lock_guard lk(m_);
    msgs_.push_back(std::move(text));
    cv_.notify_all();
  }
  void report_isp_link(std::optional<std::string> account) override {
    std::lock_guard lk(m_);
    reports_.push_back(std::move(account));
    cv_.notify_all();
  }

  std::vector<std::string> msgs() const {
    std::lock_guard lk(m_);
    return msgs_;
  }
  std::vector<std::optional<std::string>> reports() const {
    std::lock_guard lk(m_);
    return reports_;
  }
  // Waits until some message satisfies `pred`; returns it.
  template <class P>
  std::optional<std::string> wait_msg(P pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(m_);
    std::optional<std::string> found;
    // The predicate also runs before the first sleep, so a message recorded before the call
    // counts. The match is copied out because the list may grow and move its strings once the lock
    // is released. On timeout the result stays empty.
    cv_.wait_for(lk, timeout, [&] {
      for (const auto& m : msgs_)
        if (pred(m)) return (found = m).has_value();
      return false;
    });
    return found;
  }
  // Counts from zero over everything recorded since the fixture was made: ("init", 1) is the first
  // message of the second host, however many other messages came between. Text that is not a JSON
  // object is passed over without an exception.
  std::optional<json::Json> wait_push_with(const std::string& key, std::size_t nth = 0) {
    std::unique_lock lk(m_);
    std::optional<json::Json> found;
    cv_.wait_for(lk, 10s, [&] {
      // Reset on each wake-up because the whole list is scanned again from the start.
      std::size_t seen = 0;
      for (const auto& t : msgs_) {
        auto j = json::Json::parse(t, nullptr, false);
        // The increment is reached only for an object that has the key, so other messages do not
        // use up a place in the count.
        if (j.is_object() && j.contains(key) && seen++ == nth) return (found = std::move(j)).has_value();
      }
      return false;
    });
    return found;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> msgs_;
  std::vector<std::optional<std::string>> reports_;
};

// The bridge's limits shortened for tests.
WaTimings test_timings() {
  // Tests measure against these values: the stubborn-host test expects a stop of at least 1500 ms,
  // which is exit_wait, so the two have to change together.
  WaTimings t;
  t.supervise_period = 50ms;
  t.restart_unit = 20ms;
  t.exit_wait = 1500ms;
  t.exit_poll = 20ms;
  return t;
}

// The folder is declared first and so destroyed last: the destructor's body has stopped the host,
// and both shared pointers are released, before the folder goes.
struct Bridge {
  TempDir dir;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  WaHostPtr host;

  // The data folder is only named here, not created, so a start has to make it. With `install`
  // false just an empty wa-host folder exists, and the test puts in the pieces it wants.
  explicit Bridge(bool install = true, const WaTimings& timings = test_timings())
      : host(std::make_shared<WaHost>(timings)) {
    app->data = dir / "data";
    app->resources = dir / "res";
    fs::create_directories(app->resources / "wa-host");
    if (install) install_test_host(app->resources);
  }
  ~Bridge() { stop_wa_host_on_exit(*host); }
  fs::path script() const { return app->resources / "wa-host/host.mjs"; }
  fs::path key_file() const { return app->data / "whatsapp/key.bin"; }
  // A failed ASSERT returns from this helper only, not from the calling test, which then carries
  // on with the failure recorded.
  void start() { ASSERT_TRUE(start_wa_host(host, app)) << "host did not start"; }
  // Gives -1 when there is no child, a value process_alive reports as not alive.
  pid_t pid() {
    std::lock_guard lk(host->mutex);
    return host->child ? host->child->pid : -1;
  }
  // Tells whether the bridge holds the host's input, not whether the process lives: a host that
  // has ended but has not been noticed still counts as running.
  bool running() {
    std::lock_guard lk(host->mutex);
    return static_cast<bool>(host->stdin_fd);
  }
  // Goes up by one with each host that really starts: 0 before the first and after a failed start,
  // 2 after one restart. An unchanged value is how the tests show that no restart took place.
  std::uint64_t generation() {
    std::lock_guard lk(host->mutex);
    return host->generation;
  }
  // Makes the host write raw bytes on its standard output.
  void host_writes(const std::string& bytes) {
    // Base64 lets line ends and bytes that are not UTF-8 travel inside one JSON line, and its
    // alphabet needs no escaping there. The encoder's buffer belongs to the caller, hence the
    // g_free.
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string line = std::string("{\"method\":\"test.stdout\",\"base64\":\"") + b64 + "\"}";
    g_free(b64);
    ASSERT_TRUE(send_wa_host_line(*host, line));
  }
  // A marker push after earlier output: once it arrives, everything before it has been handled.
  void sync(const std::string& tag) {
    // The host sends the line back in a push. Give each call in a test its own tag, because the
    // wait also matches older messages and a repeated tag would return at once. The order holds
    // for standard output only; error output travels separately.
    ASSERT_TRUE(send_wa_host_line(*host, "sync-" + tag));
    ASSERT_TRUE(app->wait_msg([&](const std::string& m) { return m.find("sync-" + tag) != std::string::npos; }));
  }
};

std::string b64(const std::string& raw) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
  std::string s(e);
  g_free(e);
  return s;
}

// The pid check matters because kill takes 0 and -1 as groups of processes. An ended child that
// nobody has waited for still counts as alive here, so a false result shows that it was collected
// too.
bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(WaHost, FirstLineCarriesTheKeyFolderAndVersion) {
  Bridge b;
  // A descriptor of the program's own that is not marked close-on-exec.
  const fs::path marker = b.dir / "inherited-marker";
  write_file(marker, "x");
  // Opened without O_CLOEXEC before the start and closed after it, so an ordinary spawn would hand
  // it to the host.
  int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  b.start();
  ::close(leaked);
  auto init = b.app->wait_push_with("init");
  ASSERT_TRUE(init);
  const std::string line = (*init)["init"];
  const std::string key = read_file(b.key_file());
  ASSERT_EQ(key.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(b.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole text is compared, so the order of the keys and the absence of spaces are fixed as
  // well. The folder goes through the JSON writer because a path may hold characters that need
  // escaping.
  EXPECT_EQ(line, "{\"dataDir\":" + json::dump(json::Json((b.app->data / "whatsapp").string())) + ",\"key\":\"" +
                      b64(key) + "\",\"packaged\":true,\"type\":\"init\",\"version\":\"1.0.7\"}");
  // One argument, the script, in the script's folder.
  EXPECT_EQ((*init)["argv"], json::Json::array({b.script().string()}));
  // The working directory comes back with symbolic links resolved, and the temporary folder may be
  // reached through one, so the expected path is resolved too.
  EXPECT_EQ(fs::path(std::string((*init)["cwd"])), fs::canonical(b.script().parent_path()));
  EXPECT_EQ((*init)["pid"], b.pid());
  EXPECT_EQ(b.generation(), 1u);
  for (const auto& fd : (*init)["fds"]) EXPECT_NE(fd, marker.string()) << "the host inherited the program's files";
}

TEST(WaHost, InitLineMakesTheFolderValidUtf8) {
  std::string key(32, '\x01');
  // The lone byte E9 is not valid UTF-8, though a Linux path may contain it. It has to become
  // U+FFFD, the bytes EF BF BD, so that the line remains valid JSON text.
  auto line = wa_host_init_line(fs::path("/tmp/caf\xE9/whatsapp"), key, "1.0.7");
  EXPECT_EQ(line, "{\"dataDir\":\"/tmp/caf\xEF\xBF\xBD/whatsapp\",\"key\":\"" + b64(key) +
                      "\",\"packaged\":true,\"type\":\"init\",\"version\":\"1.0.7\"}\n");
  // 32 bytes are ten groups of three and two left over: eleven groups of four characters, the last
  // ending in one "=".
  EXPECT_EQ(b64(key).size(), 44u);
}

TEST(WaHost, KeyFileIsKeptOnlyWhenItHoldsExactly32Bytes) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool kept;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},          {"31 bytes", std::string(31, 'a'), false},
      {"33 bytes", std::string(33, 'b'), false}, {"empty", std::string(), false},
      {"32 bytes", std::string(32, 'c'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b;
    fs::create_directories(b.key_file().parent_path());
    if (c.before) write_file(b.key_file(), *c.before);
    auto mtime_before = c.before ? fs::last_write_time(b.key_file()) : fs::file_time_type{};
    // Puts time between the old file and the start, so that rewriting a good key would show as a
    // changed modification time.
    std::this_thread::sleep_for(10ms);
    b.start();
    auto init = b.app->wait_push_with("init");
    ASSERT_TRUE(init);
    const std::string key = read_file(b.key_file());
    ASSERT_EQ(key.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(b.key_file().c_str(), &st), 0);
    // This also holds for the kept key: its mode has to be tightened without touching the content
    // or the modification time checked below.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the key is the user's alone, whatever the old file allowed";
    if (c.kept) {
      EXPECT_EQ(key, *c.before);
      EXPECT_EQ(fs::last_write_time(b.key_file()), mtime_before) << "a good key is never rewritten";
    } else if (c.before) {
      // For the 33-byte file this compares with its first 32 bytes, so a key made by cutting the
      // old one short would be caught. A shorter file that was merely reused already fails the
      // size check above.
      EXPECT_NE(key, c.before->substr(0, std::min<std::size_t>(32, c.before->size())));
    }
    // The key the host was given has to be the one on disk, or the next start would hand over a
    // different one.
    EXPECT_NE(std::string((*init)["init"]).find(b64(key)), std::string::npos);
  }
}

// What stands at "key.bin" before a start, made in the key's folder; `outside` is a file elsewhere.
TEST(WaHost, KeyFileIsNeverFollowedNorSharedWithAnotherName) {
  // Two outcomes are expected: a symbolic link is refused even when it leads to a good key, while
  // a shared name or a FIFO is replaced by a fresh file of the bridge's own.
  struct Case {
    const char* name;
    std::string outside;  // the other file's content before the start
    enum { symlink, dangling_symlink, hard_link, fifo } kind;
  };
  const Case cases[] = {
      {"link to a short file", std::string(31, 'o'), Case::symlink},
      {"link to a good key", std::string(32, 'k'), Case::symlink},
      {"link to nothing", "", Case::dangling_symlink},
      {"second name of a short file", std::string(31, 'h'), Case::hard_link},
      {"FIFO", "", Case::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b;
    const fs::path folder = b.key_file().parent_path(), outside = b.dir / "outside";
    fs::create_directories(folder);
    if (c.kind != Case::dangling_symlink) write_file(outside, c.outside);
    ::chmod(outside.c_str(), 0644);
    int earlier = -1;
    switch (c.kind) {
      case Case::symlink:
      case Case::dangling_symlink:
        fs::create_symlink(outside, b.key_file());
        break;
      case Case::hard_link:
        fs::create_hard_link(outside, b.key_file());
        // This descriptor stays with the old file. If the key were written into that file in
        // place, the read at the end would return 32 bytes; a new file under the same name leaves
        // it at 31.
        earlier = ::open(b.key_file().c_str(), O_RDONLY | O_CLOEXEC);  // someone who opened it before
        break;
      case Case::fifo:
        // Opening a FIFO for reading in the plain way waits for a writer, and none comes here, so
        // a start that did that would hang.
        ASSERT_EQ(::mkfifo(b.key_file().c_str(), 0644), 0);
        break;
    }
    // Called directly rather than through the fixture's start, which would count the expected
    // refusals as failures.
    auto r = start_wa_host(b.host, b.app);
    if (c.kind == Case::symlink || c.kind == Case::dangling_symlink) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "cannot write key: " + b.key_file().string() + " is a symbolic link");
      EXPECT_TRUE(fs::is_symlink(b.key_file()));
      EXPECT_FALSE(b.running());
    } else {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(b.app->wait_push_with("init"));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(b.key_file())));
      EXPECT_EQ(read_file(b.key_file()).size(), 32u);
      struct stat st {};
      ASSERT_EQ(::stat(b.key_file().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // One link means the new key shares its file with no other name, so the outside file cannot
      // be used to read or change it.
      EXPECT_EQ(st.st_nlink, 1u);
    }
    if (c.kind == Case::dangling_symlink) {
      // Writing through the dangling link would have created its target. The status is taken
      // without following links, so it speaks of that very name.
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    } else {
      EXPECT_EQ(read_file(outside), c.outside) << "the other file is left as it was";
      struct stat st {};
      ASSERT_EQ(::stat(outside.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    if (earlier >= 0) {
      char buf[64];
      EXPECT_EQ(::read(earlier, buf, sizeof buf), 31) << "an earlier reader sees the old content only";
      ::close(earlier);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Holds for the refused starts as well, where the link is the only entry.
    EXPECT_EQ(names, std::vector<std::string>{"key.bin"}) << "no temporary file is left";
  }
}

TEST(WaHost, StartFailuresNameWhatIsMissing) {
  {
    // The component is reported even when the runtime is missing too.
    Bridge b(false);
    // Both pieces are missing here, so the text shows that the script is looked for before the
    // runtime.
    auto r = start_wa_host(b.host, b.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "The WhatsApp component is missing from this installation.");
  }
  {
    // A Node.js on the search path does not count.
    Bridge b(false);
    fs::copy_file(test_host_script(), b.script());
    auto r = start_wa_host(b.host, b.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "The WhatsApp runtime is missing from this installation.");
  }
  {
    Bridge b;
    b.app->has_data_dir = false;
    auto r = start_wa_host(b.host, b.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no app data directory: unknown home directory");
  }
  {
    Bridge b;
    b.app->has_resource_dir = false;
    auto r = start_wa_host(b.host, b.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no resource directory: cannot find the running program");
  }
  {
    Bridge b;
    // With a plain file in the place of a parent folder, creating the folder below it fails with
    // "Not a directory".
    write_file(b.app->data, "a file where the data folder belongs");
    auto r = start_wa_host(b.host, b.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cannot create " + (b.app->data / "whatsapp").string() + ": Not a directory");
    // wa_send replies the start's error and writes nothing.
    auto s = wa_send(b.host, b.app, "hello");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), r.error().text());
  }
  {
    Bridge b;
    fs::create_directories(b.key_file());  // a folder where the key belongs: neither readable nor writable
    auto r = start_wa_host(b.host, b.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cannot write key: Is a directory");
  }
  {
    Bridge b(false);
    fs::copy_file(test_host_script(), b.script());
    // The file is there but has no execute permission, so the missing-runtime check passes and it
    // is the launch itself that fails.
    write_file(b.app->resources / "wa-host/node", "not a program");
    auto r = start_wa_host(b.host, b.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Could not start WhatsApp (" + (b.app->resources / "wa-host/node").string() + "): Permission denied");
    // A failed launch may not leave half a host behind: no child, and no generation used up. The
    // lock is declared after the fixture and so is released before the fixture's stop runs.
    std::lock_guard lk(b.host->mutex);
    EXPECT_EQ(b.host->generation, 0u);
    EXPECT_FALSE(b.host->child);
  }
}

TEST(WaHost, StartAndSendWhileRunningOrStopping) {
  Bridge b;
  // Without a host nothing can be written.
  auto none = send_wa_host_line(*b.host, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "WhatsApp is not running");

  // wa_send starts a host first; the line arrives after the first line.
  ASSERT_TRUE(wa_send(b.host, b.app, "{\"method\":\"hello\"}"));
  auto got = b.app->wait_push_with("got");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["got"], "{\"method\":\"hello\"}");
  auto msgs = b.app->msgs();
  // Exactly two messages, the first line's and then this one's, show that the host read its key
  // before the line that caused the start.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[0].find("\"init\""), std::string::npos);

  // A start while one runs does nothing.
  const pid_t first = b.pid();
  // Success with the value false means that a host was already there; an error is kept for a start
  // that failed.
  auto again = wa_start(b.host, b.app);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(b.pid(), first);
  EXPECT_EQ(b.generation(), 1u);

  // After the application exit began no host starts.
  stop_wa_host_on_exit(*b.host);
  EXPECT_FALSE(process_alive(first));
  // A start after the exit stop is not an error. It succeeds without doing anything, so a late
  // call from the UI or the supervisor cannot bring a host back.
  ASSERT_TRUE(start_wa_host(b.host, b.app));
  EXPECT_FALSE(b.running());
  EXPECT_EQ(b.generation(), 1u);
}

TEST(WaHost, WaStartRepliesWhetherItStartedTheHost) {
  Bridge b;
  auto first = wa_start(b.host, b.app);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = wa_start(b.host, b.app);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST(WaHost, OutputIsSortedIntoPushesQueriesAndLog) {
  auto& logfile = agent_log_file();
  (void)logfile;
  auto mark = log_mark();
  Bridge b;
  b.start();
  ASSERT_TRUE(b.app->wait_push_with("init"));
  b.host_writes(std::string("\x1EWAP \n"                    // exactly the prefix: an empty payload
                            "\x1EWAP\n"                     // four bytes only: logged
                            "\x1EWAP {\"a\":1}\r\n"         // the payload is the object's text
                            "WAP plain\n"                   // no record separator: logged
                            "\x1EWAQ {\"type\":\"isp\"}\n"  // no account
                            "\x1EWAQ {\"type\":\"isp\",\"account\":null}\n"
                            "\x1EWAQ {\"type\":\"isp\",\"account\":42}\n"
                            "\x1EWAQ {\"type\":\"isp\",\"account\":\"+4915550001\"}\n"
                            "\x1EWAQ not json\n") +  // dropped silently
                "\x1EWAQ {\"type\":\"isp\",\"account\":\"+49deep\",\"x\":" +
                std::string(200, '[') + std::string(200, ']') +
                "}\n"  // nests deeper than any JSON the program reads: refused while it is read
                "\x1EWAQ {\"type\":\"other\"}\n"
                "\x1EWAQ [1]\n"
                "WAQ {\"type\":\"isp\"}\n");  // logged
  b.sync("1");
  auto msgs = b.app->msgs();
  // Index 0 is the first host message. The two payloads follow and then the marker, so none of the
  // other lines became a push.
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[1], "");
  EXPECT_EQ(msgs[2], "{\"a\":1}");
  EXPECT_NE(msgs[3].find("sync-1"), std::string::npos);
  auto reports = b.app->reports();
  // A missing, null or numeric account is still a report, one without an account. Text that is not
  // JSON, the deeply nested object, the other type and the array give no report at all, which
  // leaves four.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0], std::nullopt);
  EXPECT_EQ(reports[1], std::nullopt);
  EXPECT_EQ(reports[2], std::nullopt);
  EXPECT_EQ(reports[3], std::optional<std::string>("+4915550001"));
  std::string log;
  // The line waited for is the last of the batch to be logged, so once it is there the earlier
  // ones can be checked without waiting.
  ASSERT_TRUE(wait_until([&] {
    log = log_since(mark);
    return log.find("WAQ {\"type\":\"isp\"}") != std::string::npos;
  }));
  EXPECT_NE(log.find("INFO whatsapp: \x1EWAP\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO whatsapp: WAP plain\n"), std::string::npos);
  EXPECT_NE(log.find("INFO whatsapp: WAQ {\"type\":\"isp\"}\n"), std::string::npos);
  EXPECT_EQ(log.find("not json"), std::string::npos);
  EXPECT_EQ(log.find("other"), std::string::npos);
}

TEST(WaHost, OutputNotValidUtf8EndsTheHostWhichIsRestarted) {
  Bridge b;
  b.start();
  ASSERT_TRUE(b.app->wait_push_with("init"));
  const pid_t first = b.pid();
  auto mark = log_mark();
  // FF cannot occur in UTF-8. All three lines go out in one write, so "after" may already be in
  // the bridge's hands when the bad line is met, and it still has to be dropped.
  b.host_writes("\x1EWAP before\n\xFF\xFE\n\x1EWAP after\n");
  ASSERT_TRUE(b.app->wait_msg([](const std::string& m) { return m == "before"; }));
  EXPECT_TRUE(b.app->wait_msg([](const std::string& m) { return m == "{\"event\":\"exit\"}"; }))
      << "the end is reported";
  auto second = b.app->wait_push_with("init", 1);
  ASSERT_TRUE(second) << "and a new host started";
  EXPECT_NE((*second)["pid"], first);
  EXPECT_FALSE(process_alive(first));
  // The new host is heard again.
  b.sync("after-restart");
  // Checked only after the new host has answered, which gives a late "after" time to show up.
  for (const auto& m : b.app->msgs()) EXPECT_NE(m, "after");
  const std::string log = log_since(mark);
  EXPECT_NE(log.find("WARN kiv_zuvu_agent::whatsapp: WhatsApp host wrote a line that is not valid UTF-8; ending it "
                     "pid=" +
                     std::to_string(first) + "\n"),
            std::string::npos)
      << log;
  // Signal 9 shows that the bridge killed the host; it did not leave by itself.
  EXPECT_NE(log.find("WhatsApp host exited; restarting status=signal: 9"), std::string::npos) << log;
}

TEST(WaHost, LineReaderTellsWhyItEnded) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    LinesEnd end;
  };
  // C0 80 is an overlong form of the zero byte and ED A0 80 encodes a surrogate; strict UTF-8
  // allows neither. The first case shows that a carriage return before the line end is removed and
  // that a last piece without a line end is still delivered.
  const Case cases[] = {
      {"end of stream", "a\r\nb\nlast", {"a", "b", "last"}, LinesEnd::stream_end},
      {"bad line", "a\n\xC0\x80\nb\n", {"a"}, LinesEnd::invalid_utf8},
      {"bad last line", "a\n\xED\xA0\x80", {"a"}, LinesEnd::invalid_utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The few bytes fit into the pipe, so the write finishes with nobody reading yet. The write
    // end is closed next, or the reader would wait for more and not see the end.
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    std::vector<std::string> got;
    EXPECT_EQ(for_each_line(Fd(fds[0]), [&](std::string_view l) { got.emplace_back(l); }), c.end);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(WaHost, ErrorOutputIsRelayedLineByLine) {
  auto mark = log_mark();
  Bridge b;
  b.start();
  // The line ends are JSON escapes here, so the command is still a single line; the host turns
  // them into real ones when it writes the text.
  ASSERT_TRUE(send_wa_host_line(*b.host, "{\"method\":\"test.stderr\",\"text\":\"first\\r\\nsecond\\nthird\"}"));
  std::string log;
  EXPECT_TRUE(wait_until([&] {
    log = log_since(mark);
    return log.find("WARN whatsapp: second\n") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("WARN whatsapp: first\n"), std::string::npos);
  // The last piece has no line end yet; it is logged once the stream ends.
  stop_wa_host_on_exit(*b.host);
  EXPECT_TRUE(wait_until([&] { return log_since(mark).find("WARN whatsapp: third\n") != std::string::npos; }));
}

TEST(WaHost, SupervisorRestartsAHostThatEnded) {
  auto mark = log_mark();
  Bridge b;
  b.start();
  ASSERT_TRUE(b.app->wait_push_with("init"));
  const pid_t first = b.pid();
  // The exit code 3 comes back in the log below as "exit status: 3", next to the first delay of 2
  // units.
  ASSERT_TRUE(send_wa_host_line(*b.host, "{\"method\":\"test.exit\",\"code\":3}"));
  ASSERT_TRUE(b.app->wait_msg([](const std::string& m) { return m == "{\"event\":\"exit\"}"; }));
  auto second = b.app->wait_push_with("init", 1);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["pid"], first);
  EXPECT_EQ(b.generation(), 2u);
  {
    std::lock_guard lk(b.host->mutex);
    EXPECT_EQ(b.host->restart_count, 1u);
  }
  EXPECT_TRUE(wait_until([&] {
    return log_since(mark).find(
               "WARN kiv_zuvu_agent::whatsapp: WhatsApp host exited; restarting status=exit status: 3 "
               "delay=2") != std::string::npos;
  })) << log_since(mark);

  // A restart that cannot start is reported once and not tried again.
  fs::remove(b.script());
  ASSERT_TRUE(send_wa_host_line(*b.host, "{\"method\":\"test.exit\",\"code\":0}"));
  EXPECT_TRUE(wait_until([&] {
    return log_since(mark).find(
               "WhatsApp host restart failed: The WhatsApp component is missing from this "
               "installation.") != std::string::npos;
  }));
  EXPECT_FALSE(b.running());
  {
    std::lock_guard lk(b.host->mutex);
    // The count goes up for the second quick end before the start is tried, so it reads 2 although
    // no second restart succeeded.
    EXPECT_EQ(b.host->restart_count, 2u);
    EXPECT_FALSE(b.host->child);
  }
}

TEST(WaHost, SupervisorThatNoticesTheEndAtExitDoesNotRestart) {
  auto mark = log_mark();
  WaTimings t = test_timings();
  // With these two values the supervisor looks every 5 ms while the exit stop looks again only
  // after 300 ms, so it is the supervisor that finds the ended host first and has to see that the
  // application is stopping.
  t.supervise_period = 5ms;
  t.exit_poll = 300ms;
  Bridge b(true, t);
  b.start();
  ASSERT_TRUE(b.app->wait_push_with("init"));
  stop_wa_host_on_exit(*b.host);
  EXPECT_TRUE(b.app->wait_msg([](const std::string& m) { return m == "{\"event\":\"exit\"}"; }));
  // Well past the first restart delay, 2 units of 20 ms, so a restart that had been planned would
  // have happened by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b.generation(), 1u);
  EXPECT_EQ(log_since(mark).find("restarting"), std::string::npos);
}

TEST(WaHost, AHostThatStopsReadingIsEndedAndRestarted) {
  WaTimings t = test_timings();
  t.input_timeout = 300ms;
  Bridge b(true, t);
  b.start();
  ASSERT_TRUE(b.app->wait_push_with("init"));
  ASSERT_TRUE(send_wa_host_line(*b.host, "{\"method\":\"test.pause\"}"));
  // Gives the host time to act on the pause; otherwise it might go on reading and take in part of
  // the long line.
  std::this_thread::sleep_for(100ms);
  // More than the pipe holds: the write cannot finish, and the caller is not held past the limit.
  auto t0 = std::chrono::steady_clock::now();
  // Part of the line may be in the pipe when the limit is reached, and a later line would run on
  // from it. Ending the host gives the next one a fresh pipe.
  auto r = send_wa_host_line(*b.host, std::string(2'000'000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WhatsApp did not read its input in time");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(b.app->wait_msg([](const std::string& m) { return m == "{\"event\":\"exit\"}"; }));
  EXPECT_TRUE(b.app->wait_push_with("init", 1)) << "restarted";
}

TEST(WaHost, AWriteToAHostThatHasGoneRepliesItsErrorAndTheProgramLives) {
  WaTimings t = test_timings();
  // The error must be met by the write itself. With the usual short period the supervisor would
  // take the input away first and the reply would be "WhatsApp is not running".
  t.supervise_period = 1h;  // the end stays unnoticed, so the bridge still holds the host's input
  Bridge b(true, t);
  b.start();
  ASSERT_TRUE(b.app->wait_push_with("init"));
  ASSERT_TRUE(send_wa_host_line(*b.host, "{\"method\":\"test.exit\",\"code\":0}"));
  int in = -1;
  {
    std::lock_guard lk(b.host->mutex);
    in = b.host->stdin_fd.get();
  }
  // The write end of a pipe reports an error once nobody can read it.
  ASSERT_TRUE(wait_until(
      [&] {
        // A timeout of 0 only looks, and wait_until does the waiting. The descriptor is used
        // outside the lock, which works because the long period keeps the supervisor from closing
        // it meanwhile.
        pollfd p{in, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
      },
      20s));
  // Twice, because the first failure must leave the bridge able to give the same reply again.
  for (int i = 0; i < 2; ++i) {
    auto r = send_wa_host_line(*b.host, "anyone there?");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Broken pipe");
  }
  sigset_t pending;
  sigpending(&pending);
  // Writing to a broken pipe raises SIGPIPE, which by default ends the program. One that was
  // merely held back would still be pending here and strike once it was unblocked.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no signal is left for later";
  // The shutdown line at exit meets the same broken pipe.
  stop_wa_host_on_exit(*b.host);
  EXPECT_FALSE(b.running());
}

TEST(WaHost, NoOtherChildHoldsTheHostsPipes) {
  Bridge b;
  b.start();
  auto init = b.app->wait_push_with("init");
  ASSERT_TRUE(init);
  // Another child started the plain way, with every descriptor the program leaves open across a start.
  std::string prog = "sleep", arg = "60";
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t other = -1;
  // Without file actions or attributes the child gets each descriptor that is not marked
  // close-on-exec, which is what would give the bridge's ends of the pipes away.
  ASSERT_EQ(::posix_spawnp(&other, prog.c_str(), nullptr, nullptr, argv, environ), 0);
  auto link_of = [](const fs::path& p) {
    std::error_code ec;
    auto target = fs::read_symlink(p, ec);
    return ec ? std::string() : target.string();
  };
  const std::string proc = "/proc/" + std::to_string(b.pid()) + "/fd/";
  std::set<std::string> host_pipes;
  // The link of a pipe descriptor reads "pipe:[number]", and both ends carry the same number. So
  // the host's own three descriptors are enough to recognise the bridge's ends in the other child.
  for (int fd = 0; fd <= 2; ++fd) host_pipes.insert(link_of(proc + std::to_string(fd)));
  ASSERT_EQ(host_pipes.size(), 3u);
  for (const auto& p : host_pipes) ASSERT_TRUE(p.starts_with("pipe:[")) << p;
  std::size_t others = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(other) + "/fd")) {
    ++others;
    EXPECT_EQ(host_pipes.count(link_of(e.path())), 0u) << "the other child holds the host's " << link_of(e.path());
  }
  // A child has at least its three standard descriptors, so this shows that the listing was really
  // read and the loop did not pass for want of entries.
  EXPECT_GE(others, 3u);
  ::kill(other, SIGKILL);
  int st;
  ::waitpid(other, &st, 0);
}

TEST(WaHost, RestartDelaysAndTheirCount) {
  // Seven quick ends in a row.
  std::uint32_t count = 0;
  std::vector<std::uint32_t> delays;
  for (int i = 0; i < 7; ++i) {
    // Each quick end adds one to the count and the delay is two to that power, held at 60: a count
    // of 5 gives 32, and 6 would give 64 but is cut to 60.
    count = next_restart_count(count, 1s, 300s);
    delays.push_back(restart_delay_units(count));
  }
  EXPECT_EQ(delays, (std::vector<std::uint32_t>{2, 4, 8, 16, 32, 60, 60}));
  // A run longer than 300 s starts the count again; exactly 300 s does not.
  EXPECT_EQ(next_restart_count(5, 301s, 300s), 1u);
  EXPECT_EQ(next_restart_count(5, 300s, 300s), 6u);
  EXPECT_EQ(restart_delay_units(next_restart_count(5, 301s, 300s)), 2u);
  // A count far beyond the width of an integer must still give the cap, not the result of an
  // overflowing shift.
  EXPECT_EQ(restart_delay_units(1000), 60u);
}

TEST(WaHost, ExitStopSendsTheShutdownLineAndKillsAStubbornHost) {
  TempDir rec_dir;
  // Stops a host started in `mode`: how long the stop took, and what the host received.
  auto stop_host = [&](const std::string& mode, std::chrono::steady_clock::duration& took) {
    ScopedEnv env;
    // Set before the start because the host takes its environment from the program at launch. Each
    // mode records into a file of its own.
    env.set("KIV_TEST_WA_MODE", mode);
    env.set("KIV_TEST_WA_RECORD", (rec_dir / mode).string());
    Bridge b;
    b.start();
    EXPECT_TRUE(b.app->wait_push_with("init"));
    const pid_t pid = b.pid();
    auto t0 = std::chrono::steady_clock::now();
    stop_wa_host_on_exit(*b.host);
    took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(process_alive(pid)) << "ended or killed, and collected";
    // The supervisor notices the end but does not restart.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b.generation(), 1u);
    // Declared after the fixture, so the lock is released before the fixture's destructor stops
    // the host a second time.
    std::lock_guard lk(b.host->mutex);
    EXPECT_TRUE(b.host->stopping);
    EXPECT_FALSE(b.host->child);
    EXPECT_FALSE(b.host->stdin_fd);
    return read_file(rec_dir / mode);
  };
  std::chrono::steady_clock::duration took{};
  // A host that obeys ends on the shutdown line.
  auto lines = stop_host("obedient", took);
  EXPECT_TRUE(lines.ends_with("{\"method\":\"shutdown\"}\nbye\n")) << lines;
  // One that stays is killed when the wait is over.
  lines = stop_host("ignore-shutdown", took);
  // No less than exit_wait: the kill may not come before the host has had its full time to leave.
  EXPECT_GE(took, 1500ms) << "the whole wait";
  // Its input was closed right after the shutdown line.
  EXPECT_TRUE(lines.ends_with("{\"method\":\"shutdown\"}\ninput closed\n")) << lines;
}

TEST(WaProtocol, LinesFromTheUi) {
  struct Case {
    std::string line;
    bool refused;
  };
  // A line is refused when it contains "\n", is longer than 4,000,000 bytes, or when the whole of
  // it or a piece between carriage returns is an object whose own last "method" is a string
  // starting with "kiv.". Nested objects, arrays, other letter case and broken JSON pass. The
  // million open brackets check that deep nesting does not exhaust the stack.
  const Case cases[] = {
      {"{\"method\":\"kiv.x\"}", true},
      {"  {\"method\":\"kiv.link\",\"a\":[1,{\"b\":2}]}  ", true},
      {"{\"method\":\"kiv.x\"}\r", true},
      {"{\"a\":{\"method\":\"x\"},\"method\":\"kiv.\"}", true},
      // Stricter parsers refuse these; a JavaScript host takes them, so they must be caught too.
      {"{\"method\":\"kiv.x\",\"s\":\"\\ud800\"}", true},
      {"{\"method\":\"kiv.x\",\"n\":1e400}", true},
      {"{\"method\":\"\\u006biv.x\"}", true},
      // A later key wins, as in the host's parser.
      {"{\"method\":\"ok\",\"method\":\"kiv.x\"}", true},
      {"{\"method\":\"kiv.x\",\"method\":\"ok\"}", false},
      {"{\"method\":\"kiv.x\",\"method\":5}", false},
      {"{\"method\":\"kiv\"}", false},
      {"{\"method\":\"KIV.x\"}", false},
      {"{\"a\":{\"method\":\"kiv.x\"}}", false},
      {"[{\"method\":\"kiv.x\"}]", false},
      {"{\"method\":5}", false},
      {"{\"method\":\"kiv.x\"", false},
      {"kiv.x", false},
      {"", false},
      {"a\nb", true},
      {"{\"method\":\"send\"}\n", true},
      {"a\rb", false},
      // Pieces a reader that ends lines at a lone "\r" would see.
      {"x\r{\"method\":\"kiv.secret\"}", true},
      {"{\"method\":\"kiv.x\"}\r{}", true},
      {"{}\r \t{\"method\":\"kiv.x\"} \r", true},
      {"\r\r{\"method\":\"kiv.x\"}", true},
      {"{\"method\":\"ok\"}\r{\"method\":\"ok\"}", false},
      {"{\"a\":\"\r{\\\"method\\\":\\\"kiv.x\\\"}\"}", false},
      {std::string(4'000'000, 'x'), false},
      {std::string(4'000'001, 'x'), true},
      {"{\"x\":" + std::string(1'000'000, '[') + "}", false},
  };
  for (const auto& c : cases) {
    // Cut short because some lines are millions of bytes long and would fill a failure report.
    SCOPED_TRACE(c.line.substr(0, 60));
    EXPECT_EQ(wa_line_refused(c.line), c.refused);
  }
}

TEST(WaProtocol, NoReservedMethodReachesAHostThatSplitsAtCarriageReturns) {
  Bridge b;
  struct Case {
    std::string line;
    bool refused;
  };
  const Case cases[] = {
      {"x\r{\"method\":\"kiv.secret\"}", true},
      {"{\"method\":\"kiv.a\"}\r", true},
      {" \r{\"method\":\"kiv.b\"}\r{\"method\":\"ok\"}", true},
      {"{\"method\":\"ok\"}\r\r{\"method\":\"kiv.c\"} ", true},
      {"piece-1\rpiece-2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = wa_send(b.host, b.app, c.line);
    EXPECT_EQ(!r, c.refused);
    if (!r) {
      EXPECT_EQ(r.error().text(), "invalid message");
    }
  }
  // The one accepted line has started the host by now. The marker follows it on the same input, so
  // once it returns everything let through earlier has been seen.
  b.sync("done");
  std::vector<std::string> seen;
  for (const auto& m : b.app->msgs()) {
    auto j = json::Json::parse(m, nullptr, false);
    // The first message has no "got" and is left out; what remains is one entry for each piece the
    // host read.
    if (!j.is_object() || !j.contains("got")) continue;
    seen.push_back(j["got"]);
    if (j.contains("method")) {
      EXPECT_FALSE(std::string(j["method"]).starts_with("kiv.")) << j["got"];
    }
  }
  // The host does split there: the line let through arrived as two.
  EXPECT_EQ(seen, (std::vector<std::string>{"piece-1", "piece-2", "sync-done"}));
}

TEST(WaProtocol, FileNamesTheBridgeMaySave) {
  // The name has to end in ".xlsx" or ".csv", dot included and in lower case. Nothing need stand
  // before the dot, and an ending in the middle of the name does not count.
  const std::pair<const char*, bool> cases[] = {
      {"chats.xlsx", true}, {"list.csv", true}, {".csv", true}, {"chats.XLSX", false},   {"list.CSV", false},
      {"doc.pdf", false},   {"xlsx", false},    {"csv", false}, {"list.csv.exe", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(wa_save_name_allowed(name), ok) << name;
}

TEST(WaProtocol, AutostartOnlyWithTheStore) {
  {
    Bridge b;
    // Returns nothing, so the outcome can be seen only in the host's state, the folder and, for a
    // failure, the log.
    wa_autostart(b.host, b.app);
    EXPECT_TRUE(fs::is_directory(b.app->data / "whatsapp")) << "the folder is made even without a store";
    EXPECT_FALSE(b.running());
  }
  {
    Bridge b;
    fs::create_directories(b.app->data / "whatsapp");
    write_file(b.app->data / "whatsapp/vault.bin", "store");
    wa_autostart(b.host, b.app);
    EXPECT_TRUE(b.running());
    EXPECT_TRUE(b.app->wait_push_with("init"));
  }
  {
    auto mark = log_mark();
    Bridge b(false);
    fs::create_directories(b.app->data / "whatsapp");
    write_file(b.app->data / "whatsapp/vault.bin", "store");
    wa_autostart(b.host, b.app);
    EXPECT_FALSE(b.running());
    // Looked up without waiting: the failure has to be logged by the time the call returns.
    EXPECT_NE(log_since(mark).find("WARN kiv_zuvu_agent::whatsapp: WhatsApp autostart failed: The WhatsApp "
                                   "component is missing from this installation.\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace kiv::test
