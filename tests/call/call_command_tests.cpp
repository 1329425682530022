// The call commands through the dispatcher: unknown ids, close of an unknown id, bad arguments, the raw-body
// rules as the shell hands them over, a fresh call's replies.
#include <gtest/gtest.h>

#include <future>

#include "agent/commands/dispatcher.hpp"
#include "support/command_deps.hpp"
#include "call/call.hpp"
#include "shell/invocation.hpp"

namespace kiv::agent {
namespace {

// Gathers the texts sent on a channel. The channel id is ignored, so texts of different channels
// land in one list. The lock lets a delivery on another thread overlap with a test that reads the
// list.
struct Sink : shell::ChannelSink {
  std::mutex m;
  std::vector<std::string> texts;
  bool deliver(std::uint64_t, std::string t) override {
    std::lock_guard lk(m);
    texts.push_back(std::move(t));
    return true;
  }
};

// One dispatcher table per test: a call made by one command is found by the later commands of the
// same Env, and a new Env starts without it.
struct Env {
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  CommandTable table{test::command_deps()};

  // Runs one command to its reply and flattens the outcome to a string that a test can compare in
  // one line: "error: " and the text for a failure, the JSON text for a JSON body, "bytes N" for a
  // binary one.
  std::string finish(shell::Invocation& inv, std::future<shell::Response> f) {
    inv.set_origin("main", nullptr, sink);
    EXPECT_TRUE(table.dispatch(inv)) << inv.name();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << inv.name();
    auto r = f.get();
    if (!r.ok) return "error: " + r.error;
    return r.body->is_json() ? r.body->text() : "bytes " + std::to_string(r.body->data().size());
  }
  std::string text(const std::string& name, json::Json args) {
    // A promise cannot be copied. Held by shared_ptr, it can be captured by a callback that stays
    // copyable, and it lives as long as that callback does.
    auto p = std::make_shared<std::promise<shell::Response>>();
    shell::Invocation inv(name, std::move(args),
                          shell::Reply(name, [p](shell::Response r) { p->set_value(std::move(r)); }));
    return finish(inv, p->get_future());
  }
  std::string raw(const std::string& name, shell::Invocation::Headers headers, std::vector<std::uint8_t> body) {
    auto p = std::make_shared<std::promise<shell::Response>>();
    shell::Invocation inv(name, std::move(body), std::move(headers),
                          shell::Reply(name, [p](shell::Response r) { p->set_value(std::move(r)); }));
    return finish(inv, p->get_future());
  }
};

// The null usernameFragment is deliberate input: the candidate must still be read without error,
// or the unknown-call test would see an argument error in place of "not found".
const json::Json kCandidate = {{"candidate", "candidate:1 1 UDP 2122252543 10.0.0.1 5000 typ host"},
                               {"sdpMid", "0"},
                               {"sdpMLineIndex", 0},
                               {"usernameFragment", nullptr}};

TEST(CallCommands, UnknownCalls) {
  Env env;
  // The arguments in each row are well formed, so the lookup of the id is the step that fails.
  const std::vector<std::pair<std::string, json::Json>> cases = {
      {"call_create_offer", {{"callId", "ghost"}}},
      {"call_create_answer", {{"callId", "ghost"}}},
      {"call_set_remote_description", {{"callId", "ghost"}, {"description", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}}},
      {"call_add_ice_candidate", {{"callId", "ghost"}, {"candidate", kCandidate}}},
      {"call_pull_audio", {{"callId", "ghost"}}},
      {"call_next_video_frame", {{"callId", "ghost"}, {"after", 0}}},
  };
  for (const auto& [name, args] : cases) EXPECT_EQ(env.text(name, args), "error: call ghost not found") << name;
  EXPECT_EQ(env.raw("call_push_audio", {{"X-Call-Id", "ghost"}}, {1, 2}), "error: call ghost not found");
  // Width and height are absent and the body is empty, yet the error is about the call: the lookup
  // comes before those checks.
  EXPECT_EQ(env.raw("call_push_video", {{"x-call-id", "ghost"}}, {}), "error: call ghost not found");
  // Closing is idempotent: an id that is not registered gives a plain null, however often it is
  // closed.
  EXPECT_EQ(env.text("call_close", {{"callId", "ghost"}}), "null");
  EXPECT_EQ(env.text("call_close", {{"callId", "ghost"}}), "null");
}

TEST(CallCommands, BadArguments) {
  Env env;
  // A well-formed channel string, so that the rows which carry it fail for their options and not
  // for onEvent.
  const std::string ch = std::string(shell::kChannelPrefix) + "7";
  const std::vector<std::pair<std::string, json::Json>> cases = {
      {"call_create", {{"callId", "c"}, {"options", json::Json::object()}, {"onEvent", ch}}},
      {"call_create", {{"callId", "c"}, {"options", "x"}, {"onEvent", ch}}},
      {"call_create", {{"callId", "c"}, {"options", json::Json::array()}, {"onEvent", ch}}},
      {"call_create", {{"callId", "c"}, {"options", {{"iceServers", 5}}}, {"onEvent", ch}}},
      {"call_create", {{"callId", "c"}, {"options", {{"iceServers", json::Json::array()}}}}},
      {"call_next_video_frame", {{"callId", "c"}, {"after", -1}}},
      {"call_add_ice_candidate", {{"callId", "c"}, {"candidate", 5}}},
      {"call_set_remote_description", {{"callId", "c"}, {"description", {{"sdp", "v=0"}}}}},
  };
  for (const auto& [name, args] : cases) EXPECT_TRUE(env.text(name, args).starts_with("error: ")) << args.dump();
  // None of the refused creates above may leave a call "c" registered.
  EXPECT_EQ(env.text("call_pull_audio", {{"callId", "c"}}), "error: call c not found");
}

TEST(CallCommands, AFreshCall) {
  Env env;
  const std::string ch = std::string(shell::kChannelPrefix) + "3";
  // The options take the positional form [[]]: an outer array for the struct, whose one element is
  // the empty server list.
  ASSERT_EQ(env.text("call_create", {{"callId", "c"}, {"options", {json::Json::array()}}, {"onEvent", ch}}), "null");
  // Nothing has been received yet, so the reply is an empty binary body and not an error.
  EXPECT_EQ(env.text("call_pull_audio", {{"callId", "c"}}), "bytes 0");
  EXPECT_EQ(env.text("call_next_video_frame", {{"callId", "c"}, {"after", 0}}), "bytes 0");
  // There is no remote offer to answer yet.
  EXPECT_TRUE(env.text("call_create_answer", {{"callId", "c"}}).starts_with("error: "));
  // The raw-body rules as the shell hands requests over (header names in any case).
  const std::vector<std::uint8_t> vga(640 * 480 * 3 / 2, 100);
  // The body has the exact length for 641x480, 461520 bytes, so it passes the length rule and is
  // refused for the odd width.
  EXPECT_EQ(env.raw("call_push_video", {{"X-Call-Id", "c"}, {"X-Width", "641"}, {"X-Height", "480"}},
                    std::vector<std::uint8_t>(641 * 480 * 3 / 2)),
            "error: I420 frame 641x480 is not an encodable size");
  EXPECT_EQ(env.raw("call_push_video", {{"x-call-id", "c"}, {"x-width", "640"}, {"x-height", "480"}}, vga), "null");
  EXPECT_EQ(env.raw("call_push_video", {{"x-call-id", "c"}, {"x-width", "640"}}, vga),
            "error: missing header x-height");
  // 1920 bytes are 960 16-bit samples, exactly one 20 ms packet at 48 kHz.
  EXPECT_EQ(env.raw("call_push_audio", {{"x-call-id", "c"}}, std::vector<std::uint8_t>(1920)), "null");
  // A JSON call without the call id's header: the first rule that fails is the call id's; with it, the body's.
  EXPECT_EQ(env.text("call_push_audio", {{"callId", "c"}}), "error: missing header x-call-id");
  {
    // Built by hand because text() sends no headers and raw() always sends a binary body; this
    // case needs a JSON body together with the call id's header.
    auto p = std::make_shared<std::promise<shell::Response>>();
    shell::Invocation inv("call_push_audio", json::Json::object(),
                          shell::Reply("call_push_audio", [p](shell::Response r) { p->set_value(std::move(r)); }));
    inv.set_headers({{"X-Call-Id", "c"}});
    EXPECT_EQ(env.finish(inv, p->get_future()), "error: expected a binary body");
  }
  auto offer = env.text("call_create_offer", {{"callId", "c"}});
  EXPECT_TRUE(offer.starts_with(R"({"type":"offer","sdp":"v=0)")) << offer;
  // The RTP mapping for Opus always names two channels, also when the audio sent is mono.
  EXPECT_NE(offer.find("OPUS/48000/2"), std::string::npos) << offer;
  EXPECT_NE(offer.find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_NE(offer.find("packetization-mode=1"), std::string::npos);
  EXPECT_EQ(env.text("call_close", {{"callId", "c"}}), "null");
  EXPECT_EQ(env.text("call_pull_audio", {{"callId", "c"}}), "error: call c not found");
  // Events can come from the call's own threads, so the list is read under the sink's lock.
  std::lock_guard lk(env.sink->m);
  for (const auto& t : env.sink->texts) EXPECT_TRUE(t.starts_with("{\"type\":")) << t;
}

}  // namespace
}  // namespace kiv::agent
