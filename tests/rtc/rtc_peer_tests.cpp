/*
 * Connects pairs of real peers and checks what crosses between them: data channels, video, audio,
 * key-frame requests, relayed traffic and RTP timestamps. Each test first hands itself to a child
 * in a network namespace, and the code after that check runs only there. Handlers are registered
 * before the descriptions are exchanged, so that early events are not lost. The handlers store
 * what they get behind a mutex or in an atomic, and the test's thread polls that state with
 * wait_until under a time limit. Media is written and read by helper threads, which have to be
 * stopped and joined before the test's locals go away.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "rtc/ice_log.hpp"
#include "peer_harness.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::rtc;
using namespace kiv::rtc::test_peers;
using namespace std::chrono_literals;
using kiv::test::wait_until;

namespace {

// The order matters: later code uses positions, so channels[1] is kiv-control, channels[3] is
// kiv-file and host_inbox[0] is kiv-input. The stream ids are also expected to rise in this order.
const std::vector<std::string> kLabels = {"kiv-input", "kiv-control", "kiv-clipboard", "kiv-file"};

// The two ids come back in the SDP in the opposite order: stream first, then track, as in
// "msid:kiv-stream kiv-desktop".
const TrackSpec kVideo{MediaKind::Video,
                       "kiv-desktop",
                       "kiv-stream",
                       "video/H264",
                       90000,
                       0,
                       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"};

// Collects what one data channel reports. The handlers keep a pointer to this object, so it must
// stay at its address and outlive their use; containers therefore hold it through unique_ptr. The
// mutex guards the messages, while the two counters are atomic and can be read without it.
struct Inbox {
  std::mutex m;
  std::vector<DataChannelMessage> messages;
  std::atomic<int> opens{0}, closes{0};
  DataChannel::Handlers handlers() {
    return {[this] { ++opens; },
            [this](DataChannelMessage msg) {
              std::lock_guard lk(m);
              messages.push_back(std::move(msg));
            },
            [this] { ++closes; }};
  }
  // Takes the mutex itself, so it must not be called by code that already holds it: std::mutex is
  // not recursive. Places that hold the lock read messages directly.
  std::size_t size() {
    std::lock_guard lk(m);
    return messages.size();
  }
};

// Without servers the peers have only the namespace's own addresses to connect over.
PeerConfig config(std::string name, std::vector<RtcIceServer> servers = {},
                  IceTransportPolicy policy = IceTransportPolicy::All) {
  PeerConfig c;
  c.name = std::move(name);
  c.ice_servers = std::move(servers);
  c.ice_transport_policy = policy;
  return c;
}

// Stops and joins a test thread also when an assertion ends the test early.
struct Joined {
  // Both members are references, so the guard must be declared after the flag and the thread; it
  // is then destroyed before them. The flag is cleared before the join, or the loop would never
  // end. A std::thread destroyed while still joinable terminates the program, which is what an
  // early return from an ASSERT would otherwise cause.
  std::atomic<bool>& flag;
  std::thread& t;
  ~Joined() {
    flag = false;
    if (t.joinable()) t.join();
  }
};

bool connected(const PeerConnection& p) { return p.connection_state() == PeerConnectionState::Connected; }

}  // namespace

TEST(RtcPeers, HostAndViewerExchangeChannelsVideoAndKeyFrameRequests) {
  // The string must equal the suite and test name of the TEST line, since it tells run_in_netns
  // which test to run in the child. The parent returns here with the child's outcome.
  if (!in_netns()) return run_in_netns("RtcPeers.HostAndViewerExchangeChannelsVideoAndKeyFrameRequests");
  setup_test_logging();
  auto start = std::chrono::steady_clock::now();

  auto host = PeerConnection::create(config("host"));
  auto viewer = PeerConnection::create(config("viewer"));
  ASSERT_TRUE(host.ok() && viewer.ok());
  auto& H = *host;
  auto& V = *viewer;
  // Attached before negotiation, so that the "checking" state is already logged; the log lines
  // looked for near the end give their times relative to start.
  rtc::ice_log::attach_ice_logging(*H, "host", start);

  std::mutex sm;
  std::vector<PeerConnectionState> host_states;
  H->on_connection_state_change([&](PeerConnectionState s) {
    std::lock_guard lk(sm);
    host_states.push_back(s);
  });

  // The host's channels, in order, then its video track.
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<std::unique_ptr<Inbox>> host_inbox;
  // The channels and the track are made before negotiate, so the first offer already describes
  // them and no second round is needed.
  for (auto& l : kLabels) {
    auto ch = H->create_data_channel(l);
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    // The vector may move its elements as it grows, but the Inbox behind the pointer stays put, so
    // the handlers' pointer remains valid.
    host_inbox.push_back(std::make_unique<Inbox>());
    (*ch)->set_handlers(host_inbox.back()->handlers());
    channels.push_back(*ch);
  }
  auto track = H->add_track(kVideo);
  ASSERT_TRUE(track.ok()) << track.error().text();

  // The viewer answers and takes what the host opens.
  std::mutex vm;
  std::vector<std::shared_ptr<DataChannel>> remote_channels;
  std::map<std::string, std::unique_ptr<Inbox>> viewer_inbox;
  // All entries exist before the callback is registered. The callback then only looks labels up
  // and never changes the map while the test's thread uses it; at() throws on a label the host did
  // not create.
  for (auto& l : kLabels) viewer_inbox[l] = std::make_unique<Inbox>();
  V->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
    // The handlers go on before the channel is published in remote_channels, so whoever finds it
    // there finds it already listening.
    ch->set_handlers(viewer_inbox.at(ch->label())->handlers());
    std::lock_guard lk(vm);
    remote_channels.push_back(ch);
  });
  std::shared_ptr<RemoteTrack> remote_track;
  V->on_track([&](std::shared_ptr<RemoteTrack> t) {
    std::lock_guard lk(vm);
    if (!remote_track) remote_track = t;
  });

  ASSERT_TRUE(negotiate(H, V).ok());
  auto offer = H->local_description();
  ASSERT_TRUE(offer);
  for (const char* line :
       {"a=rtcp-fb:96 nack\r\n", "a=rtcp-fb:96 nack pli\r\n", "a=rtcp-fb:96 ccm fir\r\n", "a=group:BUNDLE "})
    EXPECT_NE(offer->sdp.find(line), std::string::npos) << line << offer->sdp;
  // The track's own ids, not the stack's: one a=msid line and every SSRC line of the video section.
  {
    auto video = offer->sdp.substr(offer->sdp.find("m=video"));
    // Cuts the text at the next media section. If video is the last one, find gives npos and
    // substr keeps everything to the end.
    video = video.substr(0, video.find("\r\nm=", 1));
    EXPECT_NE(video.find("\r\na=msid:kiv-stream kiv-desktop\r\n"), std::string::npos) << video;
    // The first and the last match being the same position means there is exactly one such line;
    // the check before has ruled out that there is none.
    EXPECT_EQ(video.find("a=msid:"), video.rfind("a=msid:")) << video;
    EXPECT_EQ(video.find("webrtctransceiver"), std::string::npos) << video;
    std::size_t ssrc_lines = 0;
    for (auto pos = video.find("a=ssrc:"); pos != std::string::npos; pos = video.find("a=ssrc:", pos + 1)) {
      auto line = video.substr(pos, video.find("\r\n", pos) - pos);
      // An SSRC has several attribute lines, such as cname; only those that carry an msid are
      // counted and compared.
      if (line.find(" msid:") == std::string::npos) continue;
      ++ssrc_lines;
      EXPECT_TRUE(line.ends_with(" msid:kiv-stream kiv-desktop")) << line;
    }
    EXPECT_GE(ssrc_lines, 1u) << video;
    EXPECT_NE(video.find(fmt::format("a=ssrc:{} msid:kiv-stream kiv-desktop", (*track)->ssrc())), std::string::npos)
        << video;
  }

  ASSERT_TRUE(wait_until([&] { return connected(*H) && connected(*V); }, 15s));
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& in : host_inbox)
          if (in->opens == 0) return false;
        std::lock_guard lk(vm);
        return remote_channels.size() == 4;
      },
      10s));
  {
    // Announcements of the far end's channels may come in any order (each travels on its own stream); the
    // stream ids follow the order of creation.
    std::lock_guard lk(vm);
    std::map<std::string, int> ids;
    for (auto& ch : remote_channels) ids[ch->label()] = ch->id();
    // Both ends must see the same stream id for a label. The ids are only required to rise, not to
    // be consecutive, because a peer uses either the even or the odd ones, depending on its DTLS
    // role.
    for (std::size_t i = 0; i < kLabels.size(); ++i) {
      EXPECT_EQ(ids.at(kLabels[i]), channels[i]->id());
      if (i > 0) {
        EXPECT_GT(ids.at(kLabels[i]), ids.at(kLabels[i - 1]));
      }
    }
  }

  // Video: samples go out, the far side reads RTP, a PLI from it reaches the host as a key-frame request.
  std::atomic<bool> sending{true}, force_idr{true};
  std::thread sender([&] {
    TestH264 enc(160, 120);
    while (sending) {
      // exchange reads and clears the flag in one step, so one request forces one IDR, and a
      // request that arrives during encoding stays set for the next frame. The flag starts as
      // true, so the first picture is an IDR.
      auto au = enc.encode(force_idr.exchange(false));
      if (!au.empty()) (void)(*track)->write_sample(au, 33ms);
      std::this_thread::sleep_for(33ms);
    }
  });
  Joined join_sender{sending, sender};
  auto requests = std::make_shared<std::atomic<int>>(0);
  // The lambda captures nothing and gets everything as parameters. Parameters are copied into the
  // coroutine's frame, while captures would live in the temporary lambda object, which is gone
  // once this statement ends and before the coroutine finishes.
  runtime::spawn([](std::shared_ptr<LocalTrack> t, std::atomic<bool>* force,
                    std::shared_ptr<std::atomic<int>> n) -> runtime::Task<void> {
    while (co_await t->next_keyframe_request()) {
      ++*n;
      force->store(true);
    }
  }(*track, &force_idr, requests));

  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lk(vm);
        return remote_track != nullptr;
      },
      10s));
  EXPECT_EQ(remote_track->kind(), MediaKind::Video);
  EXPECT_EQ(remote_track->ssrc(), (*track)->ssrc());
  EXPECT_EQ(remote_track->payload_type(), 96);
  EXPECT_EQ(remote_track->mime_type(), "video/H264");
  std::atomic<int> packets{0}, idrs{0};
  std::atomic<bool> reading{true};
  std::thread reader;
  // The guard is set up on an empty thread and the thread is started afterwards, so there is no
  // moment at which a running reader is unguarded.
  Joined join_reader{reading, reader};
  reader = std::thread([&] {
    while (reading) {
      // The 200 ms limit bounds how long the loop takes to notice that reading was cleared. A
      // timeout is neither a packet nor Ended, so the loop simply goes round again.
      auto r = remote_track->read_rtp(200ms);
      if (auto* p = std::get_if<RtpPacket>(&r)) {
        ++packets;
        int nal = h264_payload_nal(p->payload);
        // Type 5 is an IDR slice and type 7 a sequence parameter set. The counter counts packets,
        // so one key picture can raise it more than once.
        if (nal == 5 || nal == 7) ++idrs;
        EXPECT_EQ(p->payload_type, 96);
      } else if (std::holds_alternative<RemoteTrack::Ended>(r)) {
        break;
      }
    }
  });
  ASSERT_TRUE(wait_until([&] { return idrs > 0 && packets > 20; }, 10s)) << packets << " " << idrs;
  // Taken after the first IDR was seen, so a higher count later means a new one. The request
  // travels from the remote track to next_keyframe_request, which sets force_idr; the sender then
  // encodes an IDR and the reader counts it.
  int before = idrs;
  ASSERT_TRUE(remote_track->request_keyframe().ok());
  EXPECT_TRUE(wait_until([&] { return *requests > 0 && idrs > before; }, 5s)) << *requests << " " << idrs;

  // Ordered, complete delivery both ways; the size limit is checked before the stack sees a message.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(channels[1]->send_text("m" + std::to_string(i)).ok());
  // The count is awaited first, and the loop below then compares by index, so a lost, repeated or
  // swapped message would show.
  ASSERT_TRUE(wait_until([&] { return viewer_inbox["kiv-control"]->size() == 300; }, 10s));
  {
    std::lock_guard lk(viewer_inbox["kiv-control"]->m);
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(viewer_inbox["kiv-control"]->messages[i].data, "m" + std::to_string(i));
      EXPECT_TRUE(viewer_inbox["kiv-control"]->messages[i].is_string);
    }
  }
  // Probes the edges: exactly 65536 bytes is accepted, 65537 is refused with an error, and an
  // empty message is refused too. The "after" that follows shows that the refusals left the
  // channel usable.
  std::string big(kMaxMessageBytes, 'x');
  EXPECT_TRUE(channels[3]->send_text(big).ok());
  auto too_big = channels[3]->send_text(big + "y");
  ASSERT_FALSE(too_big.ok());
  EXPECT_NE(too_big.error().text().find("above the limit of 65536 bytes"), std::string::npos);
  EXPECT_FALSE(channels[3]->send_text("").ok());
  EXPECT_TRUE(channels[3]->send_text("after").ok());
  // Delivery is in order, so once "after" is the last message, everything accepted before it has
  // arrived.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lk(viewer_inbox["kiv-file"]->m);
        auto& msgs = viewer_inbox["kiv-file"]->messages;
        return !msgs.empty() && msgs.back().data == "after";
      },
      10s));
  {
    std::lock_guard lk(viewer_inbox["kiv-file"]->m);
    std::size_t total = 0;
    for (auto& msg : viewer_inbox["kiv-file"]->messages) total += msg.data.size();
    // 65536 bytes of the big message plus 5 of "after" make 65541; a refused message that still
    // got through in part or whole would raise the sum.
    EXPECT_EQ(total, kMaxMessageBytes + 5);
  }
  std::shared_ptr<DataChannel> viewer_input;
  {
    std::lock_guard lk(vm);
    for (auto& ch : remote_channels)
      if (ch->label() == "kiv-input") viewer_input = ch;
  }
  EXPECT_EQ(viewer_input->ready_state(), DataChannel::State::Open);
  ASSERT_TRUE(viewer_input->send_text("{\"type\":\"release_all_keys\"}").ok());
  ASSERT_TRUE(wait_until([&] { return host_inbox[0]->size() == 1; }, 5s));

  // Signs of life and the chosen path.
  EXPECT_TRUE(wait_until([&] { return H->last_rtcp_received().has_value(); }, 10s));
  auto pair = H->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(pair->local.address.rfind("10.77.0.", 0), 0u) << pair->to_string();
  auto stats = run(H->get_stats());
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  EXPECT_TRUE(std::any_of(stats->begin(), stats->end(), [](auto& e) { return e.type == "candidate-pair"; }));
  auto logs = read_log();
  EXPECT_NE(logs.find("INFO kiv_zuvu_agent::ice_log: [host] ICE selected pair after "), std::string::npos) << logs;
  EXPECT_NE(logs.find(" ms: (local) udp host 10.77.0."), std::string::npos) << logs;
  EXPECT_NE(logs.find("INFO kiv_zuvu_agent::ice_log: [host] ICE state checking after "), std::string::npos) << logs;
  // A session with channels and video says nothing about stream ids or group ids under the default filter.
  EXPECT_EQ(logs.find("stream-id"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("group-id"), std::string::npos) << logs;

  // Closing: every channel reports its close and the state ends "Closed"; reading ends.
  sending = false;
  // The sender stops before the peer closes, so its writes don't run into the closing track. The
  // guard later finds the thread no longer joinable and leaves it alone.
  sender.join();
  run(H->close());
  for (auto& in : host_inbox) EXPECT_TRUE(wait_until([&] { return in->closes == 1; }, 5s));
  {
    std::lock_guard lk(sm);
    ASSERT_FALSE(host_states.empty());
    EXPECT_EQ(host_states.back(), PeerConnectionState::Closed);
  }
  // After the close, writing a sample and sending a message must both report an error. The reader
  // is stopped by its guard at the end of the test, if the end of the track has not stopped it
  // already.
  EXPECT_FALSE((*track)->write_sample(std::vector<std::uint8_t>{0, 0, 0, 1, 9}, 33ms).ok());
  EXPECT_FALSE(channels[1]->send_text("late").ok());
  run(V->close());
}

TEST(RtcPeers, RelayOnlyThroughTurn) {
  if (!in_netns()) return run_in_netns("RtcPeers.RelayOnlyThroughTurn");
  setup_test_logging();
  kiv::test::TempDir dir;
  // The password contains ":", "/" and "@", which have a meaning in URLs, so the login works only
  // if it reaches the server unchanged.
  const std::string password = "p:a/ss@1";
  // Declared after dir, so the server is destroyed before the directory that holds its pid file
  // and log.
  kiv::test::Child turn({"turnserver",  "-n",
                         "--no-cli",    "--no-tls",
                         "--no-dtls",   "--listening-ip",
                         kAddressA,     "--relay-ip",
                         kAddressA,     "--listening-port",
                         "34780",       "--min-port",
                         "40000",       "--max-port",
                         "40100",       "--lt-cred-mech",
                         "--realm",     "kiv.test",
                         "--user",      "kiv:" + password,
                         "--pidfile",   (dir / "turn.pid").string(),
                         "--log-file",  "stdout",
                         "--simple-log"},
                        {}, dir / "turn.log");
  // With the relay-only policy a peer has nothing to connect with until the server grants it an
  // address, so the server must answer before the peers start.
  ASSERT_TRUE(kiv::test::wait_stun_answers(kAddressA, 34780)) << "turnserver did not come up";
  // The first entry names two STUN servers on purpose: the second is skipped, and the log line
  // about that is checked at the end.
  std::vector<RtcIceServer> servers = {{{"stun:" + std::string(kAddressA) + ":34780", "stun:10.77.0.1:9"}, "", ""},
                                       {{"turn:" + std::string(kAddressA) + ":34780?transport=udp"}, "kiv", password}};
  auto a = PeerConnection::create(config("hostr", servers, IceTransportPolicy::Relay));
  auto b = PeerConnection::create(config("viewr", servers, IceTransportPolicy::Relay));
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<IceCandidateInit> local;
  std::mutex lm;
  auto ch = (*a)->create_data_channel("kiv-control");
  ASSERT_TRUE(ch.ok());
  Inbox host_in, viewer_in;
  (*ch)->set_handlers(host_in.handlers());
  std::shared_ptr<DataChannel> remote;
  std::mutex rm;
  (*b)->on_data_channel([&](std::shared_ptr<DataChannel> c) {
    c->set_handlers(viewer_in.handlers());
    std::lock_guard lk(rm);
    remote = c;
  });
  ASSERT_TRUE(negotiate(*a, *b).ok());
  ASSERT_TRUE(wait_until([&] { return connected(**a) && connected(**b); }, 20s))
      << kiv::test::read_file(dir / "turn.log");
  ASSERT_TRUE(wait_until([&] { return host_in.opens == 1; }, 10s));
  ASSERT_TRUE((*ch)->send_text("through the relay").ok());
  ASSERT_TRUE(wait_until([&] { return viewer_in.size() == 1; }, 10s));
  for (auto* p : {&*a, &*b}) {
    auto pair = (*p)->selected_candidate_pair();
    ASSERT_TRUE(pair);
    // The relay type is required on both sides, since a direct path through the veth addresses
    // would also let the message arrive.
    EXPECT_EQ(pair->local.type, "relay") << pair->to_string();
  }
  auto offer = (*a)->local_description();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->sdp.find("typ host"), std::string::npos);
  auto logs = read_log();
  EXPECT_NE(logs.find("only one STUN server can be used: skipping stun:10.77.0.1:9"), std::string::npos);
  run((*a)->close());
  run((*b)->close());
}

TEST(RtcPeers, AnsweringPeerAttachesTracksAfterTheOfferAndMediaFlowsBothWays) {
  if (!in_netns()) return run_in_netns("RtcPeers.AnsweringPeerAttachesTracksAfterTheOfferAndMediaFlowsBothWays");
  setup_test_logging();
  const TrackSpec audio{MediaKind::Audio, "audio", "kiv-call", "audio/opus", 48000, 2, "minptime=10;useinbandfec=1"};
  const TrackSpec video{MediaKind::Video,
                        "video",
                        "kiv-call",
                        "video/H264",
                        90000,
                        0,
                        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
  auto a = PeerConnection::create(config("calla"));
  auto b = PeerConnection::create(config("callb"));
  ASSERT_TRUE(a.ok() && b.ok());
  // tracks is filled by the callback under m; local is filled by the test's own code, audio at
  // index 0 and video at index 1, and the sender relies on those positions.
  struct Side {
    std::mutex m;
    std::vector<std::shared_ptr<RemoteTrack>> tracks;
    std::vector<std::shared_ptr<LocalTrack>> local;
  } sa, sb;
  for (auto* s : {&sa, &sb}) {
    auto& pc = s == &sa ? *a : *b;
    // s is captured by value because the loop variable is gone when the callback runs.
    pc->on_track([s](std::shared_ptr<RemoteTrack> t) {
      std::lock_guard lk(s->m);
      s->tracks.push_back(t);
    });
  }
  for (auto& spec : {audio, video}) {
    auto t = (*a)->add_track(spec);
    ASSERT_TRUE(t.ok()) << t.error().text();
    sa.local.push_back(*t);
  }
  // The callback runs once the answerer has the offer and before it answers, so its tracks join
  // the offered sections and the answer can send as well as receive.
  ASSERT_TRUE(negotiate(*a, *b, [&] {
                for (auto& spec : {audio, video}) {
                  auto t = (*b)->add_track(spec);
                  ASSERT_TRUE(t.ok()) << t.error().text();
                  sb.local.push_back(*t);
                }
              }).ok());
  // A failed ASSERT inside the lambda leaves only the lambda, so the number of tracks is checked
  // again here.
  ASSERT_EQ(sb.local.size(), 2u);
  auto answer = (*b)->local_description();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sdp.find("a=recvonly"), std::string::npos) << answer->sdp;
  // Lost video is asked for again both ways: plain NACK feedback and an RTX payload type in the video sections
  // of the offer and the answer; the audio sections carry neither.
  auto section = [](const std::string& sdp, const std::string& kind) {
    auto at = sdp.find("m=" + kind);
    if (at == std::string::npos) return std::string();
    // For the last section find gives npos; the length is then huge and substr stops at the end of
    // the text.
    return sdp.substr(at, sdp.find("\r\nm=", at) - at);
  };
  for (const auto& sdp : {(*a)->local_description()->sdp, answer->sdp}) {
    // The line end in the pattern matters: it matches plain NACK and not "nack pli".
    EXPECT_NE(section(sdp, "video").find(" nack\r\n"), std::string::npos) << sdp;
    EXPECT_NE(section(sdp, "video").find(" rtx/90000"), std::string::npos) << sdp;
    EXPECT_EQ(section(sdp, "audio").find(" nack"), std::string::npos) << sdp;
    EXPECT_EQ(section(sdp, "audio").find(" rtx/"), std::string::npos) << sdp;
  }
  EXPECT_EQ(sb.local[0]->payload_type(), sa.local[0]->payload_type());
  EXPECT_EQ(sb.local[1]->payload_type(), sa.local[1]->payload_type());
  ASSERT_TRUE(wait_until([&] { return connected(**a) && connected(**b); }, 15s));

  std::atomic<bool> sending{true};
  std::thread sender;
  Joined join{sending, sender};
  sender = std::thread([&] {
    // Each side has an encoder of its own, because an encoder predicts from the pictures it
    // produced before; both start with a forced IDR.
    TestH264 ea(160, 120), eb(160, 120);
    const std::vector<std::uint8_t> opus = {0xf8, 0xff, 0xfe};  // a 20 ms frame of silence
    bool first = true;
    while (sending) {
      for (auto* s : {&sa, &sb}) {
        (void)s->local[0]->write_sample(opus, 20ms);
        auto au = (s == &sa ? ea : eb).encode(first);
        if (!au.empty()) (void)s->local[1]->write_sample(au, 20ms);
      }
      first = false;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto* s : {&sa, &sb}) {
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard lk(s->m);
          return s->tracks.size() == 2;
        },
        10s));
    std::lock_guard lk(s->m);
    std::set<std::string> mimes;
    for (auto& t : s->tracks) {
      mimes.insert(t->mime_type());
      bool got = false;
      // At most 50 reads of 100 ms, so about 5 s per track, ending at the first packet.
      for (int i = 0; i < 50 && !got; ++i) got = std::holds_alternative<RtpPacket>(t->read_rtp(100ms));
      EXPECT_TRUE(got) << t->mime_type();
      EXPECT_EQ(t->kind(), t->mime_type() == "audio/opus" ? MediaKind::Audio : MediaKind::Video);
    }
    EXPECT_EQ(mimes, (std::set<std::string>{"audio/opus", "video/H264"}));
  }
  sending = false;
  sender.join();
  run((*a)->close());
  run((*b)->close());
  std::lock_guard lk(sa.m);
  // A closed peer's track must say Ended at once; a mere timeout would leave a reader looping.
  EXPECT_TRUE(std::holds_alternative<RemoteTrack::Ended>(sa.tracks[0]->read_rtp(10ms)));
}

TEST(RtcPeers, OffersNoHostCandidateWhenOnlyLoopbackIsThere) {
  if (!in_netns()) return run_in_netns("RtcPeers.OffersNoHostCandidateWhenOnlyLoopbackIsThere", false);
  setup_test_logging();
  auto pc = PeerConnection::create(config("lonely"));
  ASSERT_TRUE(pc.ok());
  // The channel gives the offer a media section; without one there would be nothing to gather
  // candidates for.
  ASSERT_TRUE((*pc)->create_data_channel("kiv-control").ok());
  std::atomic<int> candidates{0};
  (*pc)->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    if (c) ++candidates;
  });
  auto offer = run((*pc)->create_offer());
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(run((*pc)->set_local_description(*offer)).ok());
  // Absence can't be polled for, so the test waits a fixed time after gathering was started by the
  // local description.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(candidates, 0);
  run((*pc)->close());
}

// Each 20 ms Opus packet advances the RTP timestamp by exactly 960 however the writes are bunched (one at a
// time, five at once, twelve at once); only a write after a long pause starts a new talk spurt with a larger
// step.
TEST(RtcPeers, AudioTimestampsFollowTheSamplesWhateverTheWrites) {
  if (!in_netns()) return run_in_netns("RtcPeers.AudioTimestampsFollowTheSamplesWhateverTheWrites");
  setup_test_logging();
  const TrackSpec audio{MediaKind::Audio, "audio", "kiv-call", "audio/opus", 48000, 2, "minptime=10;useinbandfec=1"};
  auto a = PeerConnection::create(config("stampa"));
  auto b = PeerConnection::create(config("stampb"));
  ASSERT_TRUE(a.ok() && b.ok());
  std::mutex m;
  std::shared_ptr<RemoteTrack> track;
  (*b)->on_track([&](std::shared_ptr<RemoteTrack> t) {
    std::lock_guard lk(m);
    if (!track) track = t;
  });
  auto sender = (*a)->add_track(audio);
  ASSERT_TRUE(sender.ok()) << sender.error().text();
  ASSERT_TRUE(negotiate(*a, *b, [&] { ASSERT_TRUE((*b)->add_track(audio).ok()); }).ok());
  ASSERT_TRUE(wait_until([&] { return connected(**a) && connected(**b); }, 15s));
  const std::vector<std::uint8_t> opus = {0xf8, 0xff, 0xfe};  // a 20 ms frame of silence
  auto write = [&](int packets) {
    for (int i = 0; i < packets; ++i) ASSERT_TRUE((*sender)->write_sample(opus, 20ms).ok());
  };
  // Until the far end has the track, one packet per 20 ms.
  ASSERT_TRUE(wait_until(
      [&] {
        // The condition itself sends a packet on every poll, so media keeps flowing until the far
        // end reports the track.
        write(1);
        std::this_thread::sleep_for(20ms);
        std::lock_guard lk(m);
        return track != nullptr;
      },
      15s));
  // Pieces of 20, 100 and 250 ms, each written at once when its time has come; a pause of 1.5 s; more pieces.
  auto next = std::chrono::steady_clock::now();
  // The pieces add up to 43 packets, each piece is written twice, so 86 packets cover 1.72 s.
  for (int piece : {1, 1, 1, 5, 5, 12, 12, 1, 5})
    for (int k = 0; k < 2; ++k) {
      write(piece);
      // next is an absolute time, so late wake-ups don't add up over the pieces and no unintended
      // pause builds up.
      next += piece * 20ms;
      std::this_thread::sleep_until(next);
    }
  std::this_thread::sleep_for(1500ms);
  for (int piece : {5, 12, 1}) {
    write(piece);
    std::this_thread::sleep_for(piece * 20ms);
  }
  // Every packet that arrived, in order of sequence number (the first few may have gone before the track came).
  std::map<std::uint16_t, std::uint32_t> stamps;
  // Stops after three reads in a row without a packet; any packet resets the count.
  for (int empty = 0; empty < 3;) {
    auto r = track->read_rtp(200ms);
    if (auto* p = std::get_if<RtpPacket>(&r)) {
      stamps[p->sequence_number] = p->timestamp;
      empty = 0;
    } else {
      ++empty;
    }
  }
  std::map<std::uint32_t, int> steps;
  std::uint32_t spurt = 0;
  for (auto it = stamps.begin(); std::next(it) != stamps.end(); ++it) {
    auto n = std::next(it);
    // Skips pairs with a gap between them: one lost packet would give a step of 1920 and say
    // nothing about the sender. The cast brings the sum back to 16 bits.
    if (static_cast<std::uint16_t>(it->first + 1) != n->first) continue;
    // Unsigned subtraction stays right when the timestamp wraps: from 4294967040 to 704 the step
    // is still 960.
    const std::uint32_t step = n->second - it->second;
    if (step == 960)
      ++steps[step];
    else
      spurt = step, ++steps[step];
  }
  std::string seen;
  for (auto [step, count] : steps) seen += std::to_string(step) + " x" + std::to_string(count) + " ";
  std::cout << "RTP timestamp steps: " << seen << "\n";
  // The writes after the track came give up to 102 steps of 960 (85 before the pause and 17
  // after), so the bound leaves room for losses.
  EXPECT_GT(steps[960], 60);
  EXPECT_EQ(steps.size(), 2u) << seen << ": every step is 960 but the one of the pause";
  // The pause's step: the 1.5 s of silence, give or take the scheduling of the writes.
  EXPECT_GT(spurt, 48000u * 13 / 10) << seen;
  // The bounds are 62400 and 120000 ticks, or 1.3 s and 2.5 s at 48 kHz; the 1.5 s pause alone is
  // 72000. If no odd step was seen, spurt is still 0 and the lower bound fails.
  EXPECT_LT(spurt, 48000u * 25 / 10) << seen;
  run((*a)->close());
  run((*b)->close());
}
