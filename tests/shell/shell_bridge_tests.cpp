// The command bridge through the real shell and the real page under Xvfb.
#include <gtest/gtest.h>

#include "shell_harness.hpp"

namespace kiv::test {
namespace {

using json::Json;

// Whole replies are compared as text, so a missing or extra member or a number turned into a
// string fails the test just as a wrong value does.
std::string dump(const Json& j) { return json::dump(j); }

// Cases that would end, restart or crowd the shared host have tests of their own outside this
// fixture, each with its own run.
class BridgeTest : public ::testing::Test {
 protected:
  // One host run serves the cases that do not disturb each other.
  static const HostRun& common() {
    // The host starts on the first call in a test process and its result is kept for the later
    // tests, which makes them independent of order. A case has to be named in this query before
    // its report can be read; otherwise report() gives null.
    static HostRun run = run_shell_host("index.html?cases=kinds,raw,names,args,channel,events,shell_perm");
    return run;
  }
};

TEST_F(BridgeTest, HostRunsAndEnds) {
  const auto& r = common();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The host prints this from its run callback, so it shows that the loop ended through the exit
  // event and not just that the process stopped.
  EXPECT_TRUE(r.has_line("EXIT-EVENT"));
}

TEST_F(BridgeTest, EveryReplyKind) {
  auto k = common().report("kinds");
  // report() gives null when the page never reported. Stopping here prints the host's output
  // instead of a row of failed lookups.
  ASSERT_TRUE(k.is_object()) << common().out << common().err;
  EXPECT_EQ(dump(k["json"]), R"({"a":1,"list":[true,"é"],"n":null,"s":"x"})");
  EXPECT_EQ(k["allOk"], true);
  // Zero bytes are still a binary body, distinct from the null reply of a command that has nothing
  // to say.
  EXPECT_EQ(k["emptyIsBuffer"], true);
  EXPECT_EQ(k["emptyLen"], 0);
  EXPECT_EQ(k["error"]["err"], "it failed \"on purpose\"");
}

TEST_F(BridgeTest, LargeRawBodyWithHeaders) {
  auto k = common().report("raw");
  ASSERT_TRUE(k.is_object()) << common().out;
  // 6291469 bytes: the odd 13 past 6 MiB would be lost by a transfer that moved only whole blocks.
  EXPECT_EQ(k["size"], 6 * 1024 * 1024 + 13);
  // The host compares each byte i with (i * 31 + 7) & 0xff, so 7, 38, 69 and so on. The pattern
  // repeats after 256 bytes, hence a lost or shifted byte shows at once, and the size check covers
  // the rest.
  EXPECT_EQ(k["patternOk"], true);
  EXPECT_EQ(k["xCallId"], "call-7");
  // The host looks this header up as "X-Width" and the height as "x-height", so both spellings
  // have to find their header.
  EXPECT_EQ(k["xWidth"], "1920");
  EXPECT_EQ(k["xHeight"], "1080");
  EXPECT_EQ(k["jsonToRaw"]["err"], "expected a binary body");
}

TEST_F(BridgeTest, NamesMatchExactly) {
  auto k = common().report("names");
  ASSERT_TRUE(k.is_array()) << common().out;
  std::map<std::string, std::string> got;
  // The page reports pairs of name and outcome. Texts are kept as they are and other values
  // dumped; a name without a report reads as an empty string, which none of the equality checks
  // below accepts.
  for (auto& e : k) got[e[0].get<std::string>()] = e[1].is_string() ? e[1].get<std::string>() : dump(e[1]);
  EXPECT_EQ(got["get_agent_status"], "ok");
  // This error comes from the command itself, which proves that the name was routed.
  EXPECT_EQ(got["request_elevation_restart"], "UAC elevation is only applicable on Windows");
  // Most of these are one step from a real name: a letter's case, a trailing space, one character
  // short or one too many. A lookup by prefix or without regard to case would let them through.
  for (const std::string& n : std::vector<std::string>{
           "get_agent_statuS", "Get_agent_status", "get_agent_status ", "get_agent_statu", "request_elevation_restarT",
           "request_elevation_restar", "request_elevation_restartx", "nope", std::string(30, 'x')})
    EXPECT_EQ(got[n], "Command " + n + " not found") << n;
  // Built: routed to its command (which answers for a viewer it does not know).
  EXPECT_NE(got["viewer_set_remote_description"], "Command viewer_set_remote_description not found");
  EXPECT_NE(got["call_set_remote_description"], "Command call_set_remote_description not found");
}

// The raw-body rules of the call's push commands as a page meets them: headers, sides, lengths, a JSON body.
TEST(BridgeCall, RawBodyRules) {
  // The case creates a call, uses it and closes it, so it gets a host of its own.
  auto r = run_shell_host("index.html?cases=call_raw");
  auto k = r.report("call_raw");
  ASSERT_TRUE(k.is_object()) << r.out << r.err;
  EXPECT_EQ(dump(k["create"]), R"({"ok":null})");
  EXPECT_EQ(dump(k["vga"]), R"({"ok":null})");
  EXPECT_EQ(dump(k["odd"]), R"({"err":"I420 frame 641x480 is not an encodable size"})");
  // I420 takes width * height * 3 / 2 bytes: 640x480 needs 460800, and this body is one short. The
  // raw string has the delimiter j because the text itself contains a closing parenthesis followed
  // by a quote, which would end a plain one.
  EXPECT_EQ(dump(k["short"]), R"j({"err":"bad video frame 640x480 (460799 bytes)"})j");
  EXPECT_EQ(dump(k["signs"]), R"({"ok":null})");
  EXPECT_EQ(dump(k["badWidth"]), R"({"err":"bad x-width"})");
  EXPECT_EQ(dump(k["noCallId"]), R"({"err":"missing header x-call-id"})");
  EXPECT_EQ(dump(k["jsonBody"]), R"({"err":"expected a binary body"})");
  EXPECT_EQ(dump(k["jsonVideo"]), R"({"err":"expected a binary body"})");
  // With two mistakes in one call, the order of the checks decides the answer: the call id header
  // first, then whether the call exists, and only then the kind of body.
  EXPECT_EQ(dump(k["jsonNoCallId"]), R"({"err":"missing header x-call-id"})");
  EXPECT_EQ(dump(k["jsonUnknown"]), R"({"err":"call ghost not found"})");
  EXPECT_EQ(dump(k["audio"]), R"({"ok":null})");
  EXPECT_EQ(dump(k["unknown"]), R"({"err":"call ghost not found"})");
  EXPECT_EQ(dump(k["pull"]), R"({"ok":{"bytes":0}})");
  EXPECT_EQ(dump(k["frame"]), R"({"ok":{"bytes":0}})");
  EXPECT_EQ(dump(k["close"]), R"({"ok":null})");
  // The id was valid until the close above, so closing must take the call out of the registry.
  EXPECT_EQ(dump(k["afterClose"]), R"({"err":"call raw not found"})");
}

TEST_F(BridgeTest, ArgumentErrorsAndSmallCommands) {
  auto k = common().report("args");
  ASSERT_TRUE(k.is_array()) << common().out;
  std::vector<std::string> got;
  for (auto& e : k) got.push_back(dump(e[1]));
  // Answers are matched by position, so this list follows the order in which the page makes its
  // calls. The last entry is a bare list of the status object's keys, not an ok or err reply.
  std::vector<std::string> want = {
      R"({"err":"command open_external missing required key url"})",
      R"({"err":"invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"})",
      R"({"err":"invalid args `url` for command `open_external`: invalid type: null, expected a string"})",
      R"({"err":"command open_external expected a value for key url but the IPC call used a bytes payload"})",
      R"({"err":"command save_to_downloads missing required key base64"})",
      R"({"err":"invalid args `base64` for command `save_to_downloads`: invalid type: boolean `false`, expected a string"})",
      R"({"err":"command dev_log missing required key message"})",
      R"({"ok":null})",
      R"({"ok":null})",
      R"({"ok":null})",
      R"({"ok":"unknown"})",
      R"({"err":"UAC elevation is only applicable on Windows"})",
      R"({"ok":null})",
      R"(["kivId","connectionState","hostname","osVersion","isElevated","monitors","backendUrl","lastError","activeSession","pendingRequest","pendingFiles"])",
  };
  // The loop below indexes both lists by the length of one, so unequal lengths must stop the test
  // here.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_FALSE(common().has_line("anything at all"));
}

// A key given twice anywhere in a command's arguments is an invalid argument of the key it is under, over the
// scheme and over the frame path alike; the command does not run.
TEST(BridgeArgs, KeyGivenTwiceIsAnInvalidArgument) {
  auto r = run_shell_host("index.html?cases=dup_args");
  auto k = r.report("dup_args");
  ASSERT_TRUE(k.is_object()) << r.out << r.err;
  EXPECT_EQ(dump(k["top"]), R"({"err":"invalid args `a` for command `echo_json`: duplicate field `a`"})");
  // The blame goes to the top-level argument, while the duplicate field named is the one found
  // inside it.
  EXPECT_EQ(dump(k["nested"]),
            R"({"err":"invalid args `options` for command `echo_json`: duplicate field `iceServers`"})");
  // A slash and a tilde are the characters a JSON Pointer escapes; the message must show the key
  // as it was written.
  EXPECT_EQ(dump(k["deep"]), R"({"err":"invalid args `a/b~c` for command `echo_json`: duplicate field `k`"})");
  // A command of the agent, not of the test host, gives the same answer.
  EXPECT_EQ(dump(k["viewer"]),
            R"({"err":"invalid args `viewerId` for command `viewer_stats`: duplicate field `viewerId`"})");
  // The same name in different objects, beside or inside each other, is no duplicate.
  EXPECT_EQ(dump(k["sameNameApart"]), R"({"ok":{"k":{"k":1},"o":{"k":2}}})");
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_EQ(k["unreadable"]["err"].get<std::string>().rfind("invalid JSON arguments for command echo_json: ", 0), 0u)
      << dump(k["unreadable"]);
  // Shows that the frame path is really in use; without it the next check would only test the
  // scheme again.
  EXPECT_EQ(k["ringFirst"]["viaRing"], true) << dump(k["ringFirst"]);
  EXPECT_EQ(dump(k["ring"]), R"({"err":"invalid args `seed` for command `frame_packet`: duplicate field `seed`"})");
  // The refusal must leave the frame path working for later calls.
  EXPECT_EQ(k["ringAfter"], true);
}

TEST_F(BridgeTest, ChannelDeliversTenThousandEventsInOrder) {
  auto k = common().report("channel");
  ASSERT_TRUE(k.is_object()) << common().out;
  EXPECT_EQ(k["reply"], nullptr);
  // The host sends them from a separate thread and joins it before replying, so the reply alone
  // says they were sent, not that the page received them.
  EXPECT_EQ(k["count"], 10000);
  EXPECT_EQ(k["inOrder"], true);
}

TEST_F(BridgeTest, EventsListenEmitToAndUnlisten) {
  auto k = common().report("events");
  ASSERT_TRUE(k.is_array()) << common().out;
  EXPECT_EQ(dump(k), R"([["a",{"n":1}],["b",2],["b",5]])");
}

TEST_F(BridgeTest, ShellCommandsFollowTheWindowPermissions) {
  auto k = common().report("shell_perm");
  ASSERT_TRUE(k.is_object()) << common().out;
  EXPECT_EQ(k["version"]["ok"], "9.8.7");
  // The process plugin is registered and the label matches, but exit is not among the granted
  // commands, so the permission list alone refuses it.
  EXPECT_EQ(k["exit"]["err"], "plugin:process|exit not allowed for window `main`");
  EXPECT_EQ(k["statusOk"], true);

  // A window whose label matches no pattern may call no shell command, but the program's own.
  auto other = run_shell_host("index.html?cases=shell_perm", {{"KIV_TEST_LABEL", "other"}});
  // The same version call that succeeded above is refused here; only the label differs, and
  // "other" matches neither "main" nor "session-*".
  auto o = other.report("shell_perm");
  ASSERT_TRUE(o.is_object()) << other.out << other.err;
  EXPECT_EQ(o["version"]["err"], "plugin:app|version not allowed for window `other`");
  EXPECT_EQ(o["statusOk"], true);
}

// A view that WebDriver may drive runs whatever script the driver sends: only a start that asks for it gets one.
TEST(BridgeWindows, ViewsAreOpenToWebDriverOnlyWhenAsked) {
  // Being set is what counts, not the value: an empty variable turns automation on too.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "AUTOMATION main off"}, {"1", "AUTOMATION main on"}, {"", "AUTOMATION main on"}};
  for (const auto& [value, line] : cases) {
    auto r = run_shell_host("index.html", {{"KIV_WEBDRIVER_AUTOMATION", value}});
    EXPECT_TRUE(r.has_line(line)) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(BridgeWindows, BroadcastReachesTwoWindows) {
  auto r = run_shell_host("index.html?cases=broadcast");
  auto k = r.report("broadcast");
  ASSERT_TRUE(k.is_object()) << r.out << r.err;
  // The payload is a string that happens to hold JSON. It must arrive as that string, quotes
  // escaped in the dump, and only once.
  EXPECT_EQ(dump(k["main"]), R"(["{\"line\":1}"])");
  EXPECT_EQ(k["child"], "{\"line\":1}");
  EXPECT_EQ(k["other"]["ok"], nullptr);
  EXPECT_EQ(json::dump(k["progress"]), R"([{"fraction":0.5,"phase":"down","value":10}])");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(BridgeWindows, WindowClosedWhileACommandIsPending) {
  auto r = run_shell_host("index.html?cases=close_pending");
  auto k = r.report("close_pending");
  ASSERT_TRUE(k.is_object()) << r.out << r.err;
  EXPECT_EQ(k["calling"], true);
  EXPECT_EQ(dump(k["windows"]), R"(["main"])");
  // Printed after the host has handed over its reply, so the reply was really made while its
  // window was gone.
  EXPECT_TRUE(r.has_line("SLOW-REPLIED"));
  // The closed page never saw its reply, and nothing went astray into the main window.
  EXPECT_TRUE(r.reports.find("child_slow_reply") == r.reports.end());
  EXPECT_EQ(r.exit_code, 0);
  // A reply to a destroyed view could touch freed memory; a host built with the sanitizer would
  // report that here.
  EXPECT_EQ(r.err.find("ERROR: AddressSanitizer"), std::string::npos) << r.err;
}

TEST(BridgeWindows, OtherOriginsAreRefused) {
  auto r = run_shell_host("index.html?cases=foreign");
  auto k = r.report("foreign");
  ASSERT_TRUE(k.is_object()) << r.out << r.err;
  EXPECT_EQ(k["stayed"], true) << k["href"];
  EXPECT_EQ(k["popup"], true);
  // The host prints EXTERNAL from its external link handler, so this line marks a link passed on
  // to be opened outside.
  EXPECT_TRUE(r.has_line("EXTERNAL https://example.invalid/page")) << r.out;
  // A script's own navigations and pop-ups are refused without opening anything.
  EXPECT_FALSE(r.has_line("EXTERNAL https://example.invalid/other")) << r.out;
  EXPECT_FALSE(r.has_line("EXTERNAL https://example.invalid/popup")) << r.out;
  // The sandboxed frame (an opaque origin) gets no device token.
  std::string frame = dump(k["frameResult"]);
  EXPECT_EQ(frame.find("null\"}"), std::string::npos) << frame;
  EXPECT_TRUE(frame.find("refused") != std::string::npos || frame.find("\"e\"") != std::string::npos) << frame;
  EXPECT_TRUE(r.has_line("refused a command call from outside the application's pages")) << r.out;
}

TEST(BridgeWindows, RestartStartsTheProgramAgain) {
  // The variable is removed so that counting starts at 0 whatever the test's own environment
  // holds. The host raises it before it runs, and the restarted program inherits it.
  auto r = run_shell_host("index.html?cases=restart&done=0", {{"KIV_TEST_RESTARTS", std::nullopt}});
  // First start: count "1" after the host's own increment; it restarts; the second start reports "2" and ends.
  ASSERT_EQ(r.reports["restart_count"].size(), 2u) << r.out << r.err;
  EXPECT_EQ(r.reports["restart_count"][0], "1");
  EXPECT_EQ(r.reports["restart_count"][1], "2");
  // This line shows the count before the increment, so 1 belongs to the second start.
  EXPECT_TRUE(r.has_line("HOST-START 1"));
}

TEST(BridgeMedia, MicrophoneAndCameraGrantedScreenCaptureNot) {
  auto r = run_shell_host("index.html?cases=media");
  auto k = r.report("media");
  ASSERT_TRUE(k.is_object()) << r.out << r.err;
  EXPECT_EQ(dump(k["mic"]), R"({"ok":["audio"]})");
  EXPECT_EQ(dump(k["both"]), R"({"ok":["audio","video"]})");
  // Only a grant is ruled out, since the way the request fails may differ.
  EXPECT_NE(k["display"], "granted");
  EXPECT_EQ(k["autoplay"], "played");
  // The log line ties the grant to the permission handler and to this window.
  EXPECT_TRUE(r.has_line("Granting Microphone to window 'main'")) << r.out;
  EXPECT_TRUE(r.has_line("Granting Camera to window 'main'")) << r.out;
}

TEST(BridgeMedia, ARecreatedSessionWindowStillGetsTheMicrophone) {
  auto r = run_shell_host("index.html?cases=recreate");
  auto k = r.report("recreate");
  ASSERT_TRUE(k.is_array()) << r.out << r.err;
  // One entry for each opening of the window; a grant that held only for the first would change
  // the second.
  EXPECT_EQ(json::dump(k), R"(["granted","granted"])");
}

}  // namespace
}  // namespace kiv::test
