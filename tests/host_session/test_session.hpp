/*
 * Sets up a host session and a TestViewer in one process and plays the signaling server between
 * them. start must succeed before pump or connect is called, because both use the host and its
 * queues. pump carries whatever is waiting in either direction, and connect runs the offer and
 * answer exchange, then keeps pumping until the channels are up. Events taken from the host stay
 * in a list, which connect reads for the offer and early candidates and tests read afterwards.
 */
#pragma once
// A host session of the test and its viewer peer, with the signaling carried by the test itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/monitor_info.hpp"
#include "rtc/ice_setup.hpp"
#include "rtc/peer_connection.hpp"
#include "runtime/channel.hpp"
#include "support/block_on.hpp"
#include "support/test_support.hpp"
#include "test_viewer.hpp"
#include "host_session/host_session.hpp"
#include "platform/x11/clipboard.hpp"
#include "platform/x11/screen_capturer.hpp"
#include "platform/x11/xtest_injector.hpp"

namespace kiv::test {

using host_session::HostSession;
using host_session::HostSessionRequest;
using host_session::HostSessionSetup;

// The desktop of the test's X server (DISPLAY), with the monitor list the test gives.
inline host_session::DesktopEnvironment x11_desktop(std::vector<capture::MonitorInfo> monitors) {
  // Only stores the openers; nothing is opened until the session calls them, so DISPLAY has to be
  // right by then.
  host_session::DesktopEnvironment d;
  d.open_capturer = platform::x11::open_x11_desktop_capturer;
  d.open_injector = platform::x11::open_xtest_input_injector;
  d.open_clipboard = platform::x11::open_x11_clipboard;
  d.list_monitors = [monitors = std::move(monitors)] { return monitors; };
  return d;
}

// The primary monitor "screen" of the given size.
inline capture::MonitorInfo screen_monitor(std::uint32_t width, std::uint32_t height) {
  capture::MonitorInfo m;
  m.id = "screen";
  m.name = "screen";
  m.width = width;
  m.height = height;
  m.is_primary = true;
  return m;
}

struct TestSession {
  explicit TestSession(std::string session_id = "sess-42", std::string session_token = "tok:en/42")
      : id(std::move(session_id)), token(std::move(session_token)) {}
  TestSession(const TestSession&) = delete;
  TestSession& operator=(const TestSession&) = delete;

  std::string id;
  std::string token;
  runtime::UnboundedReceiver<std::string> signaling_rx;
  // Yields a session's id when the host decides that its viewer is gone.
  runtime::UnboundedReceiver<std::string> peer_closed_rx;
  std::shared_ptr<HostSession> host;
  std::unique_ptr<TestViewer> viewer;
  // Candidates are recorded here even when pump has already passed them on.
  std::vector<SentEvent> events;

  // Set this and relay_only before start: the host takes them there, and connect gives the same
  // values to the viewer.
  std::vector<rtc::IceServerConfig> servers;
  bool relay_only = false;

  // Starts a session with this set-up and this session's ids, servers and queues, every permission granted.
  Result<void> start(HostSessionSetup setup) {
    HostSessionRequest request;
    request.setup = std::move(setup);
    // The receiving ends are kept in members before the session starts, so frames sent during
    // start wait in the queue for the first pump.
    auto [stx, srx] = runtime::unbounded_channel<std::string>();
    auto [ptx, prx] = runtime::unbounded_channel<std::string>();
    signaling_rx = std::move(srx);
    peer_closed_rx = std::move(prx);
    request.session_id = id;
    request.session_token = token;
    request.ice_servers = servers;
    request.relay_only = relay_only;
    request.signaling = stx;
    request.peer_closed = ptx;
    request.clipboard_approved = request.file_transfer_approved = request.remote_control = true;
    auto started = block_on(HostSession::start(std::move(request)));
    if (!started) return started.error();
    host = *started;
    return ok();
  }
  // Takes what is there and returns without waiting for more, so callers that expect something
  // have to call it again. Frames that are not events are skipped.
  void pump() {
    while (auto frame = signaling_rx.try_recv()) {
      auto ev = parse_event_frame(*frame);
      if (!ev) continue;
      // A candidate can be added only once the viewer has the offer. Earlier ones just go into
      // events, from where connect hands them over.
      if (ev->name == "webrtc:ice_candidate" && viewer && viewer->pc->remote_description()) {
        auto c = rtc::read_ice_candidate_init(ev->data["candidate"]);
        if (c) (void)block_on(viewer->pc->add_ice_candidate(*c));
      }
      events.push_back(std::move(*ev));
    }
    // take_candidates empties the viewer's list, so it is called only once the host has the answer
    // and can use them; taken earlier, they would be lost.
    if (viewer && host->peer_connection().remote_description())
      for (auto& c : viewer->take_candidates()) (void)block_on(host->peer_connection().add_ice_candidate(c));
  }
  // Offer -> answer, then candidates both ways until the four channels are open.
  Result<void> connect() {
    viewer = std::make_unique<TestViewer>(id, token, servers, relay_only);
    // Brings in the offer sent during start. The viewer has no remote description yet, so this
    // call records candidates without adding them.
    pump();
    std::optional<std::string> offer;
    for (auto& e : events)
      if (e.name == "webrtc:offer") offer = e.data["sdp"]["sdp"].get<std::string>();
    if (!offer) return Error("no offer sent");
    auto answer = viewer->answer(*offer);
    if (!answer) return answer.error();
    if (auto r = block_on(host->apply_answer(*answer)); !r) return r;
    // Catches up on the candidates recorded before the viewer had the offer. No pump has run since
    // it was set, so none of them is added twice.
    for (auto& e : events)
      if (e.name == "webrtc:ice_candidate") {
        auto c = rtc::read_ice_candidate_init(e.data["candidate"]);
        if (c) (void)block_on(viewer->pc->add_ice_candidate(*c));
      }
    bool open = wait_until(
        [&] {
          // Pumping belongs in the polled condition: candidates found while waiting travel only
          // through it, and without them the connection may never form.
          pump();
          return viewer->labels().size() == 4 && viewer->wait_open("kiv-file", std::chrono::milliseconds(10));
        },
        std::chrono::seconds(20));
    if (!open) return Error("channels did not open");
    return ok();
  }
  ~TestSession() {
    // Runs after a failed start or connect too, hence the null checks.
    if (viewer) viewer->close();
    if (host) block_on(host->close());
  }
};

}  // namespace kiv::test
