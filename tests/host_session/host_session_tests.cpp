// The host session with a real viewer peer, inside a network namespace: channels in order, monitors on open,
// pings, call signals both ways, the desktop (a real Xvfb) decoded on the viewer, key frames on PLI, and the
// rules that notice a viewer that has gone.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/block_on.hpp"
#include "support/test_support.hpp"
#include "test_session.hpp"
#include "test_viewer.hpp"
#include "host_session/control_channel.hpp"
#include "host_session/host_session.hpp"

using namespace kiv;
using namespace kiv::host_session;
using namespace std::chrono_literals;
using J = nlohmann::json;

namespace {

capture::MonitorInfo screen() { return test::screen_monitor(640, 480); }

using Session = test::TestSession;

TEST(HostSession, StreamsTheDesktopAndServesTheControlChannel) {
  if (!test::in_netns()) return test::run_in_netns("HostSession.StreamsTheDesktopAndServesTheControlChannel");
  test::setup_test_logging();
  test::Xvfb x("640x480x24");
  setenv("DISPLAY", x.display().c_str(), 1);

  Session s;
  HostSessionSetup env;
  env.desktop = test::x11_desktop({screen()});
  ASSERT_TRUE(s.start(std::move(env)).ok());
  s.pump();
  // The offer, its payload keys in ascending order, and local candidates of the session.
  ASSERT_FALSE(s.events.empty());
  auto offer = std::find_if(s.events.begin(), s.events.end(), [](auto& e) { return e.name == "webrtc:offer"; });
  ASSERT_NE(offer, s.events.end());
  EXPECT_EQ(offer->data["sessionId"], s.id);
  EXPECT_EQ(offer->data["sdp"]["type"], "offer");
  auto sdp = offer->data["sdp"]["sdp"].get<std::string>();
  EXPECT_NE(sdp.find("a=rtcp-fb:"), std::string::npos);
  EXPECT_NE(sdp.find("nack pli"), std::string::npos);

  ASSERT_TRUE(s.connect().ok());
  // Created in order: their stream ids follow it (announcements may come in any order).
  EXPECT_EQ(s.viewer->labels_by_stream_id(),
            (std::vector<std::string>{"kiv-input", "kiv-control", "kiv-clipboard", "kiv-file"}));
  auto cand = std::find_if(s.events.begin(), s.events.end(), [](auto& e) { return e.name == "webrtc:ice_candidate"; });
  ASSERT_NE(cand, s.events.end());
  EXPECT_EQ(cand->data["sessionId"], s.id);
  EXPECT_EQ(cand->data["candidate"].size(), 4u);
  EXPECT_TRUE(cand->data["candidate"]["candidate"].get<std::string>().starts_with("candidate:"));

  // monitors_list once the control channel opens: the capturer's monitors, sealed with the session's keys.
  auto monitors = s.viewer->wait_message(
      "kiv-control", [](const std::string& t) { return t.find("\"monitors_list\"") != std::string::npos; });
  ASSERT_TRUE(monitors.has_value());
  auto mj = J::parse(*monitors);
  EXPECT_EQ(mj["activeMonitorIndex"], 0);
  EXPECT_EQ(mj["isElevated"], false);
  ASSERT_EQ(mj["monitors"].size(), 1u);
  EXPECT_EQ(mj["monitors"][0]["width"], 640);
  for (const auto& raw : s.viewer->received_raw("kiv-control")) EXPECT_TRUE(raw.starts_with("R1."));

  // The desktop is decoded on the viewer (a still screen sends pictures only when one is due).
  ASSERT_TRUE(test::wait_until([&] { return s.viewer->decoded_frames() >= 1; }, 15s)) << s.viewer->decoded_frames();
  // A moving pointer changes the picture: each change is a new frame.
  int before = s.viewer->decoded_frames();
  for (int i = 0; i < 6; ++i) {
    test::run_process({"xdotool", "mousemove", std::to_string(50 + 60 * i), std::to_string(40 + 50 * i)});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(test::wait_until([&] { return s.viewer->decoded_frames() >= before + 3; }, 5s))
      << s.viewer->decoded_frames();
  EXPECT_EQ(s.viewer->track_mime(), "video/H264");
  EXPECT_EQ(s.viewer->width(), 640);
  EXPECT_EQ(s.viewer->height(), 480);
  EXPECT_GE(s.viewer->idr_frames(), 1);

  // A picture loss indication brings a key frame (the periodic one is 10 s away).
  std::this_thread::sleep_for(1s);
  int idrs = s.viewer->idr_frames();
  ASSERT_TRUE(s.viewer->request_keyframe().ok());
  EXPECT_TRUE(test::wait_until([&] { return s.viewer->idr_frames() > idrs; }, 4s));

  // ping -> pong with the live statistics.
  ASSERT_TRUE(s.viewer->send("kiv-control", R"({"type":"ping","timestamp":42})").ok());
  auto pong = s.viewer->wait_message("kiv-control",
                                     [](const std::string& t) { return t.find("\"pong\"") != std::string::npos; });
  ASSERT_TRUE(pong.has_value());
  auto pj = J::parse(*pong);
  EXPECT_EQ(pj["timestamp"], 42);
  EXPECT_EQ(pj["agentStats"]["codec"], "H264");
  EXPECT_EQ(pj["agentStats"]["encoderName"], "OpenH264");
  EXPECT_EQ(pj["agentStats"]["width"], 640);

  // Quality hints reach the stream's tunables.
  ASSERT_TRUE(s.viewer->send("kiv-control", R"({"type":"quality_hint","maxBitrateKbps":2000,"targetFps":20})").ok());
  EXPECT_TRUE(test::wait_until([&] { return s.host->stream_controls().target_fps.load() == 20; }, 3s));
  EXPECT_EQ(s.host->stream_controls().target_bitrate_bps.load(), 2000000u);

  // Call signals both ways.
  ASSERT_TRUE(s.viewer->send("kiv-control", R"({"type":"call_offer","sdp":"v=0"})").ok());
  std::vector<std::string> got;
  ASSERT_TRUE(test::wait_until([&] {
    for (auto& t : s.host->take_call_signals()) got.push_back(t);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<std::string>{R"({"type":"call_offer","sdp":"v=0"})"});
  ASSERT_TRUE(s.host->send_call_signal(R"({"type":"call_answer","sdp":"v=1"})").ok());
  EXPECT_TRUE(s.viewer->wait_message(
      "kiv-control", [](const std::string& t) { return t == R"({"type":"call_answer","sdp":"v=1"})"; }));

  // Closing stops the session and closes the peer; nothing is posted as a lost peer by our own close... beyond
  // the Closed state the stack reports.
  test::block_on(s.host->close());
  EXPECT_TRUE(s.host->stopped());
  EXPECT_TRUE(s.host->peer_connection().is_closed());
  auto log = test::read_test_log();
  EXPECT_NE(log.find("Session sess-42 approved: starting screen sharing (relay only: false)"), std::string::npos);
  EXPECT_NE(log.find("Offer sent for session sess-42 after"), std::string::npos);
  EXPECT_NE(log.find("WebRTC state for sess-42: Connected after"), std::string::npos);
  EXPECT_NE(log.find("[host] local candidate after"), std::string::npos);
  EXPECT_EQ(log.find("tok:en/42"), std::string::npos);  // the token is never logged
}

TEST(HostSession, AViewerThatClosesItsControlChannelIsAGonePeer) {
  if (!test::in_netns()) return test::run_in_netns("HostSession.AViewerThatClosesItsControlChannelIsAGonePeer");
  test::setup_test_logging();
  Session s;
  HostSessionSetup env;
  env.desktop = test::x11_desktop({screen()});
  env.start_video = false;
  ASSERT_TRUE(s.start(std::move(env)).ok());
  ASSERT_TRUE(s.connect().ok());
  s.viewer->close_channel("kiv-control");
  std::optional<std::string> posted;
  ASSERT_TRUE(test::wait_until([&] { return (posted = s.peer_closed_rx.try_recv()).has_value(); }, 10s));
  EXPECT_EQ(*posted, s.id);
  EXPECT_TRUE(s.host->stopped());
}

TEST(HostSession, AConnectedViewerThatFallsSilentIsAGonePeer) {
  if (!test::in_netns()) return test::run_in_netns("HostSession.AConnectedViewerThatFallsSilentIsAGonePeer");
  test::setup_test_logging();
  test::Xvfb x("320x240x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  Session s;
  HostSessionSetup env;
  env.desktop = test::x11_desktop({screen()});
  env.timings.rtcp_silence_limit = 8000ms;
  env.timings.liveness_check_period = 250ms;
  ASSERT_TRUE(s.start(std::move(env)).ok());
  ASSERT_TRUE(s.connect().ok());
  // Connected and hearing RTCP: nothing is posted for a while.
  // (Receiver reports come every 3.5-5.5 s here.)
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE(s.peer_closed_rx.try_recv().has_value()) << test::read_test_log();
  EXPECT_TRUE(s.host->peer_connection().last_rtcp_received().has_value());
  // The network goes away under both peers; webrtcbin still says "connected".
  for (const char* a : {test::kNetnsAddressA, test::kNetnsAddressB})
    test::run_process({"ip", "addr", "flush", "to", std::string(a) + "/32"});
  std::optional<std::string> posted;
  ASSERT_TRUE(test::wait_until([&] { return (posted = s.peer_closed_rx.try_recv()).has_value(); }, 15s));
  EXPECT_EQ(*posted, s.id);
  EXPECT_NE(test::read_test_log().find("No RTCP from the viewer of session sess-42"), std::string::npos);
}

TEST(HostSession, RelayOnlyThroughARealTurnServer) {
  if (!test::in_netns()) return test::run_in_netns("HostSession.RelayOnlyThroughARealTurnServer");
  test::setup_test_logging();
  test::TempDir dir;
  const std::string password = "p:a/ss@1";
  const std::string addr = test::kNetnsAddressA;
  test::Child turn({"turnserver",  "-n",
                    "--no-cli",    "--no-tls",
                    "--no-dtls",   "--listening-ip",
                    addr,          "--relay-ip",
                    addr,          "--listening-port",
                    "34790",       "--min-port",
                    "40200",       "--max-port",
                    "40300",       "--lt-cred-mech",
                    "--realm",     "kiv.test",
                    "--user",      "kiv:" + password,
                    "--pidfile",   (dir / "turn.pid").string(),
                    "--log-file",  "stdout",
                    "--simple-log"},
                   {}, dir / "turn.log");
  ASSERT_TRUE(test::wait_stun_answers(addr, 34790)) << "turnserver did not come up";
  Session s;
  s.relay_only = true;
  auto servers = rtc::read_ice_server_config(J::array({J{
      {"urls", J::array({"turn:" + addr + ":34790?transport=udp"})}, {"username", "kiv"}, {"credential", password}}}));
  ASSERT_TRUE(servers.ok());
  s.servers = *servers;
  HostSessionSetup env;
  env.desktop = test::x11_desktop({screen()});
  env.start_video = false;
  ASSERT_TRUE(s.start(std::move(env)).ok());
  ASSERT_TRUE(s.connect().ok()) << test::read_file(dir / "turn.log");
  auto pair = s.host->peer_connection().selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "relay") << pair->to_string();
  for (const auto& e : s.events) {
    if (e.name == "webrtc:ice_candidate") {
      EXPECT_NE(e.data["candidate"]["candidate"].get<std::string>().find("typ relay"), std::string::npos);
    }
  }
  ASSERT_TRUE(s.viewer->send("kiv-control", R"({"type":"ping","timestamp":5})").ok());
  EXPECT_TRUE(s.viewer->wait_message("kiv-control",
                                     [](const std::string& t) { return t.find("\"pong\"") != std::string::npos; }));
  EXPECT_NE(test::read_test_log().find("Session sess-42 approved: starting screen sharing (relay only: true)"),
            std::string::npos);
}

}  // namespace
