// The real program under Xvfb against the fake backend: a technician's request appears as the consent prompt in
// the real window, a click on "Allow access" answers it, and the backend's approval starts the host session;
// a termination signal during the session ends it as closing the window does.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <cstdint>
#include <iostream>
#include <set>
#include <vector>

#include "peers/fake_backend.hpp"
#include "support/screen.hpp"

namespace kiv::test {
namespace {

using J = nlohmann::json;
constexpr int kW = 1280, kH = 800;

// One frame of the X server; also kept as a PNG in the build tree when `png` is given.
std::optional<Screenshot> grab(const std::string& display, const fs::path& dir, const std::string& png = {}) {
  return grab_screen(display, kW, kH, dir, png.empty() ? fs::path() : binary_dir() / "tests/ui" / png);
}

// The centre of the longest horizontal run of `colour` below `min_y`: the primary button of the prompt, which
// is the widest area of the brand colour once the page behind it is dimmed.
std::optional<std::pair<int, int>> widest_run(const Screenshot& s, std::uint32_t colour, int min_y, int min_len) {
  int best = 0, bx = 0, by = 0;
  for (int y = min_y; y < kH; ++y) {
    int run = 0;
    for (int x = 0; x < kW; ++x) {
      run = s.at(x, y) == colour ? run + 1 : 0;
      if (run > best) best = run, bx = x - run / 2, by = y;
    }
  }
  if (best < min_len) return std::nullopt;
  return std::make_pair(bx, by);
}

bool has_event(const J& state, const std::string& name, J* payload = nullptr) {
  for (const auto& e : state["events"])
    if (e[0] == name) {
      if (payload) *payload = e[1];
      return true;
    }
  return false;
}

// The program asked for a session, the prompt allowed in the real window, and the session approved: returns
// once the host session has sent its offer.
void start_session(const Xvfb& x, FakeBackend& fake, const TempDir& dir) {
  auto log = [&] { return read_file(dir / "agent.out"); };
  ASSERT_TRUE(wait_until([&] { return fake.state()["auths"].size() == 1; }, std::chrono::seconds(30))) << log();
  const J request = {{"sessionId", "e2e-session-1"},
                     {"sessionToken", "e2e-token-0123456789"},
                     {"agentId", "tech-7"},
                     {"agentName", "Maria Lindqvist"},
                     {"agentEmail", "maria@tadel.example"},
                     {"organizationName", "Tadel Support"},
                     {"reason", "Printer driver reinstall"},
                     {"expiresAt", "2099-01-01T00:00:00.000Z"},
                     {"requestedPermissions", {{"remoteControl", true}, {"clipboard", true}, {"fileTransfer", false}}}};
  fake.emit("session:connection_request", request);

  // The window is 1000x700 centred on the screen; the prompt's "Allow access" button sits in its lower half.
  const std::uint32_t brand = 0x1d63ff;
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = grab(x.display(), dir.path());
        if (!s) return false;
        button = widest_run(*s, brand, 400, 80);
        return button.has_value();
      },
      std::chrono::seconds(30)))
      << log();
  grab(x.display(), dir.path(), "agent-consent.png");
  EXPECT_FALSE(has_event(fake.state(), "session:consent_response"));

  auto click =
      run_process({"xdotool", "mousemove", std::to_string(button->first), std::to_string(button->second), "click", "1"},
                  {{"DISPLAY", x.display()}});
  ASSERT_EQ(click.exit_code, 0) << click.err;
  J answer;
  ASSERT_TRUE(wait_until([&] { return has_event(fake.state(), "session:consent_response", &answer); },
                         std::chrono::seconds(15)))
      << log();
  EXPECT_EQ(answer, (J{{"clipboardApproved", true},
                       {"decision", "APPROVED"},
                       {"fileTransferApproved", false},
                       {"sessionId", "e2e-session-1"}}));

  // The backend approves: the host session starts and offers its screen.
  fake.emit("session:approved", {{"sessionId", "e2e-session-1"}, {"iceServers", J::array()}});
  J offer;
  ASSERT_TRUE(wait_until([&] { return has_event(fake.state(), "webrtc:offer", &offer); }, std::chrono::seconds(30)))
      << log();
  EXPECT_EQ(offer["sessionId"], "e2e-session-1");
  EXPECT_EQ(offer["sdp"]["type"], "offer");
}

TEST(AgentUiE2e, ConsentPromptInTheRealWindowStartsTheSession) {
  const auto agent = binary_dir() / "src" / "kiv-desk-agent";
  ASSERT_TRUE(fs::exists(agent));
  Xvfb x("1280x800x24");
  FakeBackend fake;
  TempDir dir;
  Child child({agent.string()}, program_env(x.display(), dir, fake.base_url()), dir / "agent.out");
  auto log = [&] { return read_file(dir / "agent.out"); };
  start_session(x, fake, dir);
  if (HasFatalFailure()) return;
  // The window now shows the running session, with its "End session" button, instead of the prompt.
  EXPECT_TRUE(wait_until(
      [&] {
        auto s = grab(x.display(), dir.path());
        return s && widest_run(*s, 0xd23a48, 100, 120) && !widest_run(*s, 0x1d63ff, 400, 80);
      },
      std::chrono::seconds(20)))
      << log();
  grab(x.display(), dir.path(), "agent-session.png");

  // "End session" tells the backend and brings the window back to the waiting state. On a busy machine a click
  // that came while the page was still laying the session out may miss the button: while the button is still
  // shown and nothing was told, it is clicked again.
  J terminate;
  int clicks = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        auto shot = grab(x.display(), dir.path());
        auto end = shot ? widest_run(*shot, 0xd23a48, 100, 120) : std::nullopt;
        if (end && ++clicks)
          run_process({"xdotool", "mousemove", std::to_string(end->first), std::to_string(end->second), "click", "1"},
                      {{"DISPLAY", x.display()}});
        return wait_until([&] { return has_event(fake.state(), "session:terminate", &terminate); },
                          std::chrono::seconds(5));
      },
      std::chrono::seconds(60)))
      << log();
  if (clicks > 1) std::cout << "\"End session\" was clicked " << clicks << " times\n";
  EXPECT_EQ(terminate, (J{{"reason", "Customer ended session"}, {"sessionId", "e2e-session-1"}}));
  const std::uint32_t online = 0x12985f;
  EXPECT_TRUE(wait_until(
      [&] {
        auto s = grab(x.display(), dir.path());
        if (!s) return false;
        std::size_t n = 0, red = 0;
        for (int y = 50; y < 750; ++y)
          for (int xx = 140; xx < 1140; ++xx) n += s->at(xx, y) == online, red += s->at(xx, y) == 0xd23a48;
        return n > 20 && red == 0;
      },
      std::chrono::seconds(15)))
      << log();
  EXPECT_TRUE(child.running());
  child.stop();
}

struct ProcessInfo {
  pid_t pid;
  pid_t parent;
  bool ended;  // a zombie
  std::string environ;
};

std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string stat, env;
    try {
      stat = read_file(e.path() / "stat");
      env = read_file(e.path() / "environ");
    } catch (...) {
      continue;
    }
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    ProcessInfo p{std::stoi(name), 0, stat[close + 2] == 'Z', std::move(env)};
    p.parent = std::stoi(stat.substr(close + 4));
    out.push_back(std::move(p));
  }
  return out;
}

// The program and every process below it now.
std::set<pid_t> process_tree(pid_t root) {
  const auto all = all_processes();
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all)
      if (!p.ended && tree.count(p.parent) && tree.insert(p.pid).second) grew = true;
  }
  return tree;
}

// Live processes started with the program's own home folder in their environment: its own children, and the
// services it had started on demand for the display (a session bus when there is none, the accessibility bus).
std::set<pid_t> started_with_home(const fs::path& home) {
  const std::string marker = "HOME=" + home.string();
  std::set<pid_t> out;
  for (const auto& p : all_processes()) {
    if (p.ended) continue;
    for (std::size_t at = 0; at < p.environ.size();) {
      const auto end = std::min(p.environ.find('\0', at), p.environ.size());
      if (p.environ.compare(at, end - at, marker) == 0) out.insert(p.pid);
      at = end + 1;
    }
  }
  return out;
}

std::string command_lines(const std::set<pid_t>& pids) {
  std::string text;
  for (pid_t p : pids) {
    std::string cmd;
    try {
      cmd = read_file("/proc/" + std::to_string(p) + "/cmdline");
    } catch (...) {}
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    text += std::to_string(p) + ": " + cmd + "\n";
  }
  return text;
}

bool alive(pid_t pid) {
  for (const auto& p : all_processes())
    if (p.pid == pid) return !p.ended;
  return false;
}

// SIGTERM, SIGINT and SIGHUP take the path of closing the window: the running session is ended towards the
// backend, the program exits with the window's status, and no process it started outlives it.
TEST(AgentUiE2e, TerminationSignalDuringASessionEndsItAndLeavesNothingBehind) {
  const auto agent = binary_dir() / "src" / "kiv-desk-agent";
  ASSERT_TRUE(fs::exists(agent));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto x = std::make_unique<Xvfb>("1280x800x24");
    FakeBackend fake;
    TempDir dir;
    Child child({agent.string()}, program_env(x->display(), dir, fake.base_url()), dir / "agent.out");
    auto log = [&] { return read_file(dir / "agent.out"); };
    start_session(*x, fake, dir);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(has_event(fake.state(), "session:terminate"));
    const auto tree = process_tree(child.pid());
    EXPECT_GE(tree.size(), 2u) << "the web view's processes";

    ASSERT_EQ(kill(child.pid(), sig), 0);
    ASSERT_TRUE(wait_until([&] { return !child.running(); }, std::chrono::seconds(30))) << log();
    EXPECT_EQ(child.stop(), 0) << log();
    J terminate;
    EXPECT_TRUE(has_event(fake.state(), "session:terminate", &terminate)) << log();
    EXPECT_EQ(terminate, (J{{"reason", "Customer ended session"}, {"sessionId", "e2e-session-1"}}));
    // Its own processes end with it (a web process may take a moment to see its parent gone).
    std::set<pid_t> left;
    EXPECT_TRUE(wait_until(
        [&] {
          left.clear();
          for (pid_t p : tree)
            if (alive(p)) left.insert(p);
          return left.empty();
        },
        std::chrono::seconds(10)))
        << "outlived the program:\n"
        << command_lines(left);
    // The buses started for the display belong to the display (other clients of it find them there) and end
    // with it.
    x.reset();
    EXPECT_TRUE(wait_until([&] { return (left = started_with_home(dir.path())).empty(); }, std::chrono::seconds(10)))
        << "outlived the display:\n"
        << command_lines(left);
  }
}

// The program's top-level windows on the display, bottom to top, as the X server stacks them.
std::vector<std::string> stacking(const std::string& display) {
  auto r = run_process({"xwininfo", "-root", "-children"}, {{"DISPLAY", display}});
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto p = line.find("0x");
    if (p == std::string::npos || line.find("children") != std::string::npos) continue;
    ids.push_back(line.substr(p, line.find(' ', p) - p));
  }
  // xwininfo lists the top window first.
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::string hex_id(const std::string& decimal) {
  std::ostringstream o;
  o << "0x" << std::hex << std::stoul(decimal);
  return o.str();
}

TEST(AgentUiE2e, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  const auto agent = binary_dir() / "src" / "kiv-desk-agent";
  ASSERT_TRUE(fs::exists(agent));
  Xvfb x("1280x800x24");
  FakeBackend fake;
  TempDir dir;
  Child first({agent.string()}, program_env(x.display(), dir, fake.base_url()), dir / "first.out");
  auto log = [&] { return read_file(dir / "first.out"); };
  ASSERT_TRUE(wait_until([&] { return fake.state()["auths"].size() == 1; }, std::chrono::seconds(60))) << log();
  std::string main;
  ASSERT_TRUE(wait_until(
      [&] {
        auto r =
            run_process({"xdotool", "search", "--onlyvisible", "--name", "^Kiv Connect$"}, {{"DISPLAY", x.display()}});
        std::istringstream in(r.out);
        std::getline(in, main);
        return !main.empty();
      },
      std::chrono::seconds(60)))
      << log();
  main = hex_id(main);
  // Another program's window covers it.
  Child cover({"xmessage", "-geometry", "1280x800+0+0", "a window on top"}, {{"DISPLAY", x.display()}},
              dir / "xmessage.out");
  auto on_top = [&](const std::string& id) {
    auto s = stacking(x.display());
    auto m = std::find(s.begin(), s.end(), main), other = std::find(s.begin(), s.end(), id);
    return m != s.end() && other != s.end() && m > other;
  };
  std::string cover_id;
  ASSERT_TRUE(wait_until(
      [&] {
        auto r =
            run_process({"xdotool", "search", "--onlyvisible", "--name", "^xmessage$"}, {{"DISPLAY", x.display()}});
        std::istringstream in(r.out);
        std::string id;
        if (!std::getline(in, id) || id.empty()) return false;
        cover_id = hex_id(id);
        return !on_top(cover_id);
      },
      std::chrono::seconds(30)))
      << run_process({"xwininfo", "-root", "-children"}, {{"DISPLAY", x.display()}}).out;

  // The second start with the same home: it ends at once with status 0, the first window comes forward, and the
  // backend still saw one registration only.
  auto second =
      run_process({agent.string()}, program_env(x.display(), dir, fake.base_url()), {}, std::chrono::seconds(60));
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  EXPECT_TRUE(wait_until([&] { return on_top(cover_id); }, std::chrono::seconds(15)))
      << run_process({"xwininfo", "-root", "-children"}, {{"DISPLAY", x.display()}}).out << log();
  EXPECT_EQ(fake.state()["auths"].size(), 1u);
  EXPECT_TRUE(first.running());
  EXPECT_NE(log().find("A second start of the program brought the window main forward"), std::string::npos) << log();
}

}  // namespace
}  // namespace kiv::test
