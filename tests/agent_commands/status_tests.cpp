// get_agent_status and get_device_token against the shared runtime record.
#include <gtest/gtest.h>

#include <future>

#include "capture/monitor_info.hpp"
#include "agent/commands/status_commands.hpp"
#include "support/test_support.hpp"

namespace kiv::agent {
namespace {

// Bridges a test thread and the runtime: a wrapper coroutine is spawned, awaits the task and hands
// its value over through a promise, while the calling thread blocks in f.get(). The wrapper holds
// p by reference, so p has to stay on this stack until the value has arrived, which the blocking
// get() provides.
template <class T>
T block_on(runtime::Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  runtime::spawn([t = std::move(task), &p]() mutable -> runtime::Task<void> {
    T v = co_await std::move(t);
    p.set_value(std::move(v));
  });
  return f.get();
}

SharedRuntime make_state() {
  PersistedAgentConfig c;
  c.backend_url = "https://backend.example";
  c.organization_slug = "org";
  c.hardware_fingerprint = "0123456789abcdef";
  return make_agent_runtime(c, {capture::default_display()});
}

std::string host() { return read_hostname(); }

TEST(AgentStatus, BeforeRegistrationByteForByte) {
  auto state = make_state();
  // Comparing the whole string also pins the order of the fields. The host name differs by
  // machine, so it is spliced in as a dumped JSON string, quotes included. The second literal uses
  // the delimiter J because the text contains )" after x86_64, which would end a plain raw string
  // too early.
  std::string want =
      R"({"kivId":null,"connectionState":"connecting","hostname":)" + json::dump(json::Json(host())) +
      R"J(,"osVersion":"linux (x86_64)","isElevated":false,"monitors":[{"index":0,"id":"LIN-DISPLAY-0","name":"Display","width":1280,"height":720,"x":0,"y":0,"dpiScale":1.0,"isPrimary":true}],"backendUrl":"https://backend.example","lastError":null,"activeSession":null,"pendingRequest":null,"pendingFiles":[]})J";
  EXPECT_EQ(block_on(get_agent_status(state)), want);
  EXPECT_EQ(block_on(get_device_token(state)), std::nullopt);
}

TEST(AgentStatus, RequestAndSessionTogether) {
  auto state = make_state();
  {
    auto rt = block_on([](SharedRuntime s) -> runtime::Task<int> {
      auto lock = s->lock();
      auto r = co_await std::move(lock);
      r->config.kiv_id = "123456789";
      r->config.device_token = "tok-1";
      r->last_error = "boom";
      ConnectionRequestPayload p;
      p.session_id = "s1";
      p.session_token = "secret";
      p.agent_id = "a1";
      p.agent_name = "Ann";
      p.agent_email = "ann@example.com";
      p.organization_name = "Org";
      p.expires_at = "2030-01-01T00:00:00Z";
      p.requested_permissions.clipboard = true;
      receive_request(r->session, p);
      ActiveSession a;
      a.session_id = "s0";
      a.agent_name = "Bob";
      a.agent_email = "bob@example.com";
      a.organization_name = "Org";
      a.clipboard_enabled = true;
      a.fps = 30;
      a.bitrate_kbps = 2500;
      install_session(r->session, a, nullptr);
      co_return 0;
    }(state));
    (void)rt;
  }
  std::string s = block_on(get_agent_status(state));
  EXPECT_NE(s.find(R"("kivId":"123456789","connectionState":"in_session")"), std::string::npos) << s;
  EXPECT_NE(
      s.find(
          R"("lastError":"boom","activeSession":{"sessionId":"s0","agentName":"Bob","agentEmail":"bob@example.com","organizationName":"Org","clipboardEnabled":true,"fileTransferEnabled":false,"fps":30,"bitrateKbps":2500,"uacActive":false,"viewerConnected":false},"pendingRequest":{"sessionId":"s1","agentName":"Ann","agentEmail":"ann@example.com","organizationName":"Org","reason":"Technical support assistance","expiresAt":"2030-01-01T00:00:00Z","requestClipboard":true,"requestFileTransfer":false},"pendingFiles":[]})"),
      std::string::npos)
      << s;
  // The token and the agent id stay inside.
  EXPECT_EQ(s.find("secret"), std::string::npos);
  EXPECT_EQ(s.find("a1"), std::string::npos);
  EXPECT_EQ(block_on(get_device_token(state)), std::optional<std::string>("tok-1"));
}

TEST(AgentStatus, EmptyReasonStaysEmpty) {
  AgentRuntime rt;
  ConnectionRequestPayload p;
  p.reason = "";
  receive_request(rt.session, p);
  auto snap = snapshot_agent_status(rt);
  ASSERT_TRUE(snap.pending_request);
  EXPECT_EQ(snap.pending_request->reason, "");
}

// Nothing changes the record between the two calls, so both answers must be the same text. A
// deadlock would show as a hang in get(), not as a failed comparison.
TEST(AgentStatus, ConcurrentCallsBothAnswer) {
  auto state = make_state();
  auto a = std::async(std::launch::async, [&] { return block_on(get_agent_status(state)); });
  auto b = std::async(std::launch::async, [&] { return block_on(get_agent_status(state)); });
  EXPECT_EQ(a.get(), b.get());
}

}  // namespace
}  // namespace kiv::agent
