#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "input/clipboard_requests.hpp"
#include "platform/x11/clipboard.hpp"
#include "support/test_support.hpp"
#include "support/xclip.hpp"

using namespace kiv;
using namespace kiv::input;
using namespace kiv::platform::x11;
using namespace std::chrono_literals;
using Kind = ClipboardPoll::Kind;

namespace {

// Holds the X server for one client: no other connection's requests are served until it is let go. The clipboard
// thread then cannot finish a read, so the test controls what is queued while a request is being served.
class ServerGrab {
 public:
  ServerGrab() : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("the grabbing client cannot connect");
    xcb_grab_server(conn_);
    sync();
  }
  ~ServerGrab() {
    xcb_ungrab_server(conn_);
    sync();
    xcb_disconnect(conn_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }
  xcb_connection_t* conn_;
};

class ClipboardThreadTest : public ::testing::Test {
 protected:
  ClipboardThreadTest() : xclip_(xvfb_.display()) {
    env_.set("DISPLAY", xvfb_.display());
    auto [tx, rx] = clipboard_request_queue();
    tx_ = std::move(tx);
    thread_ = std::thread([rx = std::move(rx)]() mutable { run_clipboard_thread(std::move(rx)); });
  }
  ~ClipboardThreadTest() override {
    tx_ = {};
    thread_.join();  // the thread ends once no sender is left
  }
  ClipboardPoll poll(bool reset = false) {
    auto p = tx_.poll(reset, 5s);
    EXPECT_TRUE(p.has_value());
    return p.value_or(ClipboardPoll{});
  }
  // Waits until the viewer's text has been applied (the thread serves requests in order).
  void settle() { poll(); }

  test::Xvfb xvfb_;
  test::ScopedEnv env_;
  test::Xclip xclip_;
  ClipboardRequestSender tx_;
  std::thread thread_;
};

}  // namespace

TEST_F(ClipboardThreadTest, ServesTextFromTheViewerToOtherPrograms) {
  ASSERT_TRUE(tx_.set_text("xyz \xC3\xA9\xE2\x82\xAC"));
  settle();
  EXPECT_EQ(xclip_.get(), "xyz \xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(xclip_.get("text/plain;charset=utf-8"), "xyz \xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(xclip_.get("STRING"), "xyz \xE9?");  // Latin-1, the euro sign has no place there
  auto targets = xclip_.get("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos);
  // The viewer's text does not come back as a local change.
  EXPECT_EQ(poll().kind, Kind::Unchanged);
}

TEST_F(ClipboardThreadTest, LargeTextsGoThroughIncr) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += fmt::format("line {} of a large clipboard text\n", i);
  ASSERT_TRUE(tx_.set_text(big));
  settle();
  auto got = xclip_.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);
  // The thread kept serving while xclip fetched chunk after chunk, and still answers.
  EXPECT_EQ(poll().kind, Kind::Unchanged);
  // And the other way: a text of another program above 16 MiB (which xclip sends through INCR) is read whole.
  std::string local;
  while (local.size() < (17u << 20)) local += big;
  local.replace(0, 5, "LOCAL");
  xclip_.set(local);
  auto p = poll();
  EXPECT_EQ(p.kind, Kind::Changed);
  EXPECT_EQ(p.text.size(), local.size());
  EXPECT_TRUE(p.text == local);
}

TEST_F(ClipboardThreadTest, LocalChangesAreReportedOnceAndTheFirstReadIsTheReference) {
  EXPECT_EQ(poll(true).kind, Kind::NoText);  // nobody owns the selection yet
  xclip_.set("abc");
  EXPECT_EQ(poll(true).kind, Kind::Unchanged);  // the reference, not sent
  EXPECT_EQ(poll().kind, Kind::Unchanged);
  xclip_.set("abd");
  auto p = poll();
  EXPECT_EQ(p.kind, Kind::Changed);
  EXPECT_EQ(p.text, "abd");
  EXPECT_EQ(poll().kind, Kind::Unchanged);
  xclip_.set("abd");  // copied again: the same text
  EXPECT_EQ(poll().kind, Kind::Unchanged);
  // A text from the viewer replaces xclip as the owner; another program's copy then takes it back.
  ASSERT_TRUE(tx_.set_text("from viewer"));
  EXPECT_EQ(poll().kind, Kind::Unchanged);
  EXPECT_EQ(xclip_.get(), "from viewer");
  xclip_.set("local again");
  p = poll();
  EXPECT_EQ(p.kind, Kind::Changed);
  EXPECT_EQ(p.text, "local again");
}

TEST_F(ClipboardThreadTest, LocalTextReadBeforeAQueuedSetIsStale) {
  xclip_.set("old local");
  EXPECT_EQ(poll(true).kind, Kind::Unchanged);
  xclip_.set("new local");
  // The poll is queued before the viewer's text: what it reads is about to be replaced, so it is not reported.
  // The server is held until both are queued, so the thread cannot have answered the poll before the set came.
  auto reply = std::make_shared<PollReply>();
  {
    ServerGrab grab;
    ASSERT_TRUE(tx_.send(PollClipboard{false, reply}));
    ASSERT_TRUE(tx_.set_text("viewer text"));
  }
  auto p = reply->wait_for(5s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Kind::Unchanged);
  EXPECT_EQ(poll().kind, Kind::Unchanged);
  EXPECT_EQ(xclip_.get(), "viewer text");
}

TEST_F(ClipboardThreadTest, AnAbandonedPollLeavesTheReference) {
  xclip_.set("one");
  EXPECT_EQ(poll(true).kind, Kind::Unchanged);
  xclip_.set("two");
  auto reply = std::make_shared<PollReply>();
  EXPECT_FALSE(reply->wait_for(0ms));  // the asker gives up before the thread answers
  ASSERT_TRUE(tx_.send(PollClipboard{false, reply}));
  auto p = poll();  // the change is still reported to the next poll
  EXPECT_EQ(p.kind, Kind::Changed);
  EXPECT_EQ(p.text, "two");
}

TEST(ClipboardThread, WithoutAnXServerReadsGiveNoTextAndTheThreadEnds) {
  test::ScopedEnv env;
  env.set("DISPLAY", ":9875");
  auto [tx, rx] = clipboard_request_queue();
  std::thread t([rx = std::move(rx)]() mutable { run_clipboard_thread(std::move(rx)); });
  EXPECT_TRUE(tx.set_text("dropped"));
  auto p = tx.poll(false, 5s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Kind::NoText);
  tx = {};
  t.join();
}
