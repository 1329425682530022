#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

#include "platform/x11/clipboard.hpp"
#include "support/test_support.hpp"
#include "support/xclip.hpp"
#include "support/test_log.hpp"
#include "host_session/clipboard_sync.hpp"

using namespace kiv;
using namespace kiv::host_session;
using namespace std::chrono_literals;
using J = nlohmann::json;

namespace {

// What the watcher sends (no session keys in this process: texts travel as they are).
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
  std::vector<std::string> take() {
    std::lock_guard lk(m);
    return std::exchange(texts, {});
  }
};

constexpr ClipboardTimings kFast{std::chrono::milliseconds(40), std::chrono::milliseconds(2000)};

// A session's clipboard side: the thread, the watcher and the handler, under Xvfb.
struct Sync {
  test::Xvfb xvfb;
  test::ScopedEnv env;
  test::Xclip xclip{xvfb.display()};
  std::stop_source stop;
  Flag sync;
  Outbox out;
  ClipboardContext ctx;
  std::promise<void> watcher_done;

  explicit Sync(bool approved) : sync(std::make_shared<std::atomic<bool>>(approved)) {
    env.set("DISPLAY", xvfb.display());
    auto clipboard = platform::x11::open_x11_clipboard();
    ctx = ClipboardContext{sync, approved, clipboard};
    runtime::spawn([clipboard, this]() -> runtime::Task<void> {
      auto watch = watch_local_clipboard(clipboard, stop.get_token(), sync, out.sender(), kFast);
      co_await std::move(watch);
      watcher_done.set_value();
    });
  }
  ~Sync() {
    stop.request_stop();
    watcher_done.get_future().wait();
  }
  void from_viewer(const J& j) { handle_clipboard_message(ctx, j.dump()); }
  // Texts the viewer got within `wait`.
  std::vector<std::string> sent_within(std::chrono::milliseconds wait) {
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& t : out.take()) got.push_back(J::parse(t)["text"]);
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }
  std::vector<std::string> wait_sent(std::size_t n) {
    std::vector<std::string> got;
    test::wait_until([&] {
      for (auto& t : out.take()) got.push_back(J::parse(t)["text"]);
      return got.size() >= n;
    });
    for (auto& t : sent_within(300ms)) got.push_back(t);
    return got;
  }
};

}  // namespace

TEST(ClipboardMessages, ReadAndWrite) {
  auto t = read_clipboard_message(R"( {"timestamp":5,"text":"a\u00e9","type":"clipboard_text","x":1} )");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(std::get<ClipboardText>(*t).text, "a\xC3\xA9");
  EXPECT_EQ(std::get<ClipboardText>(*t).timestamp, 5u);
  EXPECT_TRUE(
      std::get<ClipboardToggle>(*read_clipboard_message(R"({"type":"clipboard_toggle","enabled":true})")).enabled);
  for (const char* bad :
       {R"({"type":"clipboard_text","text":"x"})", R"({"type":"clipboard_toggle","enabled":1})",
        R"({"type":"clipboard_toggle","enabled":true,"enabled":false})", R"({"type":"clipboard_image","data":""})",
        R"({"type":"clipboard_text","text":"x","timestamp":-1})", R"({"type":"clipboard_toggle","enabled":true} 1)",
        R"(["clipboard_toggle",true])"})
    EXPECT_FALSE(read_clipboard_message(bad).ok()) << bad;
  EXPECT_EQ(*write_clipboard_message(ClipboardToggle{false}), R"({"type":"clipboard_toggle","enabled":false})");
  EXPECT_EQ(*write_clipboard_message(ClipboardText{"q\"", 7}),
            R"({"type":"clipboard_text","text":"q\"","timestamp":7})");
}

TEST(ClipboardSync, LocalCopiesGoToTheViewerOnceAndNothingComesBack) {
  Sync s(true);
  s.xclip.set("before");  // on the clipboard when the watcher starts: only the reference
  EXPECT_TRUE(s.sent_within(400ms).empty());
  s.xclip.set("abc");
  EXPECT_EQ(s.wait_sent(1), std::vector<std::string>{"abc"});
  s.xclip.set("abc");
  EXPECT_TRUE(s.sent_within(300ms).empty());
  s.xclip.set("abd");
  EXPECT_EQ(s.wait_sent(1), std::vector<std::string>{"abd"});

  // The viewer's text lands on the clipboard and is not sent back.
  s.from_viewer({{"type", "clipboard_text"}, {"text", "xyz"}, {"timestamp", 1}});
  EXPECT_TRUE(test::wait_until([&] { return s.xclip.get() == std::optional<std::string>("xyz"); }));
  EXPECT_TRUE(s.sent_within(400ms).empty());
  // A text without its timestamp is unreadable and dropped.
  s.from_viewer({{"type", "clipboard_text"}, {"text", "no stamp"}});
  EXPECT_TRUE(s.sent_within(200ms).empty());
  EXPECT_EQ(s.xclip.get(), "xyz");
  // After the viewer's text, a new local copy is sent again.
  s.xclip.set("local after remote");
  EXPECT_EQ(s.wait_sent(1), std::vector<std::string>{"local after remote"});
}

TEST(ClipboardSync, SyncOffStopsBothWaysAndTheToggleRules) {
  Sync s(true);
  s.xclip.set("start");
  EXPECT_TRUE(s.sent_within(300ms).empty());
  s.from_viewer({{"type", "clipboard_toggle"}, {"enabled", false}});
  EXPECT_FALSE(s.sync->load());
  s.from_viewer({{"type", "clipboard_text"}, {"text", "while off"}, {"timestamp", 1}});
  s.xclip.set("copied while off");
  EXPECT_TRUE(s.sent_within(400ms).empty());
  EXPECT_EQ(s.xclip.get(), "copied while off");
  // On again: what was copied meanwhile is the reference, not sent.
  s.from_viewer({{"type", "clipboard_toggle"}, {"enabled", true}});
  EXPECT_TRUE(s.sync->load());
  EXPECT_TRUE(s.sent_within(400ms).empty());
  s.xclip.set("after on");
  EXPECT_EQ(s.wait_sent(1), std::vector<std::string>{"after on"});

  // Without the user's approval the viewer cannot switch sync on.
  Sync denied(false);
  denied.from_viewer({{"type", "clipboard_toggle"}, {"enabled", true}});
  EXPECT_FALSE(denied.sync->load());
  denied.xclip.set("private");
  EXPECT_TRUE(denied.sent_within(300ms).empty());
}

TEST(ClipboardSync, TextsTooLargeForOneMessageAreNotSent) {
  auto mark = test::log_mark();
  Sync s(true);
  s.xclip.set("start");
  EXPECT_TRUE(s.sent_within(300ms).empty());
  std::string fits(40000, 'f');
  s.xclip.set(fits);
  EXPECT_EQ(s.wait_sent(1), std::vector<std::string>{fits});
  // 65,536 bytes: within the watcher's own limit, but its envelope would not fit in a data-channel message.
  s.xclip.set(std::string(65536, 'a'));
  EXPECT_TRUE(s.sent_within(500ms).empty());
  s.xclip.set(std::string(65537, 'b'));
  EXPECT_TRUE(s.sent_within(500ms).empty());
  s.xclip.set(std::string(65536, 'a'));  // it is the reference now: nothing either
  EXPECT_TRUE(s.sent_within(300ms).empty());
  auto log = test::log_since(mark);
  auto first = log.find("Clipboard text of 65536 bytes is too large");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Clipboard text of", first + 1), std::string::npos) << log;  // logged once
}
