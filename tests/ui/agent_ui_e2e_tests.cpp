// The real program under Xvfb against the fake backend: a technician's request appears as the consent prompt in
// the real window, a click on "Allow access" answers it, and the backend's approval starts the host session.
#include <gtest/gtest.h>

#include <algorithm>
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
  // The window now shows the running session, with its two stream tiles, instead of the prompt.
  const std::uint32_t tile = 0xeef2f8;
  EXPECT_TRUE(wait_until(
      [&] {
        auto s = grab(x.display(), dir.path());
        if (!s) return false;
        std::size_t n = 0;
        for (int y = 50; y < 750; ++y)
          for (int xx = 140; xx < 1140; ++xx) n += s->at(xx, y) == tile;
        return n > 15000 && !widest_run(*s, brand, 400, 80);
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

}  // namespace
}  // namespace kiv::test
