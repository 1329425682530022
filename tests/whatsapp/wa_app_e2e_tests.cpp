// The real program under Xvfb with the test host installed beside it: the set-up hook starts the host when
// its store exists, and closing the window (the application's exit) shuts the host down.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "common/strict_json.hpp"
#include "support/test_support.hpp"
#include "whatsapp/test_host_install.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// The program placed in a folder of its own with the host in "wa-host" beside it, or installed under a
// prefix: the program in bin/, the host in lib/kiv-desk-agent/wa-host.
struct Installed {
  TempDir dir;
  fs::path exe;
  explicit Installed(bool under_prefix = false) {
    exe = under_prefix ? dir / "bin/kiv-desk-agent" : dir / "kiv-desk-agent";
    const fs::path resources = under_prefix ? dir / "lib/kiv-desk-agent" : dir.path();
    fs::create_directories(exe.parent_path());
    const fs::path built = std::getenv("KIV_AGENT_EXE");
    std::error_code ec;
    fs::create_hard_link(built, exe, ec);
    if (ec) fs::copy_file(built, exe);
    install_test_host(resources);
  }
};

// Asks every top-level window to close, as a window manager's close button does.
bool close_windows(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  auto atom = [&](const char* name) {
    auto* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
  };
  const xcb_atom_t protocols = atom("WM_PROTOCOLS"), del = atom("WM_DELETE_WINDOW");
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  int sent = 0;
  if (tree) {
    xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
      bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && !attrs->override_redirect;
      free(attrs);
      if (!viewable) continue;
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = kids[i];
      ev.type = protocols;
      ev.data.data32[0] = del;
      ev.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(c, 0, kids[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
      ++sent;
    }
    free(tree);
  }
  // A reply to a request sent after them shows that the server has carried the close requests out. Without it,
  // a busy server at times saw the last request and the end of the connection together and dropped both: the
  // program's window, top-most and so asked last, never heard of its close.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  return sent > 0;
}

struct AgentRun {
  Xvfb xvfb{"1280x800x24"};
  TempDir home;
  fs::path data = home / "data";
  fs::path record = home / "record.txt";
  std::optional<Child> app;

  void start(Installed& inst, const std::string& mode) {
    auto env = program_env(xvfb.display(), home, "http://127.0.0.1:9");
    env["XDG_DATA_HOME"] = data.string();
    env["KIV_TEST_WA_MODE"] = mode;
    env["KIV_TEST_WA_RECORD"] = record.string();
    app.emplace(std::vector<std::string>{inst.exe.string()}, env, home / "agent.log");
  }
  // The data folder of the application's identifier, once it exists.
  std::optional<fs::path> wa_folder() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(data, ec))
      if (fs::is_directory(e.path() / "whatsapp")) return e.path() / "whatsapp";
    return std::nullopt;
  }
  std::string recorded() { return fs::exists(record) ? read_file(record) : std::string(); }
  // Closes the window and waits for the program to end; its exit status, or -1.
  // A window that is not up yet misses the request, so it is repeated until the program ends.
  int close_and_wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      close_windows(xvfb.display());
      if (wait_until([&] { return !app->running(); }, 1000ms)) return app->stop();
    }
    return -1;
  }
};

TEST(WaAppE2e, StoreStartsTheHostAndClosingTheWindowShutsItDown) {
  Installed inst;
  AgentRun run;
  // The store from an earlier run, in the folder of the application's identifier.
  fs::create_directories(run.data);
  {
    // Learn the folder the program uses: a first run without a store makes it and starts nothing.
    run.start(inst, "");
    ASSERT_TRUE(wait_until([&] { return run.wa_folder().has_value(); }, 30s)) << read_file(run.home / "agent.log");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(run.recorded(), "") << "no host without a store";
    EXPECT_EQ(run.close_and_wait(60s), 0) << read_file(run.home / "agent.log");
  }
  const fs::path folder = *run.wa_folder();
  write_file(folder / "vault.bin", "store");

  run.start(inst, "");
  ASSERT_TRUE(wait_until([&] { return run.recorded().find('\n') != std::string::npos; }, 30s))
      << read_file(run.home / "agent.log");
  auto init = json::Json::parse(run.recorded().substr(0, run.recorded().find('\n')));
  EXPECT_EQ(init["type"], "init");
  EXPECT_EQ(init["dataDir"], folder.string());
  EXPECT_EQ(init["version"], "1.0.7");
  EXPECT_EQ(read_file(folder / "key.bin").size(), 32u);

  EXPECT_EQ(run.close_and_wait(60s), 0) << read_file(run.home / "agent.log");
  // The host ended on the shutdown line (it says "bye" then), not by the kill.
  EXPECT_NE(run.recorded().find("{\"method\":\"shutdown\"}\nbye\n"), std::string::npos) << run.recorded();
  EXPECT_NE(read_file(run.home / "agent.log").find("WhatsApp host started pid="), std::string::npos);
}

TEST(WaAppE2e, AHostThatStaysIsKilledAboutFourSecondsAfterTheExit) {
  Installed inst(/*under_prefix=*/true);
  AgentRun run;
  // The identifier's folder is found by a first start, as above.
  run.start(inst, "ignore-shutdown");
  ASSERT_TRUE(wait_until([&] { return run.wa_folder().has_value(); }, 30s));
  EXPECT_EQ(run.close_and_wait(60s), 0) << read_file(run.home / "agent.log");
  write_file(*run.wa_folder() / "vault.bin", "store");

  run.start(inst, "ignore-shutdown");
  ASSERT_TRUE(wait_until([&] { return run.recorded().find('\n') != std::string::npos; }, 30s));
  const std::string log_before = read_file(run.home / "agent.log");
  auto at = log_before.find("WhatsApp host started pid=");
  ASSERT_NE(at, std::string::npos);
  const pid_t host_pid = std::atoi(log_before.c_str() + at + std::strlen("WhatsApp host started pid="));
  ASSERT_GT(host_pid, 0);
  EXPECT_EQ(::kill(host_pid, 0), 0);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run.close_and_wait(60s), 0) << read_file(run.home / "agent.log");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 3900ms) << "the program waits about 4 s for the host";
  EXPECT_NE(run.recorded().find("{\"method\":\"shutdown\"}\n"), std::string::npos);
  EXPECT_EQ(run.recorded().find("bye"), std::string::npos);
  // Killed and collected by the program before it ended.
  EXPECT_TRUE(wait_until([&] { return ::kill(host_pid, 0) != 0; }, 3s));
}

}  // namespace
}  // namespace kiv::test
