#include "agent/commands/consent_commands.hpp"

#include <chrono>

#include "agent/commands/command_args.hpp"
#include "app_log/app_log.hpp"
#include "common/timestamp.hpp"
#include "session_control/backend_loop.hpp"
#include "session_crypto/session_secrets.hpp"
#include "signaling_client/signaling_client.hpp"
#include "host_session/control_channel.hpp"
#include "host_session/host_session.hpp"

namespace kiv::agent {

using runtime::Task;

Task<Result<void>> respond_to_consent(SharedRuntime state, std::string session_id, bool approved,
                                      bool clipboard_approved, bool file_transfer_approved) {
  auto lock = state->lock();
  auto g = co_await std::move(lock);
  auto request = take_pending_request(g->session, session_id);
  if (!request) co_return request.error();
  if (!g->signaling) co_return Error("Not connected to signaling server");
  // A request past its expiry can no longer be allowed: the technician asked for a session that is over by now.
  // It is gone from the prompt; a denial still goes out as usual.
  if (approved) {
    const auto expires = timestamp::parse_rfc3339(request->expires_at);
    if (expires && std::chrono::system_clock::now() >= *expires) {
      log::info(log::kMain, "Approval of session {} refused: its request expired at {}", session_id,
                request->expires_at);
      co_return Error(std::string(kRequestExpiredText));
    }
  }
  json::Json payload = json::Json::object();
  payload["clipboardApproved"] = approved && clipboard_approved;
  payload["decision"] = approved ? "APPROVED" : "DENIED";
  payload["fileTransferApproved"] = approved && file_transfer_approved;
  payload["sessionId"] = session_id;
  if (auto sent = signaling_client::emit_signaling_event(*g->signaling, "session:consent_response", payload); !sent)
    co_return sent.error();
  if (approved)
    approve_request(g->session, ApprovedRequest{std::move(*request), clipboard_approved, file_transfer_approved});
  co_return ok();
}

Task<void> disconnect_session(SharedRuntime state) {
  auto lock = state->lock();
  auto g = co_await std::move(lock);
  // Whatever phase the session is in, it ends here and the backend hears of it once: running, starting (the
  // start then closes its new host session at once), or approved and waiting for "session:approved".
  auto ended = end_session(g->session);
  if (g->signaling)
    for (const auto& id : ended.session_ids)
      session_control::emit_session_terminate(*g->signaling, kTerminateReasonCustomer, id);
  if (ended.host) {
    auto close = ended.host->close();
    co_await std::move(close);
  }
}

Task<Result<void>> send_call_signal(SharedRuntime state, std::string message) {
  const auto t0 = std::chrono::steady_clock::now();
  auto find = current_host_session(state);
  auto host = co_await std::move(find);
  // Covers the whole lookup of the host session, including the wait for it, so a slow signal can
  // be told apart: a large lock time points at the lookup, a large remainder at the sending.
  auto lock_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  if (!host) co_return Error("No active session");
  if (auto sent = host->send_call_signal(message); !sent) co_return sent;
  auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Only the kind of the signal and the timings are logged, not the message text.
  log::debug(log::kMain, "call signal {} sent (lock {} ms, total {} ms)", host_session::call_signal_kind(message),
             lock_ms, total_ms);
  co_return ok();
}

Task<std::vector<std::string>> take_call_signals(SharedRuntime state) {
  auto find = current_host_session(state);
  auto host = co_await std::move(find);
  // Having no session is not an error here, unlike in send_call_signal: the UI simply gets an
  // empty list.
  if (!host) co_return std::vector<std::string>{};
  co_return host->take_call_signals();
}

// ---- command adapters ----

namespace {

struct ConsentArgs {
  std::string session_id;
  bool approved = false, clipboard_approved = false, file_transfer_approved = false;
  static constexpr auto fields() {
    return std::tuple{arg("sessionId", &ConsentArgs::session_id), arg("approved", &ConsentArgs::approved),
                      arg("clipboardApproved", &ConsentArgs::clipboard_approved),
                      arg("fileTransferApproved", &ConsentArgs::file_transfer_approved)};
  }
};

// The signal's JSON text; the UI may also hand the object itself, relayed as its compact JSON.
Result<std::string> read_signal_text(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) return json::dump(v);
  return json::invalid_type(v, "a string");
}

struct CallSignalArgs {
  std::string message;
  static constexpr auto fields() { return std::tuple{arg("message", &CallSignalArgs::message, read_signal_text)}; }
};

struct SessionIdArgs {
  std::string session_id;
  static constexpr auto fields() { return std::tuple{arg("sessionId", &SessionIdArgs::session_id)}; }
};

struct StashArgs {
  std::string session_id, token;
  static constexpr auto fields() {
    return std::tuple{arg("sessionId", &StashArgs::session_id), arg("token", &StashArgs::token)};
  }
};

}  // namespace

Task<CommandResult> respond_to_consent_ipc(ConsentDeps deps, shell::Invocation& inv) {
  const auto& state = deps.state;
  auto a = read_args<ConsentArgs>(inv);
  if (!a) co_return a.error();
  auto task = respond_to_consent(state, std::move(a->session_id), a->approved, a->clipboard_approved,
                                 a->file_transfer_approved);
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  co_return shell::Body::null();
}

Task<CommandResult> disconnect_session_ipc(ConsentDeps deps, shell::Invocation&) {
  const auto& state = deps.state;
  auto task = disconnect_session(state);
  co_await std::move(task);
  co_return shell::Body::null();
}

Task<CommandResult> send_call_signal_ipc(ConsentDeps deps, shell::Invocation& inv) {
  const auto& state = deps.state;
  auto a = read_args<CallSignalArgs>(inv);
  if (!a) co_return a.error();
  auto task = send_call_signal(state, std::move(a->message));
  auto r = co_await std::move(task);
  if (!r) co_return r.error();
  co_return shell::Body::null();
}

Task<CommandResult> take_call_signals_ipc(ConsentDeps deps, shell::Invocation&) {
  const auto& state = deps.state;
  auto task = take_call_signals(state);
  auto texts = co_await std::move(task);
  co_return shell::Body::json(json::Json(texts));
}

CommandResult stash_session_secret_ipc(const ConsentDeps& deps, shell::Invocation& inv) {
  const auto& store = deps.secrets;
  auto a = read_args<StashArgs>(inv);
  if (!a) return a.error();
  if (auto r = session_crypto::stash_session_secret(*store, std::move(a->session_id), std::move(a->token)); !r)
    return r.error();
  return shell::Body::null();
}

CommandResult session_secret_ipc(const ConsentDeps& deps, shell::Invocation& inv) {
  const auto& store = deps.secrets;
  auto a = read_args<SessionIdArgs>(inv);
  if (!a) return a.error();
  auto token = session_crypto::session_secret(*store, a->session_id);
  return token ? shell::Body::json(json::Json(*token)) : shell::Body::null();
}

CommandResult forget_session_secret_ipc(const ConsentDeps& deps, shell::Invocation& inv) {
  const auto& store = deps.secrets;
  auto a = read_args<SessionIdArgs>(inv);
  if (!a) return a.error();
  session_crypto::forget_session_secret(*store, a->session_id);
  return shell::Body::null();
}

}  // namespace kiv::agent
