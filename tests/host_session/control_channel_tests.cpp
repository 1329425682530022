// The control channel's messages, call-signal rules and handler effects, with envelopes sealed as the viewer
// seals them.
#include <gtest/gtest.h>

#include "session_crypto/session_keys.hpp"
#include "test_session.hpp"
#include "test_viewer.hpp"
#include "host_session/control_channel.hpp"

using namespace kiv;
using namespace kiv::host_session;

namespace {

struct ReadCase {
  const char* text;
  bool ok;
};

// Key order, surrounding spaces and unknown keys do not matter to the reader. A missing, repeated
// or wrongly typed field refuses the whole message, and so does text after the closing brace.
TEST(ControlMessages, ReadsEveryVariantAndRefusesBadForms) {
  // 5000000000 is refused because it exceeds the largest 32-bit unsigned value, 4294967295.
  // agentStats may be absent or null, but once given it must be complete: the refused pong lacks
  // encoderName.
  const ReadCase cases[] = {
      {R"({"type":"select_monitor","monitorIndex":1})", true},
      {R"( {"monitorIndex":1,"type":"select_monitor"} )", true},
      {R"({"type":"request_keyframe"})", true},
      {R"({"type":"request_keyframe","extra":1})", true},
      {R"({"type":"Request_Keyframe"})", false},
      {R"({"type":"quality_hint","maxBitrateKbps":2500,"targetFps":24})", true},
      {R"({"type":"quality_hint","maxBitrateKbps":2500})", false},
      {R"({"type":"quality_hint","maxBitrateKbps":5000000000,"targetFps":24})", false},
      {R"({"type":"quality_hint","maxBitrateKbps":-1,"targetFps":24})", false},
      {R"({"type":"quality_hint","maxBitrateKbps":2.5,"targetFps":24})", false},
      {R"({"type":"ping","timestamp":42})", true},
      {R"({"type":"ping","timestamp":42,"timestamp":43})", false},
      {R"({"type":"ping","timestamp":"42"})", false},
      {R"({"type":"pong","timestamp":1})", true},
      {R"({"type":"pong","timestamp":1,"agentStats":null})", true},
      {R"({"type":"pong","timestamp":1,"agentStats":{"fps":1,"bitrateKbps":2,"width":3,"height":4,"codec":"H264"}})",
       false},
      {R"({"type":"uac_prompt_detected","active":true,"message":"m"})", true},
      {R"({"type":"monitors_list","monitors":[],"activeMonitorIndex":0,"isElevated":false})", true},
      {R"({"type":"monitors_list","monitors":[{"index":0}],"activeMonitorIndex":0,"isElevated":false})", false},
      {R"({"type":7})", false},
      {R"({"monitorIndex":1})", false},
      {R"([1,2])", false},
      {R"({"type":"ping","timestamp":42} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_control_message(c.text).ok(), c.ok) << c.text;
}

// Whole strings are compared, so key order and number format are pinned too: dpiScale has to
// appear as 1.0, not 1.
TEST(ControlMessages, WritesTypeFirstAndKeysInOrder) {
  EXPECT_EQ(*write_control_message(RequestKeyframe{}), R"({"type":"request_keyframe"})");
  EXPECT_EQ(
      *write_control_message(Pong{42, AgentStreamStats{}}),
      R"({"type":"pong","timestamp":42,"agentStats":{"fps":0,"bitrateKbps":0,"width":0,"height":0,"codec":"H264","encoderName":"OpenH264"}})");
  // Missing statistics are written as an explicit null, a form the reader accepts just as it
  // accepts the key being left out.
  EXPECT_EQ(*write_control_message(Pong{1, std::nullopt}), R"({"type":"pong","timestamp":1,"agentStats":null})");
  EXPECT_EQ(
      *write_control_message(MonitorsList{{test::screen_monitor(1280, 720)}, 0, false}),
      R"({"type":"monitors_list","monitors":[{"index":0,"id":"screen","name":"screen","width":1280,"height":720,"x":0,"y":0,"dpiScale":1.0,"isPrimary":true}],"activeMonitorIndex":0,"isElevated":false})");
  // What is written reads back the same.
  auto back = read_control_message(*write_control_message(QualityHint{2500, 24}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<QualityHint>(*back).max_bitrate_kbps, 2500u);
}

TEST(CallSignals, TellsCallSignalsApartAndNamesTheirKind) {
  // What counts is a top-level string "type" that begins with "call_". The bare prefix is enough,
  // while "call" without the underscore is not.
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"call_offer","sdp":"x"})", true},
      {R"({"type":"call_"})", true},
      {R"({"type":"call"})", false},
      {R"({"type":5})", false},
      {R"({"kind":"call_offer"})", false},
      {R"(["call_offer"])", false},
      {R"("call_offer")", false},
      {"not json", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_call_signal_message(text), expected) << text;

  // The kind is the text between the third and fourth double quote, found without parsing the
  // JSON. In this message the first two quotes enclose type and the next two enclose call_offer;
  // the message after it has just two quotes, which gives "?".
  EXPECT_EQ(call_signal_kind(R"({"type":"call_offer","sdp":"v=0"})"), "call_offer");
  EXPECT_EQ(call_signal_kind(R"({"a":1})"), "?");
  // No fourth quote within the first 60 bytes: up to the end of the window.
  std::string longer = R"({"type":")" + std::string(70, 'x') + "\"}";
  // The opening up to the value's first quote takes 9 bytes, which leaves 60 - 9 = 51 of the 70
  // x's inside the window.
  EXPECT_EQ(call_signal_kind(longer), std::string(51, 'x'));
  // Byte 60 inside a two-byte character.
  std::string cut = R"({"type":")" + std::string(50, 'x') + "\xc3\xa9\"}";
  // 9 bytes of opening and 50 x's put 0xc3 at index 59 and 0xa9 at index 60, so a cut after 60
  // bytes would split the character. The result is then "?" and not a broken string.
  ASSERT_EQ(static_cast<unsigned char>(cut[60]), 0xa9);
  EXPECT_EQ(call_signal_kind(cut), "?");
}

// The handler with the session's keys installed and no channel to answer on (pings are tested end to end).
class ControlHandler : public ::testing::Test {
 protected:
  // The keys have to be installed before the first deliver, since the handler opens envelopes with
  // them. Two monitors, at indexes 0 and 1, make 2 the first index out of range.
  void SetUp() override {
    session_crypto::install_session_keys(session_crypto::SessionKeys::for_host("sess-1", "token-1"));
    capture::MonitorInfo a, b;
    b.index = 1;
    ctx.monitors = std::make_shared<capture::MonitorList>(std::vector<capture::MonitorInfo>{a, b});
    ctx.controls = std::make_shared<encode::StreamControls>();
    // Cleared here so that a later true can only come from a delivered message.
    ctx.controls->keyframe_requested = false;
    ctx.call_signals = std::make_shared<CallSignalQueue>();
  }
  // Goes through viewer.seal, which raises the counter on each call, so repeated deliveries of the
  // same text are not taken for replays.
  void deliver(const std::string& text) { handle_control_message(ctx, viewer.seal(kControlLabel, text)); }
  ControlContext ctx;
  // The id and token must equal those given to install_session_keys in SetUp; with others the
  // envelopes would not open.
  test::ViewerCrypto viewer{"sess-1", "token-1"};
};

// A refused index leaves both the selection and the key frame flag alone. A valid one also asks
// for a key frame, so the viewer can start decoding the new picture.
TEST_F(ControlHandler, SelectMonitorSwitchesOnlyToAnExistingMonitor) {
  deliver(R"({"type":"select_monitor","monitorIndex":2})");
  EXPECT_EQ(ctx.controls->selected_monitor.load(), 0u);
  EXPECT_FALSE(ctx.controls->keyframe_requested.load());
  deliver(R"({"type":"select_monitor","monitorIndex":1})");
  EXPECT_EQ(ctx.controls->selected_monitor.load(), 1u);
  EXPECT_TRUE(ctx.controls->keyframe_requested.load());
  ctx.controls->keyframe_requested = false;
  deliver(R"({"type":"request_keyframe","x":1})");
  EXPECT_TRUE(ctx.controls->keyframe_requested.load());
}

TEST_F(ControlHandler, QualityHintsAreKeptWithinTheirRanges) {
  struct Case {
    const char* text;
    std::uint32_t bps, fps;
  };
  // Kilobits are multiplied by 1000 and then held between 300000 and 12000000 bits per second; the
  // frame rate is held between 10 and 60. 50000 kbps would be 50000000 and becomes 12000000, while
  // 2500 gives 2500000 unchanged.
  const Case cases[] = {
      {R"({"type":"quality_hint","maxBitrateKbps":0,"targetFps":0})", 300000, 10},
      {R"({"type":"quality_hint","maxBitrateKbps":50000,"targetFps":240})", 12000000, 60},
      {R"({"type":"quality_hint","maxBitrateKbps":2500,"targetFps":24})", 2500000, 24},
  };
  for (const auto& c : cases) {
    deliver(c.text);
    EXPECT_EQ(ctx.controls->target_bitrate_bps.load(), c.bps) << c.text;
    EXPECT_EQ(ctx.controls->target_fps.load(), c.fps) << c.text;
  }
  deliver(R"({"type":"quality_hint","maxBitrateKbps":1000})");  // unreadable: nothing applied
  // Still the value left by the last case in the loop. Had the message without targetFps been
  // applied in part, this would be 1000000.
  EXPECT_EQ(ctx.controls->target_bitrate_bps.load(), 2500000u);
}

TEST_F(ControlHandler, CallSignalsQueueUpToTheLimitAndNeverAsControlMessages) {
  // The call_ prefix decides where a message goes, so this one is queued and requests no key frame
  // despite the rest of its type.
  deliver(R"({"type":"call_request_keyframe"})");
  EXPECT_FALSE(ctx.controls->keyframe_requested.load());
  // With the message above, 260 signals are sent: that one and n = 1 to 259. It takes slot 0, so
  // slot 255 holds n = 255, which shows that the oldest are kept and what comes after the limit is
  // dropped.
  for (int i = 1; i < 260; ++i) deliver(R"({"type":"call_ice","n":)" + std::to_string(i) + "}");
  auto first = take_call_signals(*ctx.call_signals);
  ASSERT_EQ(first.size(), kCallSignalQueueLimit);
  EXPECT_EQ(first[0], R"({"type":"call_request_keyframe"})");
  EXPECT_EQ(first[255], R"({"type":"call_ice","n":255})");
  // Taking the signals empties the queue, so a second take finds nothing.
  EXPECT_TRUE(take_call_signals(*ctx.call_signals).empty());
  deliver(R"({ "type" : "call_x" })");  // relayed byte for byte
  EXPECT_EQ(take_call_signals(*ctx.call_signals), std::vector<std::string>{R"({ "type" : "call_x" })"});
}

// The messages that are meant to be dropped each carry their own type, so if the final comparison
// fails, the extra entry tells which envelope got through.
TEST_F(ControlHandler, DropsUnsealedReplayedAndForeignEnvelopes) {
  handle_control_message(ctx, R"({"type":"call_plain"})");
  std::string sealed = viewer.seal(kControlLabel, R"({"type":"call_once"})");
  handle_control_message(ctx, sealed);
  handle_control_message(ctx, sealed);  // replayed
  // The label is part of what the MAC covers, so an envelope sealed for the input channel does not
  // verify on the control channel, even with the right keys.
  handle_control_message(ctx, viewer.seal(kInputLabel, R"({"type":"call_other_label"})"));
  // Keys are derived from the id and the token together; a different token alone is enough to make
  // the MAC fail.
  test::ViewerCrypto stranger{"sess-1", "another token"};
  handle_control_message(ctx, stranger.seal(kControlLabel, R"({"type":"call_stranger"})"));
  EXPECT_EQ(take_call_signals(*ctx.call_signals), std::vector<std::string>{R"({"type":"call_once"})"});
}

TEST(CallSignals, SendRefusesWhatIsNotACallSignal) {
  // The error is about the text although the channel is null, so the content check comes before
  // the channel is needed.
  EXPECT_EQ(send_call_signal(nullptr, R"({"type":"ping","timestamp":1})").error().text(),
            "only call_* messages may be sent");
}

}  // namespace
