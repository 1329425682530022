#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "rtc/gst_support.hpp"
#include "rtc/ice_setup.hpp"
#include "support/block_on.hpp"
#include "rtc/page_events.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/receive_buffer.hpp"

using namespace kiv;
using namespace kiv::rtc;

// The near misses show where the line runs: "br0" and "dock" stay while "br-1a2b" and "docker0"
// go. Letter case doesn't matter, and some words count anywhere in the name, as in "my-wsl-net".
// The name "lo" passes here; loopback is refused by address in the next test.
TEST(IceSetup, InterfaceFilter) {
  for (const char* name : {"eth0", "wlan0", "enp3s0", "br0", "lo", "dock", ""})
    EXPECT_TRUE(keep_network_interface(name)) << name;
  for (const char* name : {"docker0", "Docker0", "br-1a2b", "veth12", "virbr0", "vboxnet0", "vmnet8", "lxcbr0",
                           "lxdbr0", "cni0", "flannel.1", "vEthernet (WSL)", "my-wsl-net", "Ethernet (Hyper-V)",
                           "xVETHERNETx", "VirtualBox Host", "VMware Network"})
    EXPECT_FALSE(keep_network_interface(name)) << name;
}

// Only IPv4 gets through: even an IPv4 address in its mapped IPv6 form is refused. Loopback,
// unspecified and link-local ranges go too, as does text that doesn't parse.
TEST(IceSetup, AddressFilter) {
  for (const char* a : {"192.168.1.20", "10.0.0.5", "100.64.1.1"}) EXPECT_TRUE(keep_candidate_ip(a)) << a;
  for (const char* a : {"127.0.0.1", "127.255.0.9", "0.0.0.0", "169.254.10.1", "::1", "2001:db8::1", "fe80::1",
                        "::ffff:10.0.0.1", "not an address"})
    EXPECT_FALSE(keep_candidate_ip(a)) << a;
}

TEST(IceSetup, ReadsServerListsAndConvertsThem) {
  // Mixes the accepted forms: urls as a string or a list, and an entry as an array of url,
  // username and credential. Non-string list items and unknown keys are dropped without an error.
  auto list = read_ice_server_config_text(
      R"([{"urls":"stun:s.example:3478"},
          {"urls":["turn:t.example:3478?transport=udp",5,"turns:t.example:443"],"username":"u","credential":"c","x":1},
          {"urls":7}, {"urls":{"a":1}}, {"urls":null}, ["stun:p.example", null, "pw"]])");
  ASSERT_TRUE(list.ok()) << list.error().text();
  auto servers = to_rtc_ice_servers(*list);
  // Entries with unusable urls keep their place with an empty list, so six entries in give six out
  // and the indices below match the input.
  ASSERT_EQ(servers.size(), 6u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:s.example:3478"});
  EXPECT_EQ(servers[0].username, "");
  EXPECT_EQ(servers[0].credential, "");
  EXPECT_EQ(servers[1].urls, (std::vector<std::string>{"turn:t.example:3478?transport=udp", "turns:t.example:443"}));
  EXPECT_EQ(servers[1].username, "u");
  EXPECT_EQ(servers[1].credential, "c");
  for (int i : {2, 3, 4}) EXPECT_TRUE(servers[i].urls.empty()) << i;
  EXPECT_EQ(servers[5].urls, std::vector<std::string>{"stun:p.example"});
  EXPECT_EQ(servers[5].credential, "pw");
  EXPECT_TRUE(read_ice_server_config_text("[]").ok());

  // Unlike a urls value of the wrong type, these fail the whole list: a top level that isn't an
  // array, missing urls, a repeated key, a login field that isn't a string, or an entry that is
  // neither object nor array.
  for (const char* bad :
       {R"({"urls":"stun:x"})", R"([{"username":"u"}])", R"([{"urls":"a","urls":"b"}])",
        R"([{"urls":"a","username":5}])", R"([{"urls":"a","credential":true}])", R"(["a","b"])", R"([5])", "null"})
    EXPECT_FALSE(read_ice_server_config_text(bad).ok()) << bad;
}

TEST(Records, CandidatesAndDescriptionsReadAndWriteTheirJson) {
  auto c = read_ice_candidate_init(
      json::parse(R"({"sdpMLineIndex":0,"candidate":"candidate:1 1 udp 2 1.2.3.4 5 typ host","x":1})").value());
  ASSERT_TRUE(c.ok());
  // Output has a fixed key order and writes absent fields as null. The unknown key "x" from the
  // input is gone.
  EXPECT_EQ(
      json::dump(to_json(*c)),
      R"({"candidate":"candidate:1 1 udp 2 1.2.3.4 5 typ host","sdpMid":null,"sdpMLineIndex":0,"usernameFragment":null})");
  EXPECT_FALSE(read_ice_candidate_init(json::parse(R"({"sdpMid":"0"})").value()).ok());
  // The line index is a 16-bit number, so 70000 is above its largest value of 65535 and must be
  // refused, not wrapped to 4464.
  EXPECT_FALSE(read_ice_candidate_init(json::parse(R"({"candidate":"c","sdpMLineIndex":70000})").value()).ok());
  auto d = read_session_description(json::parse(R"({"sdp":"v=0","type":"answer"})").value());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(json::dump(to_json(*d)), R"({"type":"answer","sdp":"v=0"})");
  EXPECT_FALSE(read_session_description(json::parse(R"({"sdp":"v=0","type":"bogus"})").value()).ok());
}

TEST(Records, ValidatesWhatTheStackWouldAcceptBlindly) {
  EXPECT_TRUE(
      validate_candidate_text("candidate:842163049 1 udp 1677729535 10.0.0.2 50000 typ srflx raddr 10.0.0.1 rport 5")
          .ok());
  // The SDP attribute prefix, an upper-case transport and a host name in place of an address are
  // all valid.
  EXPECT_TRUE(validate_candidate_text("a=candidate:1 1 UDP 2122260223 abc-def.local 9 typ host").ok());
  // Each text breaks one thing in an otherwise plausible candidate, for example component 0, a
  // port above 65535, "type" for "typ", or a priority that isn't a number.
  for (const char* bad : {"", "garbage", "candidate:", "candidate:1 1 udp 1 1.2.3.4 5 typ bogus",
                          "candidate:1 0 udp 1 1.2.3.4 5 typ host", "candidate:1 1 sctp 1 1.2.3.4 5 typ host",
                          "candidate:1 1 udp 1 1.2.3.4 70000 typ host", "candidate:1 1 udp 1 1.2.3.4 5 type host",
                          "candidate:1 1 udp x 1.2.3.4 5 typ host", "candidate:1 1 udp 1 bad!addr 5 typ host"})
    EXPECT_FALSE(validate_candidate_text(bad).ok()) << bad;
  EXPECT_TRUE(
      validate_sdp(
          "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n")
          .ok());
  // Refused for lacking a media section, for not starting with the version line, or for a line
  // without the letter and equals sign.
  for (const char* bad : {"", "hello", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
                          "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/AVP 0\r\n",
                          "v=0\r\nnot a line\r\nm=audio 9 RTP/AVP 0\r\n"})
    EXPECT_FALSE(validate_sdp(bad).ok()) << bad;
}

// An SSRC given in the list picks the media section, and the ids are then replaced throughout that
// section.
TEST(Records, TrackIdsReplaceTheStacksOwnInTheirSectionOnly) {
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video0\r\na=ssrc-group:FID 11 12\r\n"
      "a=ssrc:11 msid:user1@host-a webrtctransceiver0\r\na=ssrc:11 cname:user1@host-a\r\n"
      "a=ssrc:12 msid:user1@host-a webrtctransceiver0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=msid:other track\r\n"
      "a=ssrc:33 msid:other track\r\n";
  // 11 is in the video section, so 12, its partner in the FID group, gets the new ids as well. One
  // a=msid line is added before the first SSRC line. The cname line and the audio section stay as
  // they are, and 99 matches nothing.
  auto out = with_track_ids(sdp, {{11, "kiv-stream", "kiv-desktop"}, {99, "unused", "unused"}});
  EXPECT_EQ(out,
            "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video0\r\na=ssrc-group:FID 11 12\r\n"
            "a=msid:kiv-stream kiv-desktop\r\n"
            "a=ssrc:11 msid:kiv-stream kiv-desktop\r\na=ssrc:11 cname:user1@host-a\r\n"
            "a=ssrc:12 msid:kiv-stream kiv-desktop\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio1\r\na=msid:other track\r\n"
            "a=ssrc:33 msid:other track\r\n");
  // Already announced: the same text again. No ids: left alone.
  EXPECT_EQ(with_track_ids(out, {{11, "kiv-stream", "kiv-desktop"}}), out);
  // One empty id is enough to leave the text unchanged.
  EXPECT_EQ(with_track_ids(sdp, {{11, "", "kiv-desktop"}}), sdp);
}

TEST(Records, CandidatePairText) {
  // The remote side has no related address, so that part of the text is left out instead of
  // printing an empty one.
  CandidatePair p{{"udp", "relay", "10.0.0.1", 5000, "10.0.0.2", 6000}, {"udp", "host", "10.0.0.3", 7000, {}, {}}};
  EXPECT_EQ(p.to_string(), "(local) udp relay 10.0.0.1:5000 related 10.0.0.2:6000 <-> (remote) udp host 10.0.0.3:7000");
}

namespace {
template <class T>
T run(runtime::Task<T> task) {
  return kiv::test::block_on(std::move(task));
}
}  // namespace

// No network is needed to build a peer and refuse what webrtcbin itself would take without a word.
TEST(PeerConnection, RefusesGarbageAndTearsDownWhenDroppedUnclosed) {
  // No session is connected here, so each refusal comes from the peer's own checks of its
  // arguments and state.
  auto pc = PeerConnection::create(PeerConfig{});
  ASSERT_TRUE(pc.ok()) << pc.error().text();
  ASSERT_TRUE((*pc)->create_data_channel("kiv-control").ok());
  auto offer = run((*pc)->create_offer());
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  EXPECT_EQ(offer->type, "offer");
  EXPECT_NE(offer->sdp.find("m=application"), std::string::npos);
  EXPECT_FALSE(run((*pc)->set_remote_description({"answer", "this is not SDP"})).ok());
  // The SDP is valid this time, so it is the type that gets refused.
  EXPECT_FALSE(run((*pc)->set_remote_description({"rollback", offer->sdp})).ok());
  // The candidate itself is well formed; what is wrong is the order. This is the error that makes
  // callers hold candidates back until the remote description is set.
  auto early = run((*pc)->add_ice_candidate({"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0, {}}));
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().text().find("before the remote description"), std::string::npos);
  // There is no remote offer to answer, since both attempts above failed.
  EXPECT_FALSE(run((*pc)->create_answer()).ok());
  EXPECT_FALSE((*pc)->add_track({MediaKind::Video, "v", "s", "video/VP8", 90000, 0, ""}).ok());
  // Dropped without close(): the pipeline is stopped on the blocking pool.
  pc->reset();
  // A new peer must work after the previous one was dropped unclosed.
  auto again = PeerConnection::create(PeerConfig{});
  ASSERT_TRUE(again.ok());
  run((*again)->close());
  run((*again)->close());  // a second close is a no-op
  EXPECT_TRUE((*again)->is_closed());
  EXPECT_FALSE(run((*again)->create_offer()).ok());
}

// A session may be ended while it is still being built: operations that meet the close end, none hangs.
TEST(PeerConnection, CloseWhileOperationsRunNeverHangs) {
  // The rounds vary where the close lands. Round 0 closes at once and skips the local description;
  // round 5 sets it and closes after 5 ms; round 9 sets it but closes without a delay.
  for (int i = 0; i < 12; ++i) {
    auto pc = PeerConnection::create(PeerConfig{});
    ASSERT_TRUE(pc.ok());
    ASSERT_TRUE((*pc)->create_data_channel("kiv-control").ok());
    ASSERT_TRUE((*pc)
                    ->add_track({MediaKind::Video, "kiv-desktop", "kiv-stream", "video/H264", 90000, 0,
                                 "packetization-mode=1;profile-level-id=42001f"})
                    .ok());
    // Shared between the test and the task, so the promise stays valid whichever of them finishes
    // first.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    runtime::spawn(
        [](std::shared_ptr<PeerConnection> p, std::shared_ptr<std::promise<void>> d, int n) -> runtime::Task<void> {
          auto o = co_await p->create_offer();
          if (o && n % 2) (void)co_await p->set_local_description(*o);
          (void)co_await p->get_stats();
          // Reached once each awaited operation has ended, whether it succeeded or failed. The
          // errors are ignored, as ending is what is tested.
          d->set_value();
        }(*pc, done, i));
    if (i % 3) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    run((*pc)->close());
    // The time limit turns a hang into a failure that names the round.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << i;
  }
}

TEST(ReceiveBuffer, TheWaitFollowsTheMeasuredLink) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    LinkMeasure measure;
    milliseconds floor, wait;
  };
  const std::vector<Case> cases = {
      // Nothing measured yet: four tries at an assumed 50 ms resend, each with its turn in the RTCP.
      {"unmeasured", {}, milliseconds(50), milliseconds(320)},
      {"a clean link", {std::chrono::microseconds(200), milliseconds(8)}, milliseconds(50), milliseconds(156)},
      // 70 ms each way, spread over 30 ms: the mean change of transit time is about 10 ms.
      {"a jittery link", {milliseconds(10), milliseconds(150)}, milliseconds(50), milliseconds(920)},
      {"never below the floor", {std::chrono::microseconds(0), milliseconds(1)}, milliseconds(400), milliseconds(400)},
      {"never beyond the ceiling", {milliseconds(80), milliseconds(900)}, milliseconds(50), kReceiveWaitCeiling},
      {"a floor beyond the ceiling is the ceiling", {}, milliseconds(5000), kReceiveWaitCeiling},
  };
  for (const auto& c : cases) EXPECT_EQ(receive_wait(c.measure, c.floor), c.wait) << c.name;
}

namespace {

// What a jitter buffer did about one packet that never came: the requests sent upstream for it, and whether it
// has been given up.
struct MissingPacket {
  guint seqnum = 0;
  std::mutex m;
  std::condition_variable changed;
  int requests = 0;
  bool given_up = false;
};

// Whether the probed event is `name` about the missing packet.
bool is_about(GstPadProbeInfo* info, const char* name, const MissingPacket& p) {
  const GstStructure* s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
  guint seqnum = 0;
  return s && gst_structure_has_name(s, name) && gst_structure_get_uint(s, "seqnum", &seqnum) && seqnum == p.seqnum;
}

GstPadProbeReturn on_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* p = static_cast<MissingPacket*>(data);
  if (is_about(info, "GstRTPRetransmissionRequest", *p)) {
    std::lock_guard lk(p->m);
    ++p->requests;
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_lost(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* p = static_cast<MissingPacket*>(data);
  if (is_about(info, "GstRTPPacketLost", *p)) {
    std::lock_guard lk(p->m);
    p->given_up = true;
    p->changed.notify_all();
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

// A packet that never comes is asked for again until the wait for it ends, whatever the frame rate: left to
// itself, the buffer spaced its tries by the packets' spacing and stopped one such spacing before the end, so at
// 10 pictures a second it asked three times in its first wait, and once at 125 ms, where one lost request or
// resend lost the packet.
TEST(ReceiveBuffer, AsksForAMissingPacketUntilTheWaitEnds) {
  ensure_gstreamer();
  constexpr guint kMissing = 105;
  constexpr auto kSpacing = std::chrono::milliseconds(100);
  const auto wait = receive_wait({}, kReceiveWaitFloor);
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* jb = gst_element_factory_make("rtpjitterbuffer", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  ASSERT_TRUE(pipeline && src && jb && sink);
  GstCaps* caps =
      gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT, 90000,
                          "encoding-name", G_TYPE_STRING, "H264", "payload", G_TYPE_INT, 96, nullptr);
  g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
  gst_caps_unref(caps);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  configure_video_buffer(jb, wait);
  g_object_set(jb, "do-lost", TRUE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, jb, sink, nullptr);
  ASSERT_TRUE(gst_element_link_many(src, jb, sink, nullptr));
  MissingPacket missing;
  missing.seqnum = kMissing;
  GstPad* jb_sink = gst_element_get_static_pad(jb, "sink");
  GstPad* jb_src = gst_element_get_static_pad(jb, "src");
  gst_pad_add_probe(jb_sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &on_request, &missing, nullptr);
  gst_pad_add_probe(jb_src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &on_lost, &missing, nullptr);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // One packet a picture, the pictures 100 ms apart; one packet is never sent, the ones after it are.
  auto push = [&](guint seqnum) {
    GstBuffer* buf = gst_rtp_buffer_new_allocate(16, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buf, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
    gst_rtp_buffer_set_seq(&rtp, static_cast<guint16>(seqnum));
    gst_rtp_buffer_set_timestamp(&rtp, seqnum * 9000);
    gst_rtp_buffer_set_marker(&rtp, TRUE);
    gst_rtp_buffer_unmap(&rtp);
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto next = std::chrono::steady_clock::now();
  for (guint seqnum = 100; std::chrono::steady_clock::now() < deadline; ++seqnum) {
    if (seqnum != kMissing) push(seqnum);
    next += kSpacing;
    std::unique_lock lk(missing.m);
    if (missing.changed.wait_until(lk, next, [&] { return missing.given_up; })) break;
  }
  int requests = 0;
  bool given_up = false;
  {
    std::lock_guard lk(missing.m);
    requests = missing.requests;
    given_up = missing.given_up;
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(jb_sink);
  gst_object_unref(jb_src);
  gst_object_unref(pipeline);
  std::printf("asked %d times for the packet before giving it up, within %lld ms\n", requests,
              static_cast<long long>(wait.count()));
  ASSERT_TRUE(given_up) << "the buffer never gave the packet up";
  EXPECT_GE(requests, kResendRounds) << "asked " << requests << " times within " << wait.count() << " ms";
}

TEST(PageEvents, StateTextsAndEventText) {
  using S = PeerConnectionState;
  const std::pair<S, const char*> states[] = {{S::Unspecified, "new"},
                                              {S::New, "new"},
                                              {S::Connecting, "connecting"},
                                              {S::Connected, "connected"},
                                              {S::Disconnected, "disconnected"},
                                              {S::Failed, "failed"},
                                              {S::Closed, "closed"}};
  for (const auto& [s, text] : states) EXPECT_EQ(connection_state_text(s), text) << state_name(s);
  EXPECT_EQ(page_event("connectionState", "state", "connected"), R"({"type":"connectionState","state":"connected"})");
  // A label that is not UTF-8 still gives an event, with the broken byte replaced.
  EXPECT_EQ(page_event("dataChannelOpen", "label", "a\xff"),
            "{\"type\":\"dataChannelOpen\",\"label\":\"a\xEF\xBF\xBD\"}");
}
