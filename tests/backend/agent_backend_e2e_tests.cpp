// The real program, started with KIV_BACKEND_URL at the fake backend: it registers, logs in on the signaling
// link, heartbeats on its own 20-second period, and comes back after the backend restarts.
#include <gtest/gtest.h>

#include "peers/fake_backend.hpp"

using namespace kiv;
using J = nlohmann::json;

TEST(AgentBackendE2e, RegistersHeartbeatsAndSurvivesARestart) {
  auto agent = test::binary_dir() / "src" / "kiv-desk-agent";
  ASSERT_TRUE(std::filesystem::exists(agent));
  test::Xvfb x;
  test::FakeBackend fake;
  test::TempDir dir;
  test::Child child({agent.string()},
                    {{"DISPLAY", x.display()},
                     {"APPDATA", (dir / "config").string()},
                     {"LOCALAPPDATA", (dir / "logs").string()},
                     {"KIV_BACKEND_URL", fake.base_url()},
                     {"NO_COLOR", "1"},
                     {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
                    dir / "agent.out");
  auto log = [&] { return test::read_file(dir / "agent.out"); };
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["auths"].size() == 1; }, std::chrono::seconds(20))) << log();
  auto s = fake.state();
  EXPECT_EQ(s["registrations"], 1);
  EXPECT_TRUE(s["requests"][0]["sigError"].is_null());
  EXPECT_TRUE(s["auths"][0]["sigError"].is_null());
  EXPECT_TRUE(s["auths"][0]["tokenKnown"]);
  // The first heartbeat goes out one period after the link started.
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["heartbeats"].size() >= 1; }, std::chrono::seconds(30)))
      << log();
  EXPECT_NE(log().find("Registered with Kiv Connect backend. Device ID: KIV-1"), std::string::npos);
  // The backend restarts on the same port: the agent leaves, pauses, registers and logs in again.
  fake.restart();
  ASSERT_TRUE(test::wait_until([&] { return fake.state()["auths"].size() == 1; }, std::chrono::seconds(30))) << log();
  EXPECT_EQ(fake.state()["registrations"], 1);
  EXPECT_NE(log().find("Signaling connection closed, reconnecting"), std::string::npos) << log();
  EXPECT_TRUE(child.running());
  child.stop();
}
