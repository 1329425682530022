// The five commands through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include <future>

#include "kiv/build_config.hpp"
#include "agent/state/agent_config.hpp"
#include "agent/state/agent_runtime.hpp"
#include "agent/commands/dispatcher.hpp"
#include "support/command_deps.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::agent;

namespace {

struct Harness {
  SharedRuntime rt;
  std::shared_ptr<runtime::Notify> notify = std::make_shared<runtime::Notify>();
  std::unique_ptr<CommandTable> table;

  Harness() {
    PersistedAgentConfig c;
    c.backend_url = "http://127.0.0.1:9";
    c.organization_slug = "tadel-support";
    c.hardware_fingerprint = "0123456789abcdef";
    c.device_token = std::nullopt;
    rt = make_agent_runtime(c, {});
    auto deps = test::command_deps(rt);
    deps.reconnect = notify;
    table = std::make_unique<CommandTable>(deps);
  }

  shell::Response call(const std::string& name, const json::Json& args) {
    std::promise<shell::Response> p;
    auto f = p.get_future();
    auto shared = std::make_shared<std::promise<shell::Response>>(std::move(p));
    shell::Invocation inv(name, args,
                          shell::Reply(name, [shared](shell::Response r) { shared->set_value(std::move(r)); }));
    EXPECT_TRUE(table->dispatch(inv));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
};

// Needs a successful reply: the body is dereferenced without a check, so test r.ok first.
json::Json body_json(const shell::Response& r) { return json::parse(r.body->text()).value(); }

}  // namespace

TEST(BackendCommands, SignRequestAndSocketAuth) {
  Harness h;
  auto r = h.call("sign_request",
                  {{"method", "post"}, {"url", "https://h.example/api/client/support?a=1"}, {"body", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  // Keys in declaration order.
  auto text = r.body->text();
  // A find result of 0 means the text starts with exactly this, so app and ts must come first and
  // in that order. Parsing the body would lose that information.
  EXPECT_EQ(text.find("{\"app\":\"zuvu\",\"ts\":\""), 0u) << text;
  EXPECT_LT(text.find("\"nonce\""), text.find("\"sig\""));
  auto sock = h.call("sign_socket_auth", {{"event", "device:auth"}, {"token", "secret-token"}});
  ASSERT_TRUE(sock.ok);
  // The token goes into the call but must not come back in the answer, which would put it in front
  // of whoever reads the signed message.
  EXPECT_EQ(sock.body->text().find("secret-token"), std::string::npos);
  EXPECT_EQ(body_json(sock)["sig"].get<std::string>().size(), 64u);
  // Missing and mistyped arguments get the shell's own texts.
  auto missing = h.call("sign_socket_auth", {{"event", "device:auth"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "command sign_socket_auth missing required key token");
  auto mistyped = h.call("sign_request", {{"method", 1}, {"url", "/x"}});
  EXPECT_FALSE(mistyped.ok);
}

TEST(BackendCommands, SupportChatBeforeRegistration) {
  Harness h;
  auto r = h.call("support_messages", json::Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "not registered yet");
  auto s = h.call("send_support_message", {{"body", "hello"}});
  EXPECT_EQ(s.error, "Could not send: not registered yet");
  // The agent is still unregistered here, yet the answer is about the text. The blank message is
  // thus caught before the registration check, and three spaces count as empty.
  auto empty = h.call("send_support_message", {{"body", "   "}, {"contact", nullptr}});
  EXPECT_EQ(empty.error, "Write a message (up to 2000 characters).");
}

TEST(BackendCommands, ReconnectStoresTheDefaultForABlankUrl) {
  test::TempDir dir;
  test::ScopedEnv env;
  // Sends the settings file to a temporary folder. The environment is declared after the folder
  // and so is undone before the folder goes away.
  env.set("APPDATA", dir.path().string());
  Harness h;
  auto r = h.call("reconnect_backend", {{"backendUrl", "   "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body->text(), "null");
  // Nobody waits on the notifier in this test, so the wake-up must be stored as a permit for a
  // later waiter and not be lost.
  EXPECT_TRUE(h.notify->permit_pending());
  auto file = parse_agent_config(test::read_file(agent_config_path()));
  ASSERT_TRUE(file.ok());
  // The stored address has no trailing slashes, so the built-in default is cut the same way before
  // comparing: a default ending in "//" loses both.
  std::string def = build::kDefaultBackendUrl;
  while (!def.empty() && def.back() == '/') def.pop_back();
  EXPECT_EQ(file->backend_url, def);
  EXPECT_FALSE(file->device_token);
  // Spaces and the final slash are dropped, and a bare host with port is accepted without a
  // scheme. The result is compared with the constant for local development.
  auto local = h.call("reconnect_backend", {{"backendUrl", " localhost:4100/ "}});
  ASSERT_TRUE(local.ok);
  EXPECT_EQ(parse_agent_config(test::read_file(agent_config_path()))->backend_url, kLocalDevBackendUrl);
  // A blank address selects the default, but an absent key is an error. The two cases must stay
  // distinct.
  auto missing = h.call("reconnect_backend", json::Json::object());
  EXPECT_EQ(missing.error, "command reconnect_backend missing required key backendUrl");
}
