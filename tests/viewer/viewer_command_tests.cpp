// The viewer commands through the dispatcher: unknown ids, close of an unknown id, bad arguments, a fresh
// viewer's replies (statistics, an empty frame poll, an answer before any offer).
#include <gtest/gtest.h>

#include <future>

#include "agent/commands/dispatcher.hpp"
#include "support/command_deps.hpp"
#include "shell/invocation.hpp"
#include "viewer/viewer.hpp"

namespace kiv::agent {
namespace {

// Runs the viewer commands by name through a real command table and compares their replies as
// plain strings. Each test builds its own Env, which sends a call, waits for the reply and
// flattens it to text, while the sink collects whatever the commands emit on an event channel. The
// sink guards its list with a mutex because events need not arrive on the test's thread. The tests
// cover ids that were never created, malformed arguments, and one viewer from create to close with
// no offer ever given.
struct Sink : shell::ChannelSink {
  std::mutex m;
  std::vector<std::string> texts;
  // The channel number is dropped: texts of different channels would land in one list, in order of
  // arrival.
  bool deliver(std::uint64_t, std::string t) override {
    std::lock_guard lk(m);
    texts.push_back(std::move(t));
    return true;
  }
};

struct Env {
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  CommandTable table{test::command_deps()};

  shell::Response call(const std::string& name, json::Json args) {
    // The reply callback shares ownership of the promise, so it stays alive until set_value has
    // finished, even if this function has already returned on another thread.
    auto p = std::make_shared<std::promise<shell::Response>>();
    auto f = p->get_future();
    shell::Invocation inv(name, std::move(args),
                          shell::Reply(name, [p](shell::Response r) { p->set_value(std::move(r)); }));
    // The sink has to be attached before dispatch, since a command may use its event channel as
    // soon as it runs.
    inv.set_origin("main", nullptr, sink);
    EXPECT_TRUE(table.dispatch(inv)) << name;
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return f.get();
  }
  // Flattens a reply: a failure becomes "error: " and its message, JSON its serialized text (null
  // gives "null"), and a binary body only its size, so an empty frame packet reads "bytes 0".
  std::string text(const std::string& name, json::Json args) {
    auto r = call(name, std::move(args));
    if (!r.ok) return "error: " + r.error;
    return r.body->is_json() ? r.body->text() : "bytes " + std::to_string(r.body->data().size());
  }
};

const json::Json kCandidate = {{"candidate", "candidate:1 1 UDP 2122252543 10.0.0.1 5000 typ host"},
                               {"sdpMid", "0"},
                               {"sdpMLineIndex", 0},
                               {"usernameFragment", nullptr}};

// The expected error is the lookup's in each case, even where the list is empty or the SDP is a
// bare "v=0" line: an unknown id is reported ahead of what those arguments hold.
TEST(ViewerCommands, UnknownViewers) {
  Env env;
  const std::vector<std::pair<std::string, json::Json>> cases = {
      {"viewer_stats", {{"viewerId", "ghost"}}},
      {"viewer_request_keyframe", {{"viewerId", "ghost"}}},
      {"viewer_next_frame", {{"viewerId", "ghost"}, {"after", 0}}},
      {"viewer_send", {{"viewerId", "ghost"}, {"label", "kiv-control"}, {"data", "x"}}},
      {"viewer_send_many", {{"viewerId", "ghost"}, {"label", "kiv-control"}, {"data", json::Json::array()}}},
      {"viewer_add_ice_candidate", {{"viewerId", "ghost"}, {"candidate", kCandidate}}},
      {"viewer_create_answer", {{"viewerId", "ghost"}}},
      {"viewer_set_remote_description",
       {{"viewerId", "ghost"}, {"description", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}}},
  };
  for (const auto& [name, args] : cases) EXPECT_EQ(env.text(name, args), "error: viewer ghost not found") << name;
  // Close of an unknown id (twice) replies null.
  EXPECT_EQ(env.text("viewer_close", {{"viewerId", "ghost"}}), "null");
  EXPECT_EQ(env.text("viewer_close", {{"viewerId", "ghost"}}), "null");
}

TEST(ViewerCommands, BadArguments) {
  Env env;
  // A channel argument is a string, the prefix followed by a number; "nope" below lacks the
  // prefix.
  const std::string ch = std::string(shell::kChannelPrefix) + "7";
  const std::vector<std::pair<std::string, json::Json>> cases = {
      {"viewer_create", {{"viewerId", "v"}, {"options", json::Json::object()}, {"onEvent", ch}}},
      {"viewer_create", {{"viewerId", "v"}, {"options", "x"}, {"onEvent", ch}}},
      {"viewer_create", {{"viewerId", "v"}, {"options", {{"iceServers", 5}}}, {"onEvent", ch}}},
      {"viewer_create",
       {{"viewerId", "v"}, {"options", {{"iceServers", json::Json::array()}, {"forceRelay", "yes"}}}, {"onEvent", ch}}},
      {"viewer_create", {{"viewerId", "v"}, {"options", {{"iceServers", json::Json::array()}}}}},
      {"viewer_create", {{"viewerId", "v"}, {"options", {{"iceServers", json::Json::array()}}}, {"onEvent", "nope"}}},
      {"viewer_next_frame", {{"viewerId", "v"}, {"after", -1}}},
      {"viewer_send_many", {{"viewerId", "v"}, {"label", "a"}, {"data", "not a list"}}},
      {"viewer_send_many", {{"viewerId", "v"}, {"label", "a"}, {"data", {1, 2}}}},
      {"viewer_add_ice_candidate", {{"viewerId", "v"}, {"candidate", 5}}},
      {"viewer_set_remote_description", {{"viewerId", "v"}, {"description", {{"sdp", "v=0"}}}}},
  };
  // Only the refusal is checked, not its wording, and the arguments are printed because several
  // cases share a command name.
  for (const auto& [name, args] : cases) {
    auto r = env.call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args.dump();
  }
  // Nothing was registered by the refused creates.
  EXPECT_EQ(env.text("viewer_stats", {{"viewerId", "v"}}), "error: viewer v not found");
}

TEST(ViewerCommands, AFreshViewer) {
  Env env;
  const std::string ch = std::string(shell::kChannelPrefix) + "3";
  // An empty iceServers list is enough and the unknown key "other" is ignored, whereas options
  // without iceServers are refused in the test above.
  ASSERT_EQ(
      env.text("viewer_create",
               {{"viewerId", "v"}, {"options", {{"iceServers", json::Json::array()}, {"other", 1}}}, {"onEvent", ch}}),
      "null");
  // Compared as a whole string, so the order of the keys counts too. Both candidate types are null
  // while no connection exists.
  EXPECT_EQ(env.text("viewer_stats", {{"viewerId", "v"}}),
            R"({"packetsReceived":0,"packetsLost":0,"bytesReceived":0,"framesDecoded":0,"width":0,"height":0,)"
            R"("localCandidateType":null,"remoteCandidateType":null})");
  EXPECT_EQ(env.text("viewer_next_frame", {{"viewerId", "v"}, {"after", 0}}), "bytes 0");
  EXPECT_EQ(env.text("viewer_request_keyframe", {{"viewerId", "v"}}), "null");  // no track yet: nothing sent
  EXPECT_TRUE(env.text("viewer_create_answer", {{"viewerId", "v"}}).starts_with("error: "));
  // A known viewer without that channel open answers false; an error is kept for an unknown
  // viewer. The empty list below gets false as well, so having nothing to send does not count as
  // success.
  EXPECT_EQ(env.text("viewer_send", {{"viewerId", "v"}, {"label", "kiv-control"}, {"data", "x"}}), "false");
  EXPECT_EQ(env.text("viewer_send_many", {{"viewerId", "v"}, {"label", "kiv-control"}, {"data", json::Json::array()}}),
            "false");
  EXPECT_EQ(env.text("viewer_close", {{"viewerId", "v"}}), "null");
  // Close removes the id, so this lookup fails just as for an id never created.
  EXPECT_EQ(env.text("viewer_stats", {{"viewerId", "v"}}), "error: viewer v not found");
  // The closed peer reported its state on the event channel, tagged first.
  std::lock_guard lk(env.sink->m);
  // The check is on the raw text because parsing would lose the order of the keys. The lock keeps
  // a late event from growing the list during the loop.
  for (const auto& t : env.sink->texts) EXPECT_TRUE(t.starts_with("{\"type\":")) << t;
}

}  // namespace
}  // namespace kiv::agent
