// The customer's prompt and session in the real program's window under Xvfb, driven through WebKitWebDriver, at the
// widths a user gives the windows and in both colour schemes: long names, e-mail addresses and reasons stay inside
// the consent prompt, an expired request cannot be allowed,
// and a session whose viewer has not connected is "Starting…". Screenshots of every state are kept.
#include <gtest/gtest.h>

#include <sstream>

#include "peers/fake_backend.hpp"
#include "support/screen.hpp"
#include "support/test_support.hpp"
#include "support/webdriver.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using J = nlohmann::json;
using DJ = json::Json;
constexpr int kW = 1920, kH = 1080;

J request_json(const std::string& id, const std::string& expires_at) {
  return {{"sessionId", id},
          {"sessionToken", "token-" + id + "-0123456789"},
          {"agentId", "tech-7"},
          {"agentName", "Maria-Antonia Lindqvist-Oyelaran-Santos-Fitzgerald-Okonkwo-Vasquez de la Cruz"},
          {"agentEmail", "maria-antonia.lindqvist-oyelaran.santos-fitzgerald@helpdesk.eu-north.support.tadel.example"},
          {"organizationName", "Tadel Support and Field Service Operations, Northern Region"},
          {"reason", "Printer driver reinstall requested by phone. " + std::string(20 * 1024, 'x')},
          {"expiresAt", expires_at},
          {"requestedPermissions", {{"remoteControl", true}, {"clipboard", true}, {"fileTransfer", true}}}};
}

std::string window_of(const std::string& display, const std::string& name) {
  auto r = run_process({"xdotool", "search", "--onlyvisible", "--name", name}, {{"DISPLAY", display}});
  std::istringstream in(r.out);
  std::string id;
  std::getline(in, id);
  return id;
}

// Whether the page lays out without a horizontal scroll bar and the prompt's texts end inside the prompt.
constexpr const char* kFits = R"(
  const root = document.documentElement;
  if (root.scrollWidth > window.innerWidth) return false;
  const d = document.getElementById('consent-prompt');
  if (!d) return true;
  const r = d.getBoundingClientRect();
  return ['agentName', 'agentEmail', 'organizationName', 'reason'].every((f) => {
    const el = d.querySelector(`[data-field="${f}"]`);
    const b = el.getBoundingClientRect();
    return b.right <= r.right + 0.5 && el.scrollWidth <= el.clientWidth + 1;
  });)";

TEST(CustomerWindow, ThePromptAndSessionFitEveryWidthAndAnExpiredRequestCannotBeAllowed) {
  const auto agent = binary_dir() / "src" / "kiv-desk-agent";
  ASSERT_TRUE(fs::exists(agent));
  Xvfb x(std::to_string(kW) + "x" + std::to_string(kH) + "x24");
  FakeBackend fake;
  TempDir dir;
  auto env = program_env(x.display(), dir, fake.base_url());
  env["KIV_WEBDRIVER_AUTOMATION"] = "1";
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  const fs::path log = dir / "agent.out";
  auto agent_log = [&] { return read_file(log); };
  const fs::path pngs = binary_dir() / "tests/ui";
  auto shot = [&](const std::string& name) { grab_screen(x.display(), kW, kH, dir.path(), pngs / name); };
  Driver d(agent, env, log);
  ASSERT_TRUE(wait_until([&] { return fake.state()["auths"].size() == 1; }, 60s)) << agent_log();
  const std::string main = window_of(x.display(), "^Kiv Connect$");
  ASSERT_FALSE(main.empty());
  auto xdo = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(run_process(argv, {{"DISPLAY", x.display()}}).exit_code, 0);
  };
  xdo({"windowmove", main, "0", "0"});
  auto at_width = [&](int w, const std::string& png) {
    xdo({"windowsize", "--sync", main, std::to_string(w), std::to_string(kH)});
    EXPECT_TRUE(d.wait_for("return window.innerWidth === arguments[0]", 30s, DJ::array({w}))) << w;
    EXPECT_TRUE(d.wait_for(std::string("return (() => {") + kFits + "})()", 30s)) << png;
    shot(png);
  };

  fake.emit("session:connection_request", request_json("s-long", "2099-01-01T00:00:00.000Z"));
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#consent-prompt')", 60s)) << agent_log();
  std::unique_ptr<Child> dark;
  for (const std::string scheme : {"light", "dark"}) {
    if (scheme == "dark") {
      write_file(dir / "xsettingsd.conf", "Net/ThemeName \"Adwaita-dark\"\n");
      dark = std::make_unique<Child>(std::vector<std::string>{"xsettingsd", "-c", (dir / "xsettingsd.conf").string()},
                                     std::map<std::string, std::optional<std::string>>{{"DISPLAY", x.display()}},
                                     dir / "xsettingsd.out");
      ASSERT_TRUE(d.wait_for("return matchMedia('(prefers-color-scheme: dark)').matches", 60s))
          << read_file(dir / "xsettingsd.out");
    }
    for (int w : {720, 1024, 1920}) at_width(w, "real-consent-" + std::to_string(w) + "-" + scheme + ".png");
  }

  // A request whose expiry has passed: the prompt says so and offers no way to allow it (the native side's refusal
  // of a late approval has its own tests).
  fake.emit("session:connection_request", request_json("s-expired", "2020-01-01T00:00:00.000Z"));
  ASSERT_TRUE(d.wait_for("return document.querySelector('#consent-prompt')?.dataset.sessionId === 's-expired'", 60s));
  EXPECT_TRUE(
      d.wait_for("return !!document.querySelector('#consent-expired') && "
                 "document.querySelector('#consent-allow').disabled",
                 30s));
  at_width(720, "real-consent-expired-720-dark.png");
  const J backend_state = fake.state();
  for (const auto& e : backend_state["events"]) EXPECT_NE(e[0], "session:consent_response") << e.dump();

  // Allowed and approved, the session starts; with no viewer connected it is only starting.
  fake.emit("session:connection_request", request_json("s-run", "2099-01-01T00:00:00.000Z"));
  ASSERT_TRUE(d.wait_for("return document.querySelector('#consent-prompt')?.dataset.sessionId === 's-run'", 60s));
  shot("real-consent-before-allow.png");
  d.script("document.querySelector('#consent-allow').click()");
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#session-starting')", 60s)) << d.text() << agent_log();
  EXPECT_EQ(d.script("return document.querySelector('#connection-chip').innerText.trim()"), "Starting…");
  fake.emit("session:approved", {{"sessionId", "s-run"}, {"iceServers", J::array()}});
  ASSERT_TRUE(d.wait_for("return !!document.querySelector('#session-screen')", 60s)) << agent_log();
  EXPECT_TRUE(d.wait_for("return document.querySelector('#connection-chip').innerText.trim() === 'Starting…'", 30s));
  for (int w : {720, 1024, 1920}) at_width(w, "real-session-" + std::to_string(w) + "-dark.png");
  // The separate session window, 560 px wide.
  d.click("#open-session-window");
  std::string session_window;
  ASSERT_TRUE(wait_until(
      [&] {
        session_window = window_of(x.display(), "Support session");
        return !session_window.empty();
      },
      30s))
      << agent_log();
  xdo({"windowmove", session_window, std::to_string(kW - 560), "0"});
  // Its page has drawn the session (the window's own look is always the dark session look).
  wait_until(
      [&] {
        auto s = grab_screen(x.display(), kW, kH, dir.path());
        return s && s->at(kW - 280, 300) != s->at(kW - 280, 2);
      },
      30s);
  shot("real-session-window-560.png");
}

}  // namespace
}  // namespace kiv::test
