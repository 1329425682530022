// The session commands through the dispatcher, as the UI calls them: argument checks before the runtime is
// touched, the session-secret store, and the call-signal commands without a session.
#include <gtest/gtest.h>

#include <future>

#include "agent/commands/consent_commands.hpp"
#include "agent/commands/dispatcher.hpp"
#include "session_control/session_events.hpp"
#include "support/block_on.hpp"
#include "support/command_deps.hpp"
#include "session_crypto/session_secrets.hpp"
#include "shell/invocation.hpp"

using namespace kiv;
using namespace kiv::agent;
using J = nlohmann::json;

namespace {

struct Harness {
  SharedRuntime rt = make_agent_runtime({}, {});
  std::unique_ptr<CommandTable> table;
  PeerClosedTx tx;
  runtime::UnboundedReceiver<std::string> rx;

  Harness() {
    auto [t, r] = runtime::unbounded_channel<std::string>();
    tx = t;
    rx = std::move(r);
    table = std::make_unique<CommandTable>(test::command_deps(rt));
  }
  shell::Response call(const std::string& name, const json::Json& args) {
    auto p = std::make_shared<std::promise<shell::Response>>();
    auto f = p->get_future();
    shell::Invocation inv(name, args, shell::Reply(name, [p](shell::Response r) { p->set_value(std::move(r)); }));
    EXPECT_TRUE(table->dispatch(inv));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
};

TEST(SessionCommands, SessionSecretsRoundTripAndLimits) {
  Harness h;
  // An unknown session answers null with success, so callers must look at the value and not at an
  // error.
  EXPECT_EQ(h.call("session_secret", {{"sessionId", "s1"}}).body->text(), "null");
  EXPECT_TRUE(h.call("stash_session_secret", {{"sessionId", "s1"}, {"token", "t1"}}).ok);
  EXPECT_EQ(h.call("session_secret", {{"sessionId", "s1"}}).body->text(), "\"t1\"");
  struct Case {
    std::string id, token;
    bool ok;
  };
  // The first row sits on both upper limits at once: 64 characters for the id and 512 for the
  // token. The refused rows go one past each, at 65 and 513, or leave the token empty. An empty id
  // is accepted.
  const Case cases[] = {{std::string(64, 'i'), std::string(512, 't'), true},
                        {"", "t", true},
                        {std::string(65, 'i'), "t", false},
                        {"s", std::string(513, 't'), false},
                        {"s", "", false}};
  for (const auto& c : cases) {
    auto r = h.call("stash_session_secret", {{"sessionId", c.id}, {"token", c.token}});
    // Lengths are printed in place of the values, which run to hundreds of characters.
    EXPECT_EQ(r.ok, c.ok) << c.id.size() << "/" << c.token.size();
    if (!c.ok) {
      EXPECT_EQ(r.error, "invalid");
    }
  }
  EXPECT_TRUE(h.call("forget_session_secret", {{"sessionId", "s1"}}).ok);
  EXPECT_EQ(h.call("session_secret", {{"sessionId", "s1"}}).body->text(), "null");
  // Forgetting a session that was never stored succeeds too, so callers need not check first.
  EXPECT_TRUE(h.call("forget_session_secret", {{"sessionId", "never"}}).ok);
}

TEST(SessionCommands, ConsentArgumentsAreCheckedBeforeTheRuntimeIsTouched) {
  Harness h;
  J req = {{"sessionId", "s1"},
           {"sessionToken", "t"},
           {"agentId", "a"},
           {"agentName", "n"},
           {"agentEmail", "e"},
           {"organizationName", "o"},
           {"expiresAt", "x"},
           {"requestedPermissions", {{"remoteControl", true}, {"clipboard", true}, {"fileTransfer", true}}}};
  // Runs the handler to its end on this thread, so the request is pending before the first consent
  // call is made.
  test::block_on(session_control::handle_signaling_event("session:connection_request", req, h.rt, h.tx, {}));
  // Leaves out "approved". The error must name that key, and the status read afterwards must still
  // show s1: a malformed answer may not use up the pending request.
  auto r =
      h.call("respond_to_consent", {{"sessionId", "s1"}, {"clipboardApproved", true}, {"fileTransferApproved", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("approved"), std::string::npos) << r.error;
  auto status = h.call("get_agent_status", J::object());
  EXPECT_EQ(J::parse(status.body->text())["pendingRequest"]["sessionId"], "s1");
  // With the arguments complete the call gets past the checks and fails at the next step, the
  // absent signaling connection.
  auto no_link =
      h.call("respond_to_consent",
             {{"sessionId", "s1"}, {"approved", true}, {"clipboardApproved", true}, {"fileTransferApproved", true}});
  EXPECT_EQ(no_link.error, "Not connected to signaling server");
  EXPECT_TRUE(h.call("disconnect_session", J::object()).ok);
}

runtime::Task<void> link_signaling(SharedRuntime rt, runtime::UnboundedSender<std::string> link) {
  auto lock = rt->lock();
  auto g = co_await std::move(lock);
  g->signaling = link;
}

TEST(SessionCommands, AnApprovalAfterTheRequestsExpiryIsRefusedWithItsText) {
  Harness h;
  J req = {{"sessionId", "s1"},
           {"sessionToken", "t"},
           {"agentId", "a"},
           {"agentName", "n"},
           {"agentEmail", "e"},
           {"organizationName", "o"},
           {"expiresAt", "2020-01-01T00:00:00.000Z"},
           {"requestedPermissions", {{"remoteControl", true}, {"clipboard", true}, {"fileTransfer", true}}}};
  auto [link, link_rx] = runtime::unbounded_channel<std::string>();
  test::block_on(session_control::handle_signaling_event("session:connection_request", req, h.rt, h.tx, {}));
  test::block_on(link_signaling(h.rt, link));
  auto r =
      h.call("respond_to_consent",
             {{"sessionId", "s1"}, {"approved", true}, {"clipboardApproved", true}, {"fileTransferApproved", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kRequestExpiredText);
  EXPECT_FALSE(link_rx.try_recv().has_value());
  auto status = J::parse(h.call("get_agent_status", J::object()).body->text());
  EXPECT_TRUE(status["pendingRequest"].is_null());
  EXPECT_EQ(status["connectionState"], "online");
}

TEST(SessionCommands, CallSignalCommandsWithoutASession) {
  Harness h;
  // The message may be JSON text or an object. Both forms pass the argument check and fail at the
  // missing session, whatever their type field says.
  EXPECT_EQ(h.call("send_call_signal", {{"message", R"({"type":"call_x"})"}}).error, "No active session");
  EXPECT_EQ(h.call("send_call_signal", {{"message", {{"type", "call_x"}}}}).error, "No active session");
  EXPECT_EQ(h.call("send_call_signal", {{"message", {{"type", "ping"}}}}).error, "No active session");
  // A number is neither form, so it is refused earlier. The error has to differ from the session
  // error to prove that order.
  auto refused = h.call("send_call_signal", {{"message", 5}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error, "No active session");
  // With nothing queued the answer is an empty list, not null or an error, so the UI can loop over
  // it directly.
  EXPECT_EQ(h.call("take_call_signals", J::object()).body->text(), "[]");
}

}  // namespace
