// The dispatcher's table, matching and replies, with a reply sink instead of a page.
#include <gtest/gtest.h>

#include <future>
#include <type_traits>

#include "agent/commands/dispatcher.hpp"
#include "capture/monitor_info.hpp"
#include "agent/commands/status_commands.hpp"
#include "support/command_deps.hpp"

namespace kiv::agent {
namespace {

// The promise must stay declared above the future, because members are initialised in declaration
// order and the future is drawn from the promise.
struct Call {
  std::promise<shell::Response> promise;
  std::future<shell::Response> future = promise.get_future();
  bool handled = false;
};

const CommandTable& table() {
  // Left to the process: tasks of the cases may still hold its objects at exit.
  static const auto* t = new CommandTable([] {
    PersistedAgentConfig c;
    c.backend_url = "https://backend.example";
    return test::command_deps(make_agent_runtime(c, {capture::default_display()}));
  }());
  return *t;
}

std::unique_ptr<Call> call(const std::string& name, json::Json args) {
  auto c = std::make_unique<Call>();
  auto* raw = c.get();
  shell::Invocation inv(name, std::move(args),
                        shell::Reply(name, [raw](shell::Response r) { raw->promise.set_value(std::move(r)); }));
  c->handled = table().dispatch(inv);
  return c;
}

// Folds success and failure into one string, so a table row needs a single expected value. The
// prefix keeps an error apart from a result with the same words.
std::string text_of(shell::Response r) {
  if (!r.ok) return "error: " + r.error;
  return r.body->is_json() ? r.body->text() : "bytes";
}

TEST(Dispatcher, TableNamesAreUniqueAndInRange) {
  for (const auto& e : table().entries()) {
    EXPECT_GE(e.name.size(), kMinCommandName) << e.name;
    EXPECT_LE(e.name.size(), kMaxCommandName) << e.name;
    EXPECT_EQ(table().find(e.name), &e);
    EXPECT_NE(e.sync == nullptr, e.async == nullptr) << e.name;
  }
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  // Near misses of real names: a changed capital, a trailing space, a missing last letter, an
  // empty name and one letter too many. Matching must be exact, with no trimming or prefix search.
  for (std::string n : {"get_agent_statuS", "get_agent_status ", "dev_lo", "", "request_elevation_restartx"}) {
    auto c = call(n, json::Json::object());
    EXPECT_FALSE(c->handled) << n;
  }
}

TEST(Dispatcher, SyncAndAsyncReplies) {
  struct Case {
    std::string name;
    json::Json args;
    std::string want;
  };
  std::vector<Case> cases = {
      {"fix_firewall", json::Json::object(), "null"},
      {"dev_e2e_config", json::Json::object(), "null"},
      {"dev_log", json::Json{{"message", "x"}}, "null"},
      {"dev_log", json::Json::object(), "error: command dev_log missing required key message"},
      {"firewall_status", json::Json::object(), "\"unknown\""},
      {"request_elevation_restart", json::Json::object(), "error: UAC elevation is only applicable on Windows"},
      {"get_device_token", json::Json::object(), "null"},
      {"open_external", json::Json{{"url", "http://example.com"}}, "error: only https links can be opened"},
      {"save_to_downloads", json::Json{{"name", "x.exe"}, {"base64", ""}}, "error: invalid file"},
      {"wa_save_file", json::Json{{"name", "chats.XLSX"}, {"base64", ""}}, "error: invalid file"},
      {"wa_send", json::Json::object(), "error: command wa_send missing required key line"},
      // The bridge needs the calling application; a call without one is refused before the host starts.
      {"wa_start", json::Json::object(), "error: no application handle"},
      // Without a running session the session commands change nothing and answer null.
      {"toggle_clipboard_sync", json::Json{{"enabled", true}}, "null"},
      {"respond_to_file_transfer", json::Json{{"transferId", "t-1"}, {"accept", false}}, "null"},
      {"respond_to_file_transfer", json::Json{{"transferId", "t-1"}},
       "error: command respond_to_file_transfer missing required key accept"},
      {"toggle_clipboard_sync", json::Json{{"enabled", "yes"}},
       "error: invalid args `enabled` for command `toggle_clipboard_sync`: invalid type: string \"yes\", expected a "
       "boolean"},
  };
  for (auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_TRUE(r->handled) << c.name;
    ASSERT_EQ(r->future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    EXPECT_EQ(text_of(r->future.get()), c.want) << c.name;
  }
}

// A table cannot be built without one of its commands' objects: the dependency has no default, so leaving a
// member of CommandDeps out does not compile, and an empty pointer stops the build of the table at once.
static_assert(!std::is_default_constructible_v<CommandDep<runtime::Notify>>);
static_assert(!std::is_constructible_v<CommandDeps>);

TEST(Dispatcher, AnEmptyDependencyIsRefusedWhenTheTableIsBuilt) {
  auto deps = test::command_deps();
  EXPECT_ANY_THROW(deps.viewers = std::shared_ptr<viewer::ViewerRegistry>());
}

TEST(Dispatcher, AReplyAnswersOnce) {
  std::atomic<int> n{0};
  shell::Reply reply("x", [&](shell::Response) { ++n; });
  // The return value tells whether this call delivered the answer. The second one returns false
  // and must not reach the sink, so the count stays at 1.
  EXPECT_TRUE(reply.ok(shell::Body::null()));
  EXPECT_FALSE(reply.error("again"));
  EXPECT_EQ(n.load(), 1);
}

TEST(Dispatcher, ADroppedReplyAnswersWithAnError) {
  // Declared outside the block because the reply writes to it while being destroyed. A caller thus
  // gets an answer even when a command forgets to reply.
  std::string got;
  {
    shell::Reply reply("lost_cmd", [&](shell::Response r) { got = r.error; });
  }
  EXPECT_EQ(got, "command lost_cmd ended without a reply");
}

}  // namespace
}  // namespace kiv::agent
