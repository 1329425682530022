// The input, clipboard and file channels of a real host session, driven by the test viewer over WebRTC inside
// a network namespace: XTEST effects seen by an X client, clipboard text both ways with xclip, and a file
// offered, accepted, sent in chunks and saved verified.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "file_digest.hpp"
#include "platform/x11/x_test_client.hpp"
#include "agent/commands/dispatcher.hpp"
#include "agent/commands/status_commands.hpp"
#include "support/block_on.hpp"
#include "support/command_deps.hpp"
#include "support/test_support.hpp"
#include "support/xclip.hpp"
#include "host_session/channel_handlers.hpp"
#include "host_session/clipboard_sync.hpp"
#include "host_session/file_transfer.hpp"
#include "host_session/host_session.hpp"
#include "host_session/input_channel.hpp"
#include "host_session/test_session.hpp"
#include "host_session/test_viewer.hpp"

using namespace kiv;
using namespace kiv::host_session;
using namespace std::chrono_literals;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using test::sha256_hex;

// The host session of this test, under ids of its own.
struct Session : test::TestSession {
  Session() : TestSession("sess-files", "t0ken-files") {}
};

bool has(const std::vector<std::string>& texts, const std::function<bool(const J&)>& pred) {
  for (const auto& t : texts) {
    auto j = J::parse(t, nullptr, false);
    if (!j.is_discarded() && pred(j)) return true;
  }
  return false;
}

}  // namespace

TEST(HostChannels, InputClipboardAndFilesThroughTheViewer) {
  if (!test::in_netns()) return test::run_in_netns("HostChannels.InputClipboardAndFilesThroughTheViewer");
  test::setup_test_logging();
  test::Xvfb x("1024x768x24");
  setenv("DISPLAY", x.display().c_str(), 1);
  test::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("USERPROFILE");
  test::XTestClient client(1024, 768);

  Session s;
  HostSessionSetup env;
  capture::MonitorInfo m;
  m.width = 1024;
  m.height = 768;
  m.is_primary = true;
  env.desktop = test::x11_desktop({m});
  env.start_video = false;
  ChannelInstallers installers = host_channel_installers();
  installers.clipboard = [](ChannelSetup& setup) { install_clipboard_channel(setup, ClipboardTimings{100ms, 2000ms}); };
  env.installers = installers;
  ASSERT_TRUE(s.start(std::move(env)).ok());
  ASSERT_TRUE(s.connect().ok());
  auto& v = *s.viewer;

  // Input: the pointer moves and a held key is released when the session closes.
  ASSERT_TRUE(v.send("kiv-input", R"({"type":"mouse_move","monitorIndex":0,"x":0.5,"y":0.25,"seq":1})").ok());
  EXPECT_TRUE(test::wait_until([&] { return client.pointer() == std::pair{512, 192}; })) << client.pointer().first;
  ASSERT_TRUE(v.send("kiv-input", R"(["key_event","down",16,"ShiftLeft",false,true,false,false,false,2])").ok());
  ASSERT_TRUE(v.send("kiv-input", R"(["mouse_button",0,"left","down",0.5,0.25,3])").ok());
  EXPECT_TRUE(test::wait_until([&] { return client.key_down(50); }));

  // Clipboard, local to viewer and back, without echo.
  test::Xclip xclip(x.display());
  xclip.set("on the clipboard before");
  std::this_thread::sleep_for(400ms);  // the watcher's first read is only its reference
  xclip.set("copied on the host");
  EXPECT_TRUE(v.wait_message(
      "kiv-clipboard", [](const std::string& t) { return t.find("\"copied on the host\"") != std::string::npos; }));
  ASSERT_TRUE(v.send("kiv-clipboard", R"({"type":"clipboard_text","text":"from the technician","timestamp":1})").ok());
  EXPECT_TRUE(test::wait_until([&] { return xclip.get() == std::optional<std::string>("from the technician"); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(
      has(v.received("kiv-clipboard"), [](const J& j) { return j.value("text", "") == "from the technician"; }));
  test::block_on(s.host->toggle_clipboard(false));
  EXPECT_FALSE(s.host->stats().clipboard_enabled);
  EXPECT_TRUE(v.wait_message(
      "kiv-clipboard", [](const std::string& t) { return t == R"({"type":"clipboard_toggle","enabled":false})"; }));

  // A file: offered, shown, accepted, sent in chunks that fit one message each, checked and saved.
  std::mt19937 rng(3);
  std::string data(2u << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::size_t chunk = 32 * 1024;
  std::uint64_t n = (data.size() + chunk - 1) / chunk;
  J offer = {{"type", "file_offer"},          {"transferId", "f1"},           {"direction", "to_agent"},
             {"fileName", "../../notes.bin"}, {"fileSizeBytes", data.size()}, {"mimeType", "application/octet-stream"},
             {"sha256", sha256_hex(data)},    {"chunkSize", chunk},           {"totalChunks", n}};
  ASSERT_TRUE(v.send("kiv-file", offer.dump()).ok());
  ASSERT_TRUE(test::wait_until([&] { return s.host->pending_files().size() == 1; }));
  EXPECT_EQ(s.host->pending_files()[0].status, "pending_approval");
  EXPECT_EQ(s.host->pending_files()[0].file_name, "notes.bin");
  {
    // What the UI sees and answers: the entry in get_agent_status, the decision through the command table.
    auto rt = agent::make_agent_runtime(agent::PersistedAgentConfig{"https://b.example", "s", "f", {}, {}, {}}, {});
    {
      auto ref = rt->try_lock();
      agent::install_session((*ref)->session,
                             agent::ActiveSession{"s-1", "Tech", "t@example.com", "Org", true, true, 0, 0, false},
                             s.host);
    }
    const agent::CommandTable table(kiv::test::command_deps(rt));
    auto status = test::block_on(agent::get_agent_status(rt));
    EXPECT_NE(status.find(R"("pendingFiles":[{"transferId":"f1","fileName":"notes.bin","fileSizeBytes":)" +
                          std::to_string(data.size()) + R"(,"receivedBytes":0,"status":"pending_approval"}])"),
              std::string::npos)
        << status;
    std::promise<shell::Response> answered;
    shell::Invocation inv(
        "respond_to_file_transfer", J{{"transferId", "f1"}, {"accept", true}},
        shell::Reply("respond_to_file_transfer", [&](shell::Response r) { answered.set_value(std::move(r)); }));
    ASSERT_TRUE(table.dispatch(inv));
    auto reply = answered.get_future().get();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.body->text(), "null");
  }
  EXPECT_TRUE(v.wait_message("kiv-file",
                             [](const std::string& t) { return t == R"({"type":"file_accept","transferId":"f1"})"; }));
  for (std::uint64_t i = 0; i < n; ++i) {
    J c = {{"type", "file_chunk"},
           {"transferId", "f1"},
           {"chunkIndex", i},
           {"dataBase64", test::base64_encode(std::string_view(data).substr(i * chunk, chunk))}};
    ASSERT_TRUE(v.send("kiv-file", c.dump()).ok()) << i;
  }
  ASSERT_TRUE(
      v.send("kiv-file", J({{"type", "file_complete"}, {"transferId", "f1"}, {"sha256", sha256_hex(data)}}).dump())
          .ok());
  EXPECT_TRUE(test::wait_until([&] { return s.host->pending_files()[0].status == "completed"; }, 15s));
  auto saved = home.path() / "Downloads" / "KivConnect" / "notes.bin";
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_TRUE(test::read_file(saved) == data);

  // A second file whose bytes do not match its digest.
  offer["transferId"] = "f2";
  offer["totalChunks"] = 1;
  offer["fileSizeBytes"] = 3;
  ASSERT_TRUE(v.send("kiv-file", offer.dump()).ok());
  ASSERT_TRUE(test::wait_until([&] { return s.host->pending_files().size() == 2; }));
  test::block_on(s.host->answer_file_offer("f2", true));
  ASSERT_TRUE(v.send("kiv-file", R"({"type":"file_chunk","transferId":"f2","chunkIndex":0,"dataBase64":"YWJj"})").ok());
  ASSERT_TRUE(v.send("kiv-file", R"({"type":"file_complete","transferId":"f2","sha256":""})").ok());
  EXPECT_TRUE(v.wait_message("kiv-file", [](const std::string& t) {
    return t == R"({"type":"file_error","transferId":"f2","error":"SHA-256 integrity check failed"})";
  }));
  EXPECT_TRUE(test::wait_until([&] { return s.host->pending_files()[1].status == "failed"; }));
  // Every reply was sealed.
  for (const auto& raw : v.received_raw("kiv-file")) EXPECT_TRUE(raw.starts_with("R1."));

  // Closing the session releases the key and the button the technician held.
  test::block_on(s.host->close());
  EXPECT_TRUE(test::wait_until([&] { return !client.key_down(50) && !(client.button_mask() & XCB_BUTTON_MASK_1); }));

  // The size check before sealing agrees with the envelope the session's keys make.
  for (std::size_t n : {0, 1, 2, 3, 1000, 49093}) {
    auto sealed = session_crypto::encrypt_session_message("kiv-file", std::string(n, 'a'));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), sealed_length(n)) << n;
  }
  EXPECT_LE(sealed_length(49093), rtc::kMaxMessageBytes);
  EXPECT_GT(sealed_length(49094), rtc::kMaxMessageBytes);
}
