// The call's pure rules and its media paths short of the network: the raw-body header rules, the Opus cutting
// of pushed PCM into 20 ms packets, the video sample durations and encodable sizes, the bounded queue of
// received samples, and pending pulls answered at once by close and replace.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <future>
#include <limits>

#include "call/call.hpp"
#include "support/block_on.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

// Test PCM as the push commands take it: mono 16-bit samples, low byte first. The tone is a sine
// of amplitude 8000 that advances 0.0575 radians a sample, about 440 Hz at 48 kHz.
std::vector<std::uint8_t> pcm_bytes(std::size_t samples) {
  std::vector<std::uint8_t> out(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    // The value goes through int16_t first, because converting a negative double straight to an
    // unsigned type is undefined. A sample of -2 becomes 0xfffe and is stored as fe, ff.
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(i * 0.0575)));
    out[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

// A registry holding one call with no event callback, for tests that look at the session's state
// directly.
std::shared_ptr<call::CallRegistry> registry_with(const std::string& id, call::CallTimings t = {}) {
  auto reg = std::make_shared<call::CallRegistry>();
  auto r = test::block_on(call::call_create(reg, id, {}, nullptr, t));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return reg;
}

// Expects the call to exist. The returned pointer keeps the session alive after it has left the
// registry, which the close and replace test relies on.
std::shared_ptr<call::CallSession> session(const std::shared_ptr<call::CallRegistry>& reg, const std::string& id) {
  return test::block_on(call::get_call(reg, id)).value();
}

call::RawRequest request(call::Headers h, std::optional<std::vector<std::uint8_t>> body) {
  return {std::move(h), std::move(body)};
}

// Turns success into "ok", so that good and bad cases fit in one table of expected texts.
std::string error_of(const Result<void>& r) { return r.ok() ? "ok" : r.error().text(); }

}  // namespace

TEST(CallRules, DecimalHeaderValues) {
  // One leading plus and leading zeros are accepted; blanks, a minus, a second sign or any other
  // character refuse the whole text. The limit is exact: 2^64 - 1 is read, and 2^64 gives nothing
  // instead of wrapping to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"640", 640},
      {"+640", 640},
      {"0640", 640},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-640", std::nullopt},
      {" 640", std::nullopt},
      {"640 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"6x4", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The quotes in the message make a leading or trailing blank visible.
  for (const auto& [text, want] : cases) EXPECT_EQ(call::parse_decimal(text), want) << "'" << text << "'";
}

TEST(CallRules, HeadersAndBodies) {
  // Values at the edge of the readable set: empty and with a tab are accepted, bytes above ASCII
  // and a newline are not.
  call::Headers h = {{"x-call-id", ""}, {"x-width", "64\t"}, {"x-height", "caf\xc3\xa9"}, {"x-bad", "a\nb"}};
  EXPECT_EQ(call::header_value(h, "x-call-id"), std::string_view(""));  // empty counts as present
  EXPECT_EQ(call::header_value(h, "x-width"), std::string_view("64\t"));
  EXPECT_FALSE(call::header_value(h, "x-height"));  // not visible ASCII
  EXPECT_FALSE(call::header_value(h, "x-bad"));
  EXPECT_FALSE(call::header_value(h, "x-missing"));
  // A header that is there but unreadable is reported with the same text as one that is absent.
  EXPECT_EQ(call::required_header(h, "x-height").error().text(), "missing header x-height");
  call::RawRequest json_body{h, std::nullopt};
  // No body value at all stands for a request that came with JSON; an empty vector would still
  // count as binary.
  EXPECT_EQ(call::raw_body_bytes(json_body).error().text(), "expected a binary body");
  call::RawRequest raw{h, std::vector<std::uint8_t>{1, 2}};
  EXPECT_EQ(call::raw_body_bytes(raw).value(), (std::vector<std::uint8_t>{1, 2}));
  // The frame length in 128 bits: a product that wraps 64 bits is refused, never taken modulo.
  EXPECT_EQ(call::i420_frame_bytes(640, 480), 460800u);
  // An odd width passes here, 1 * 720 * 3 / 2 = 1080: this function judges only the length, and
  // the evenness rule belongs to is_encodable_size.
  EXPECT_EQ(call::i420_frame_bytes(1, 720), 1080u);
  // 2^32 * 2^32 is 2^64, which would be 0 in 64 bits and would make an empty body look right.
  EXPECT_FALSE(call::i420_frame_bytes(std::uint64_t{1} << 32, std::uint64_t{1} << 32));
  EXPECT_FALSE(call::i420_frame_bytes(std::numeric_limits<std::uint64_t>::max(), 2));
  // The product of the two sides still fits 128 bits, but three times that product does not, so
  // the range must be checked before the multiplication by 3.
  EXPECT_FALSE(
      call::i420_frame_bytes(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()));
  // The result fits although a step on the way does not: 2^62 * 2 * 3 is above 2^64, and halved it
  // is 3 * 2^62, which is below.
  EXPECT_EQ(call::i420_frame_bytes(std::uint64_t{1} << 62, 2), (std::uint64_t{1} << 62) * 3);
  // Encodable sizes.
  for (auto [w, h2, want] :
       std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>>{{1920, 1080, true},
                                                                   {640, 480, true},
                                                                   {2, 2, true},
                                                                   {1922, 1080, false},
                                                                   {1920, 1082, false},
                                                                   {641, 480, false},
                                                                   {640, 481, false},
                                                                   {0, 480, false},
                                                                   {std::uint64_t{1} << 40, 2, false}})
    EXPECT_EQ(call::is_encodable_size(w, h2), want) << w << "x" << h2;
}

TEST(CallRules, VideoSampleDurations) {
  const auto t = call::Clock::now();
  // With no earlier frame there is no gap to measure, so a fixed 66 ms is used, about 15 frames a
  // second.
  EXPECT_EQ(call::call_sample_duration(std::nullopt, t), 66ms);
  EXPECT_EQ(call::call_sample_duration(t, t + 40ms), 40ms);
  // The gap is held between 1 ms and 2000 ms, so a long pause of 5 s counts as 2 s and no sample
  // ever has a zero duration.
  EXPECT_EQ(call::call_sample_duration(t, t + 5s), 2000ms);
  EXPECT_EQ(call::call_sample_duration(t, t), 1ms);
  // A negative gap must end at the lower bound too and not turn into a huge unsigned duration.
  EXPECT_EQ(call::call_sample_duration(t + 1s, t), 1ms);  // the clock reads earlier
}

TEST(CallMedia, PushedAudioIsCutIn20msPackets) {
  auto reg = registry_with("a");
  auto s = session(reg, "a");
  // 0 or 1 byte: nothing.
  EXPECT_TRUE(call::encode_pending_audio(*s, {}).value().empty());
  // One byte is half a sample. It is dropped and not kept for the next push, so each push starts
  // on a sample boundary.
  std::vector<std::uint8_t> one{7};
  EXPECT_TRUE(call::encode_pending_audio(*s, one).value().empty());
  EXPECT_TRUE(s->pending_pcm.empty());
  // 1000 samples: one packet, 40 pending; 920 more: exactly one more.
  auto p = call::encode_pending_audio(*s, pcm_bytes(1000)).value();
  EXPECT_EQ(p.size(), 1u);
  // 1000 - 960 = 40 samples wait for the next push; the 920 pushed next complete a packet of
  // exactly 960 and leave nothing.
  EXPECT_EQ(s->pending_pcm.size(), 40u);
  EXPECT_EQ(call::encode_pending_audio(*s, pcm_bytes(920)).value().size(), 1u);
  EXPECT_TRUE(s->pending_pcm.empty());
  // 2400 in one push: two packets, 480 pending. Each packet decodes to 960 samples.
  auto two = call::encode_pending_audio(*s, pcm_bytes(2400)).value();
  ASSERT_EQ(two.size(), 2u);
  // 2400 = 2 * 960 + 480. This rest stays in the session and counts in the push through the
  // command below.
  EXPECT_EQ(s->pending_pcm.size(), 480u);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can hold, so the buffer suits
  // any packet.
  std::vector<std::int16_t> out(5760);
  for (auto& pkt : two) EXPECT_EQ(opus_decode(dec, pkt.data(), static_cast<int>(pkt.size()), out.data(), 5760, 0), 960);
  opus_decoder_destroy(dec);
  // Through the command: no track before negotiation, so nothing is counted as sent; the tail stays pending.
  EXPECT_EQ(error_of(test::block_on(call::call_push_audio(reg, request({{"x-call-id", "a"}}, pcm_bytes(500))))), "ok");
  // The 480 left over and the 500 just pushed make 980: one packet is cut, though there is no
  // track to carry it, and 20 samples remain.
  EXPECT_EQ(s->pending_pcm.size(), 980u - 960u);
  EXPECT_EQ(s->audio_sent.load(), 0u);
  test::block_on(call::call_close(reg, "a"));
}

TEST(CallMedia, PushCommandTexts) {
  auto reg = registry_with("c");
  auto push_video = [&](call::Headers h, std::optional<std::vector<std::uint8_t>> body) {
    return error_of(test::block_on(call::call_push_video(reg, request(std::move(h), std::move(body)))));
  };
  // The right length for 640x480, 460800 bytes. Rows that use it with a bad header show that the
  // header is judged before the body.
  const std::vector<std::uint8_t> vga(640 * 480 * 3 / 2, 128);
  struct Case {
    call::Headers h;
    std::optional<std::vector<std::uint8_t>> body;
    std::string want;
  };
  // The rows follow the order of the checks: call id header, lookup of the call, width, height,
  // kind of body, length, encodable size. An empty id counts as present and fails in the lookup,
  // hence the two blanks in "call  not found".
  const std::vector<Case> cases = {
      {{}, vga, "missing header x-call-id"},
      {{{"x-call-id", "caf\xc3\xa9"}}, vga, "missing header x-call-id"},
      {{{"x-call-id", ""}}, vga, "call  not found"},
      {{{"x-call-id", "ghost"}}, vga, "call ghost not found"},
      {{{"x-call-id", "c"}, {"x-height", "480"}}, vga, "missing header x-width"},
      {{{"x-call-id", "c"}, {"x-width", "-640"}, {"x-height", "480"}}, vga, "bad x-width"},
      {{{"x-call-id", "c"}, {"x-width", "640 "}, {"x-height", "480"}}, vga, "bad x-width"},
      {{{"x-call-id", "c"}, {"x-width", ""}, {"x-height", "480"}}, vga, "bad x-width"},
      {{{"x-call-id", "c"}, {"x-width", "+"}, {"x-height", "480"}}, vga, "bad x-width"},
      {{{"x-call-id", "c"}, {"x-width", "640"}}, vga, "missing header x-height"},
      {{{"x-call-id", "c"}, {"x-width", "640"}, {"x-height", "4x"}}, vga, "bad x-height"},
      {{{"x-call-id", "c"}, {"x-width", "640"}, {"x-height", "480"}}, std::nullopt, "expected a binary body"},
      {{{"x-call-id", "c"}, {"x-width", "1"}, {"x-height", "720"}},
       std::vector<std::uint8_t>(1080),
       "bad video frame 1x720 (1080 bytes)"},
      {{{"x-call-id", "c"}, {"x-width", "640"}, {"x-height", "480"}},
       std::vector<std::uint8_t>(460799),
       "bad video frame 640x480 (460799 bytes)"},
      // 2^32 x 2^32 wraps to 0 in 64-bit arithmetic: still refused.
      {{{"x-call-id", "c"}, {"x-width", "4294967296"}, {"x-height", "4294967296"}},
       vga,
       "bad video frame 4294967296x4294967296 (460800 bytes)"},
      {{{"x-call-id", "c"}, {"x-width", "641"}, {"x-height", "480"}},
       std::vector<std::uint8_t>(641 * 480 * 3 / 2),
       "I420 frame 641x480 is not an encodable size"},
      {{{"x-call-id", "c"}, {"x-width", "1922"}, {"x-height", "1080"}},
       std::vector<std::uint8_t>(1922 * 1080 * 3 / 2),
       "I420 frame 1922x1080 is not an encodable size"},
      {{{"x-call-id", "c"}, {"x-width", "0640"}, {"x-height", "+480"}}, vga, "ok"},
  };
  // The rows share one call, and only the last gets as far as the encoder. The state checked below
  // is therefore that of a call which has taken exactly one frame.
  for (const auto& c : cases) EXPECT_EQ(push_video(c.h, c.body), c.want);
  EXPECT_EQ(error_of(test::block_on(call::call_push_audio(reg, request({}, pcm_bytes(2))))),
            "missing header x-call-id");
  // With the call id in order, the missing binary body is the next thing to fail.
  EXPECT_EQ(error_of(test::block_on(call::call_push_audio(reg, request({{"x-call-id", "c"}}, std::nullopt)))),
            "expected a binary body");
  // The first frame was a key frame and made an encoder; a new size makes a new one and forces a key frame.
  auto s = session(reg, "c");
  // The first frame used up any request for a key frame, so the flag must be down again.
  EXPECT_FALSE(s->force_keyframe->load());
  ASSERT_TRUE(s->video.encoder);
  EXPECT_EQ(s->video.encoder->capture_width(), 640u);
  // Kept to compare with: this time changes exactly when a further key frame is forced, which lets
  // the test see key frames without decoding.
  const auto first_idr = s->video.last_idr_at;
  ASSERT_TRUE(first_idr);
  EXPECT_EQ(push_video({{"x-call-id", "c"}, {"x-width", "640"}, {"x-height", "480"}}, vga), "ok");
  EXPECT_EQ(s->video.last_idr_at, first_idr);  // no request, not 3 s old: no key frame
  EXPECT_EQ(push_video({{"x-call-id", "c"}, {"x-width", "1280"}, {"x-height", "720"}},
                       std::vector<std::uint8_t>(1280 * 720 * 3 / 2, 90)),
            "ok");
  EXPECT_EQ(s->video.encoder->capture_width(), 1280u);
  EXPECT_NE(s->video.last_idr_at, first_idr);
  // A key frame comes again once the last forced one is 3 s old.
  const auto old_idr = call::Clock::now() - 3001ms;
  // The time is moved back by hand instead of waiting three seconds. The size is unchanged and no
  // request is pending, so age alone can cause the next key frame.
  s->video.last_idr_at = old_idr;
  EXPECT_EQ(push_video({{"x-call-id", "c"}, {"x-width", "1280"}, {"x-height", "720"}},
                       std::vector<std::uint8_t>(1280 * 720 * 3 / 2, 91)),
            "ok");
  // The new time is taken after the push began, hence more than 3000 ms after the old one.
  EXPECT_GT(*s->video.last_idr_at, old_idr + 3000ms);
  // An unencodable size is refused before the encoder: it keeps the encoder and a pending key-frame request.
  const auto idr = s->video.last_idr_at;
  // Raised by hand, so that losing the request on a refused frame would show: the flag must still
  // be up afterwards.
  s->force_keyframe->store(true);
  EXPECT_EQ(push_video({{"x-call-id", "c"}, {"x-width", "1922"}, {"x-height", "1080"}},
                       std::vector<std::uint8_t>(1922 * 1080 * 3 / 2)),
            "I420 frame 1922x1080 is not an encodable size");
  EXPECT_EQ(s->video.encoder->capture_width(), 1280u);
  EXPECT_EQ(s->video.last_idr_at, idr);
  EXPECT_TRUE(s->force_keyframe->load());
  test::block_on(call::call_close(reg, "c"));
  // After the close the lookup fails first, even for a frame that was accepted before.
  EXPECT_EQ(push_video({{"x-call-id", "c"}, {"x-width", "640"}, {"x-height", "480"}}, vga), "call c not found");
}

TEST(CallMedia, TheReceivedSampleQueueKeepsTheNewest12000) {
  auto reg = registry_with("q");
  auto s = session(reg, "q");
  // Each sample holds its own index, which fits 16 bits up to 19999, so a value read back tells
  // which sample it was.
  std::vector<std::int16_t> samples(20000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i);
  // In pieces and in one: the newest 12000 either way.
  for (std::size_t i = 0; i < samples.size(); i += 960)
    call::queue_incoming_pcm(*s, std::span(samples).subspan(i, std::min<std::size_t>(960, samples.size() - i)));
  // The cap is 12000 samples, 250 ms at 48 kHz. The oldest go first, which bounds the delay when
  // nobody pulls.
  EXPECT_EQ(s->incoming_pcm.size(), 12000u);
  auto bytes = test::block_on(call::call_pull_audio(reg, "q")).value();
  // One pull takes the whole queue, two bytes a sample, and leaves it empty for the next part.
  ASSERT_EQ(bytes.size(), 24000u);
  // 20000 - 12000 = 8000 is the oldest index kept, and 19999 in the last two bytes is the newest.
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 8000);
  EXPECT_EQ(bytes[23998] | bytes[23999] << 8, 19999);
  // A single push longer than the cap must also keep its tail and not its head.
  call::queue_incoming_pcm(*s, samples);
  bytes = test::block_on(call::call_pull_audio(reg, "q")).value();
  ASSERT_EQ(bytes.size(), 24000u);
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 8000);
  // Empty queue: an empty reply after the wait.
  EXPECT_TRUE(test::block_on(call::call_pull_audio(reg, "q")).value().empty());
  // The frame poll behaves the same way: no frame newer than 0 within its wait is an empty success
  // and not an error.
  EXPECT_TRUE(test::block_on(call::call_next_video_frame(reg, "q", 0)).value().empty());
  test::block_on(call::call_close(reg, "q"));
}

TEST(CallMedia, CloseAndReplaceWakePendingPolls) {
  call::CallTimings slow;
  // Far longer than the 20 s the test waits for an answer, so a reply in time cannot come from the
  // poll running out.
  slow.pcm_poll_timeout = 60s;
  slow.frame_poll_timeout = 60s;
  auto reg = registry_with("w", slow);
  // Replace comes first because it leaves a new call "w", which the second round fetches and
  // closes. The other order would leave no call to replace.
  for (bool replace : {true, false}) {
    // Held across the change so that the state of the old session can still be checked once the
    // registry no longer has it.
    auto old = session(reg, "w");
    // Each poll blocks its thread until it is answered, so both run on threads of their own while
    // this one closes or replaces the call.
    auto audio = std::async(std::launch::async, [&] { return test::block_on(call::call_pull_audio(reg, "w")); });
    auto video =
        std::async(std::launch::async, [&] { return test::block_on(call::call_next_video_frame(reg, "w", 0)); });
    // Both are parked once the notifiers have waiters (the polls found nothing).
    ASSERT_TRUE(test::wait_until(
        [&] { return old->audio_notify.has_waiters() && old->frame_slot->notifier.has_waiters(); }, 20s));
    if (replace)
      ASSERT_TRUE(test::block_on(call::call_create(reg, "w", {}, nullptr, slow)).ok());
    else
      test::block_on(call::call_close(reg, "w"));
    // Answered at once (long before the 60 s wait), empty.
    ASSERT_EQ(audio.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(video.wait_for(20s), std::future_status::ready);
    // A woken poll succeeds with an empty body; the caller learns that the call is gone from its
    // next request.
    EXPECT_TRUE(audio.get().value().empty());
    EXPECT_TRUE(video.get().value().empty());
    EXPECT_TRUE(old->closed->load());
    EXPECT_TRUE(old->peer_connection->is_closed());
  }
  // The second round closed the call, and nothing took its place.
  EXPECT_EQ(test::block_on(call::get_call(reg, "w")).error().text(), "call w not found");
  test::block_on(call::call_close(reg, "w"));  // again: nothing
}

TEST(CallRules, CreateOptions) {
  using J = json::Json;
  // The options may be an object, where an unknown key such as "x" is ignored, or an array that
  // gives the fields by position.
  EXPECT_TRUE(call::read_call_create_options(J::parse(R"({"iceServers":[],"x":1})")).ok());
  EXPECT_TRUE(call::read_call_create_options(J::parse(R"([[]])")).ok());
  EXPECT_TRUE(call::read_call_create_options(J::parse(R"([[{"urls":"stun:10.78.0.1:3478"}]])")).ok());
  // The positional form needs exactly one element: [] has too few and [[],[]] too many. The object
  // form needs iceServers, and it must be a list.
  for (const char* bad : {"[]", "[[],[]]", "{}", "5", "\"x\"", "null", R"({"iceServers":5})"})
    EXPECT_FALSE(call::read_call_create_options(J::parse(bad)).ok()) << bad;
  // For a value of the wrong kind the message names the type that was expected.
  EXPECT_NE(call::read_call_create_options(J::parse("5")).error().text().find("struct CallCreateOptions"),
            std::string::npos);
}

TEST(CallMedia, AnOversizedRemotePictureIsDroppedUnallocated) {
  // The decoder's planes are never read for a picture beyond 4096 on a side: no packet is built.
  std::vector<std::uint8_t> row(64);
  // All three planes point at the same 64 bytes with a stride of 1, far less than one row of 8192.
  // The size must be refused before a plane is read, or the copy would run past the buffer.
  viewer::PictureView pic{
      .width = 8192, .height = 64, .y = row.data(), .u = row.data(), .v = row.data(), .y_stride = 1, .uv_stride = 1};
  auto slot = std::make_shared<viewer::FrameSlot>();
  std::uint32_t n = 0;
  auto r = viewer::publish_to_slot(*slot, pic, n);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "picture 8192x64 is larger than 4096 on a side");
  // A refused picture uses up no number and leaves the slot empty, so the next good one is still
  // number 1.
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(slot->frame);
  // A picture in range is published as number 1.
  std::vector<std::uint8_t> y(16 * 16, 50), uv(8 * 8, 128);
  // The chroma planes have half the width and height of the luma plane, 8x8 for 16x16, with a
  // stride of their own.
  viewer::PictureView ok{
      .width = 16, .height = 16, .y = y.data(), .u = uv.data(), .v = uv.data(), .y_stride = 16, .uv_stride = 8};
  ASSERT_TRUE(viewer::publish_to_slot(*slot, ok, n).ok());
  EXPECT_EQ(n, 1u);
  // The counter passed in and the slot's sequence move together.
  EXPECT_EQ(slot->sequence, 1u);
}
