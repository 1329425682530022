// The real program under Xvfb against the fake backend: a technician's request appears as the consent prompt in
// the real window, a click on "Allow access" answers it, and the backend's approval starts the host session.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <cstdint>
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

TEST(AgentUiE2e, ConsentPromptInTheRealWindowStartsTheSession) {
  const auto agent = binary_dir() / "src" / "kiv-desk-agent";
  ASSERT_TRUE(fs::exists(agent));
  Xvfb x("1280x800x24");
  FakeBackend fake;
  TempDir dir;
  Child child({agent.string()}, program_env(x.display(), dir, fake.base_url()), dir / "agent.out");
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
  // The window now shows the running session, with its "End session" button, instead of the prompt.
  EXPECT_TRUE(wait_until(
      [&] {
        auto s = grab(x.display(), dir.path());
        return s && widest_run(*s, 0xd23a48, 100, 120) && !widest_run(*s, brand, 400, 80);
      },
      std::chrono::seconds(20)))
      << log();
  grab(x.display(), dir.path(), "agent-session.png");

  // "End session" tells the backend and brings the window back to the waiting state.
  auto shot = grab(x.display(), dir.path());
  ASSERT_TRUE(shot);
  auto end = widest_run(*shot, 0xd23a48, 100, 120);
  ASSERT_TRUE(end);
  click = run_process({"xdotool", "mousemove", std::to_string(end->first), std::to_string(end->second), "click", "1"},
                      {{"DISPLAY", x.display()}});
  ASSERT_EQ(click.exit_code, 0) << click.err;
  J terminate;
  ASSERT_TRUE(
      wait_until([&] { return has_event(fake.state(), "session:terminate", &terminate); }, std::chrono::seconds(15)))
      << log();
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
