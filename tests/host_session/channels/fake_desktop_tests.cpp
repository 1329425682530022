// The input and clipboard handling of a host session on the fakes of the platform line: no X server. The last
// test runs a whole session (real peers in the test's network namespace) on a fake desktop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "capture/fake_desktop_capturer.hpp"
#include "host_session/channel_handlers.hpp"
#include "host_session/clipboard_sync.hpp"
#include "host_session/input_channel.hpp"
#include "input/fake_clipboard.hpp"
#include "input/recording_injector.hpp"
#include "session_crypto/session_keys.hpp"
#include "support/block_on.hpp"
#include "support/test_log.hpp"
#include "support/test_support.hpp"
#include "host_session/test_session.hpp"
#include "host_session/test_viewer.hpp"

using namespace kiv;
using namespace kiv::host_session;
using namespace std::chrono_literals;
using J = nlohmann::json;

namespace {

capture::MonitorInfo monitor(std::uint64_t index, std::uint32_t w, std::uint32_t h, std::int32_t x) {
  capture::MonitorInfo m;
  m.index = index;
  m.id = m.name = "m" + std::to_string(index);
  m.width = w;
  m.height = h;
  m.x = x;
  m.is_primary = index == 0;
  return m;
}

const char* kMove = R"({"type":"mouse_move","monitorIndex":1,"x":0.5,"y":0.5,"seq":1})";

// One session's input handler over a recording injector, with the session's keys installed.
struct Input {
  std::stop_source session_stop;
  std::shared_ptr<input::InjectorRecord> record = std::make_shared<input::InjectorRecord>();
  InputChannelContext ctx;
  test::ViewerCrypto viewer{"s-fake", "t-fake"};
  explicit Input(bool remote_control) {
    session_crypto::install_session_keys(session_crypto::SessionKeys::for_host("s-fake", "t-fake"));
    ctx.session_id = "s-fake";
    ctx.stop = session_stop.get_token();
    ctx.remote_control = remote_control;
    ctx.monitors = std::make_shared<capture::MonitorList>(
        std::vector<capture::MonitorInfo>{monitor(0, 800, 600, 0), monitor(1, 640, 480, 800)});
    ctx.injector = std::make_shared<input::LockedInjector>(
        input::open_injector_or_empty(input::RecordingInjector::opener(record)));
  }
  void recv(std::string_view bytes) { handle_input_message(ctx, bytes); }
};

// What the clipboard watcher sends (no session keys here: the texts travel as they are).
struct Outbox {
  std::mutex m;
  std::vector<std::string> texts;
  TextSender sender() {
    return [this](std::string_view t) -> Result<void> {
      std::lock_guard lk(m);
      texts.emplace_back(t);
      return ok();
    };
  }
  std::vector<std::string> sent_texts() {
    std::lock_guard lk(m);
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(J::parse(t)["text"]);
    return out;
  }
};

}  // namespace

TEST(InputHandling, OnlySealedReadableInputOfARemoteControlSessionReachesTheInjector) {
  struct Case {
    const char* what;
    bool remote_control;
    bool stopped;
    std::function<std::string(test::ViewerCrypto&)> bytes;
    bool applied;
  };
  const Case cases[] = {
      {"sealed move", true, false, [](auto& v) { return v.seal(kInputLabel, kMove); }, true},
      {"without remote control", false, false, [](auto& v) { return v.seal(kInputLabel, kMove); }, false},
      {"after the session stopped", true, true, [](auto& v) { return v.seal(kInputLabel, kMove); }, false},
      {"not sealed", true, false, [](auto&) { return std::string(kMove); }, false},
      {"sealed for another channel", true, false, [](auto& v) { return v.seal(kControlLabel, kMove); }, false},
      {"unreadable", true, false, [](auto& v) { return v.seal(kInputLabel, R"({"type":"mouse_move"})"); }, false},
  };
  for (const auto& c : cases) {
    Input in(c.remote_control);
    if (c.stopped) in.session_stop.request_stop();
    in.recv(c.bytes(in.viewer));
    auto applied = in.record->applied();
    ASSERT_EQ(applied.size(), c.applied ? 1u : 0u) << c.what;
    if (!c.applied) continue;
    // The message as read, with the session's monitors at that moment.
    const auto* move = std::get_if<input::MouseMove>(&applied[0].message);
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->monitor_index, 1u);
    EXPECT_EQ(move->x, 0.5);
    ASSERT_EQ(applied[0].monitors.size(), 2u);
    EXPECT_EQ(applied[0].monitors[1].x, 800);
  }
}

TEST(InputHandling, AMissingOrFailingInjectorLeavesAnEmptyOneAfterTheWarning) {
  test::agent_log_file();
  auto mark = test::log_mark();
  auto failing = [] {
    return Result<std::unique_ptr<input::InputInjector>>(Error("the X server has no XTEST extension"));
  };
  auto empty = input::open_injector_or_empty(failing);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->apply_input_message(input::ReleaseAllKeys{}, {}).ok());
  empty->release_held_keys();
  EXPECT_NE(test::log_since(mark).find("WARN kiv_zuvu_agent::input::linux_x11: Remote control unavailable on this "
                                       "desktop: the X server has no XTEST extension"),
            std::string::npos)
      << test::log_since(mark);
  EXPECT_NE(input::open_injector_or_empty({}), nullptr);
}

TEST(ClipboardHandling, ViewerTextsReachTheClipboardOnlyWhileSyncIsOn) {
  struct Step {
    J message;
    bool sync_after;
    std::vector<std::string> sets_after;
  };
  struct Case {
    bool approved;
    std::vector<Step> steps;
  };
  const J text_a = {{"type", "clipboard_text"}, {"text", "a"}, {"timestamp", 1}};
  const J text_b = {{"type", "clipboard_text"}, {"text", "b"}, {"timestamp", 2}};
  const J off = {{"type", "clipboard_toggle"}, {"enabled", false}};
  const J on = {{"type", "clipboard_toggle"}, {"enabled", true}};
  const J no_stamp = {{"type", "clipboard_text"}, {"text", "c"}};
  const Case cases[] = {
      // Approved: texts land while on; the viewer may switch off and on again.
      {true,
       {{text_a, true, {"a"}},
        {off, false, {"a"}},
        {text_b, false, {"a"}},
        {on, true, {"a"}},
        {text_b, true, {"a", "b"}},
        {no_stamp, true, {"a", "b"}}}},
      // Not approved: the viewer cannot switch sync on.
      {false, {{on, false, {}}, {text_a, false, {}}}},
  };
  session_crypto::install_session_keys(nullptr);
  for (const auto& c : cases) {
    auto clipboard = std::make_shared<input::FakeClipboard>();
    ClipboardContext ctx{std::make_shared<std::atomic<bool>>(c.approved), c.approved, clipboard};
    for (const auto& s : c.steps) {
      handle_clipboard_message(ctx, s.message.dump());
      EXPECT_EQ(ctx.sync->load(), s.sync_after) << s.message.dump();
      EXPECT_EQ(clipboard->sets(), s.sets_after) << s.message.dump();
    }
  }
}

TEST(ClipboardHandling, TheWatcherSendsLocalCopiesAndNeverTheViewersTextBack) {
  session_crypto::install_session_keys(nullptr);
  auto clipboard = std::make_shared<input::FakeClipboard>();
  clipboard->copy_locally("before");  // on the clipboard when the watcher starts: only the reference
  auto sync = std::make_shared<std::atomic<bool>>(true);
  std::stop_source stop;
  Outbox out;
  std::promise<void> done;
  runtime::spawn([&]() -> runtime::Task<void> {
    auto watch = watch_local_clipboard(clipboard, stop.get_token(), sync, out.sender(), ClipboardTimings{10ms, 1000ms});
    co_await std::move(watch);
    done.set_value();
  });
  auto polls_from_now = [&](int n) {
    const int start = clipboard->polls();
    return test::wait_until([&] { return clipboard->polls() >= start + n; }, 5s);
  };
  ASSERT_TRUE(polls_from_now(2));
  EXPECT_TRUE(out.sent_texts().empty());
  clipboard->copy_locally("copied here");
  ASSERT_TRUE(test::wait_until([&] { return out.sent_texts().size() == 1; }, 5s));
  EXPECT_EQ(out.sent_texts(), std::vector<std::string>{"copied here"});

  ClipboardContext ctx{sync, true, clipboard};
  handle_clipboard_message(ctx, J({{"type", "clipboard_text"}, {"text", "from the viewer"}, {"timestamp", 3}}).dump());
  ASSERT_TRUE(polls_from_now(3));
  EXPECT_EQ(out.sent_texts(), std::vector<std::string>{"copied here"});

  // Sync off: local copies stay here; back on, the text then on the clipboard is only the new reference.
  sync->store(false);
  clipboard->copy_locally("while off");
  // The watcher's noticing "off" shows nowhere outside it (it stops polling): give its 10 ms nap ample time,
  // since a busy machine can hold a timer back far longer than one interval.
  std::this_thread::sleep_for(500ms);
  sync->store(true);
  ASSERT_TRUE(polls_from_now(3));
  EXPECT_EQ(out.sent_texts(), std::vector<std::string>{"copied here"});

  stop.request_stop();
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(HostSessionOnAFakeDesktop, ControlInputAndClipboardReachTheDesktopsParts) {
  if (!test::in_netns())
    return test::run_in_netns("HostSessionOnAFakeDesktop.ControlInputAndClipboardReachTheDesktopsParts");
  test::setup_test_logging();
  auto desktop = std::make_shared<capture::FakeDesktop>();
  desktop->monitors = {monitor(0, 320, 240, 0), monitor(1, 160, 120, 320)};
  auto record = std::make_shared<input::InjectorRecord>();
  auto clipboard = std::make_shared<input::FakeClipboard>();

  test::TestSession s;
  HostSessionSetup setup;
  setup.desktop.open_capturer = capture::FakeDesktopCapturer::opener(desktop);
  setup.desktop.open_injector = input::RecordingInjector::opener(record);
  setup.desktop.open_clipboard = input::FakeClipboard::opener(clipboard);
  setup.desktop.list_monitors = [desktop] { return desktop->monitors; };
  setup.installers = host_channel_installers();
  setup.installers.clipboard = [](ChannelSetup& cs) { install_clipboard_channel(cs, ClipboardTimings{50ms, 2000ms}); };
  ASSERT_TRUE(s.start(std::move(setup)).ok());
  ASSERT_TRUE(s.connect().ok());
  auto& v = *s.viewer;

  // Control: the monitor the viewer picks is the one the capturer captures from then on.
  ASSERT_TRUE(
      v.wait_message("kiv-control", [](const std::string& t) { return t.find("monitors_list") != std::string::npos; }));
  ASSERT_TRUE(test::wait_until([&] { return desktop->grabs.load() > 0; }, 10s));
  EXPECT_EQ(desktop->opens.load(), 1);
  ASSERT_TRUE(v.send("kiv-control", R"({"type":"select_monitor","monitorIndex":1})").ok());
  EXPECT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lk(desktop->mutex);
        return desktop->selected == 1;
      },
      10s));
  EXPECT_TRUE(test::wait_until([&] { return s.host->stream_controls().frame_width.load() == 160; }, 10s));

  // Input: applied with the session's monitors.
  ASSERT_TRUE(v.send("kiv-input", kMove).ok());
  ASSERT_TRUE(test::wait_until([&] { return record->applied().size() == 1; }, 10s));
  EXPECT_EQ(record->applied()[0].monitors.size(), 2u);

  // Clipboard: the viewer's text is placed, a local copy goes to the viewer.
  ASSERT_TRUE(v.send("kiv-clipboard", R"({"type":"clipboard_text","text":"from the technician","timestamp":1})").ok());
  EXPECT_TRUE(
      test::wait_until([&] { return clipboard->sets() == std::vector<std::string>{"from the technician"}; }, 10s));
  // The watcher's first read with a text is only its reference: copy once it has read again.
  const int polls = clipboard->polls();
  ASSERT_TRUE(test::wait_until([&] { return clipboard->polls() >= polls + 2; }, 10s));
  clipboard->copy_locally("copied on the host");
  EXPECT_TRUE(v.wait_message("kiv-clipboard",
                             [](const std::string& t) { return t.find("copied on the host") != std::string::npos; }));

  // Closing releases what the injector holds and ends the stream.
  test::block_on(s.host->close());
  EXPECT_EQ(record->releases(), 1);
  EXPECT_TRUE(s.host->stopped());
  const int grabs = desktop->grabs.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(desktop->grabs.load(), grabs + 1);
}

TEST(HostSessionOnAFakeDesktop, CandidatesThatComeBeforeTheAnswerAreHeldAndAddedWithIt) {
  if (!test::in_netns())
    return test::run_in_netns("HostSessionOnAFakeDesktop.CandidatesThatComeBeforeTheAnswerAreHeldAndAddedWithIt");
  test::setup_test_logging();
  test::TestSession s;
  HostSessionSetup setup;
  setup.start_video = false;
  ASSERT_TRUE(s.start(std::move(setup)).ok());
  s.viewer = std::make_unique<test::TestViewer>(s.id, s.token);
  std::optional<std::string> offer;
  ASSERT_TRUE(test::wait_until(
      [&] {
        s.pump();
        for (auto& e : s.events)
          if (e.name == "webrtc:offer") offer = e.data["sdp"]["sdp"].get<std::string>();
        return offer.has_value();
      },
      10s));
  auto answer = s.viewer->answer(*offer);
  ASSERT_TRUE(answer.ok());
  // Every candidate of the viewer reaches the host before its answer does.
  std::vector<rtc::IceCandidateInit> early;
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (auto& c : s.viewer->take_candidates()) early.push_back(std::move(c));
        return !early.empty();
      },
      10s));
  std::this_thread::sleep_for(500ms);
  for (auto& c : s.viewer->take_candidates()) early.push_back(std::move(c));
  for (auto& c : early) test::block_on(s.host->add_remote_candidate(c));
  EXPECT_FALSE(s.host->peer_connection().remote_description());
  ASSERT_TRUE(test::block_on(s.host->apply_answer(*answer)).ok());
  // The viewer is given none of the host's candidates: only the host's checks toward the held candidates can
  // connect the two.
  EXPECT_TRUE(s.viewer->wait_open("kiv-control", 20s));
}
