/*
 * Collects the agent's status for the UI and hands out the stored device token. A status request
 * first copies the shared runtime record into a plain AgentStatus under the runtime lock, then
 * adds the host name and OS text to that private copy and writes it out as JSON. The token request
 * copies one value under the same lock. The two _ipc functions wrap these tasks and turn their
 * results into command replies.
 */
#include "agent/commands/status_commands.hpp"

#include "agent/state/agent_config.hpp"
#include "host_session/host_session.hpp"

namespace kiv::agent {

AgentStatus snapshot_agent_status(const AgentRuntime& rt) {
  AgentStatus s;
  // A null result means that no session is running: active_session then stays empty and the JSON
  // carries null for it.
  const auto* running = running_session(rt.session);
  if (running) {
    // This copy has to come first, since the live values below are written through the optional,
    // which must hold a value by then. While the session has no host yet, the stored values are
    // what the UI sees.
    s.active_session = running->session;
    // The running host session's live values stand in for the stored ones.
    if (const auto& host = running->host) {
      // One stats() result feeds the four fields below, so they belong to the same reading.
      const auto live = host->stats();
      s.active_session->fps = live.sent_fps;
      s.active_session->bitrate_kbps = live.sent_kbps;
      s.active_session->uac_active = live.uac_active;
      s.active_session->clipboard_enabled = live.clipboard_enabled;
      // Only the Connected state counts, so a peer that is still connecting or has dropped reads
      // as false.
      s.active_session->viewer_connected =
          host->peer_connection().connection_state() == rtc::PeerConnectionState::Connected;
    }
  }
  // Offered files: the list's own lock is taken inside the runtime lock, in that order.
  if (running && running->host) s.pending_files = running->host->pending_files();
  // Looked up apart from the running session, so a waiting request is reported whether or not a
  // session runs.
  if (const auto* pending = pending_request(rt.session)) {
    const auto& r = *pending;
    PendingRequestView v;
    v.session_id = r.session_id;
    v.agent_name = r.agent_name;
    v.agent_email = r.agent_email;
    v.organization_name = r.organization_name;
    // A request without a reason gets the default text, so the view holds a plain string and the
    // UI needs no case for a missing one.
    v.reason = r.reason.value_or(kDefaultRequestReason);
    v.expires_at = r.expires_at;
    v.request_clipboard = r.requested_permissions.clipboard;
    v.request_file_transfer = r.requested_permissions.file_transfer;
    s.pending_request = std::move(v);
  }
  s.kiv_id = rt.config.kiv_id;
  s.connection_state = connection_state_text(rt);
  s.backend_url = rt.config.backend_url;
  s.last_error = rt.last_error;
  s.monitors = capture::clone_monitors(rt.monitors);
  return s;
}

namespace {
// Only an absent value becomes null; a present but empty string stays "". Both branches build an
// OJson because the conditional operator needs one common type.
json::OJson opt_text(const std::optional<std::string>& v) { return v ? json::OJson(*v) : json::OJson(nullptr); }
}  // namespace

std::string agent_status_json(const AgentStatus& s) {
  json::OJson j = json::OJson::object();
  j["kivId"] = opt_text(s.kiv_id);
  j["connectionState"] = s.connection_state;
  j["hostname"] = s.hostname;
  j["osVersion"] = s.os_version;
  j["isElevated"] = s.is_elevated;
  j["monitors"] = capture::to_json(s.monitors);
  j["backendUrl"] = s.backend_url;
  j["lastError"] = opt_text(s.last_error);
  if (s.active_session) {
    const auto& a = *s.active_session;
    json::OJson o = json::OJson::object();
    o["sessionId"] = a.session_id;
    o["agentName"] = a.agent_name;
    o["agentEmail"] = a.agent_email;
    o["organizationName"] = a.organization_name;
    o["clipboardEnabled"] = a.clipboard_enabled;
    o["fileTransferEnabled"] = a.file_transfer_enabled;
    o["fps"] = a.fps;
    o["bitrateKbps"] = a.bitrate_kbps;
    o["uacActive"] = a.uac_active;
    o["viewerConnected"] = a.viewer_connected;
    j["activeSession"] = std::move(o);
  } else {
    // The key is written in both cases, so the UI finds activeSession as an object or null and
    // never has to test for a missing key.
    j["activeSession"] = nullptr;
  }
  if (s.pending_request) {
    const auto& p = *s.pending_request;
    json::OJson o = json::OJson::object();
    o["sessionId"] = p.session_id;
    o["agentName"] = p.agent_name;
    o["agentEmail"] = p.agent_email;
    o["organizationName"] = p.organization_name;
    o["reason"] = p.reason;
    o["expiresAt"] = p.expires_at;
    o["requestClipboard"] = p.request_clipboard;
    o["requestFileTransfer"] = p.request_file_transfer;
    j["pendingRequest"] = std::move(o);
  } else {
    j["pendingRequest"] = nullptr;
  }
  // Created as an array, so that a status without offered files gives [] and not null.
  json::OJson files = json::OJson::array();
  for (const auto& f : s.pending_files) files.push_back(host_session::to_json(f));
  j["pendingFiles"] = std::move(files);
  return json::dump(j);
}

runtime::Task<std::string> get_agent_status(SharedRuntime state) {
  // Declared outside the block so that the copy outlives the lock guard.
  AgentStatus snap;
  {
    auto lock = state->lock();
    auto rt = co_await std::move(lock);
    snap = snapshot_agent_status(*rt);
  }
  // Outside the lock: the host name comes from a file, and the UI polls this often.
  snap.hostname = read_hostname();
  snap.os_version = os_version_text();
  co_return agent_status_json(snap);
}

runtime::Task<std::optional<std::string>> get_device_token(SharedRuntime state) {
  auto lock = state->lock();
  auto rt = co_await std::move(lock);
  // Copied out while the lock is held, so the result does not refer to the shared configuration
  // after the unlock.
  std::optional<std::string> token = rt->config.device_token;
  rt.unlock();
  co_return token;
}

// The dependencies are taken by value: the coroutine's frame owns them, which keeps the reference
// to the state valid across the co_await.
runtime::Task<CommandResult> get_agent_status_ipc(RuntimeDeps deps, shell::Invocation&) {
  const auto& state = deps.state;
  auto task = get_agent_status(state);
  std::string text = co_await std::move(task);
  // The text is JSON already, so it is passed on as it is; the token below is a bare string and
  // must first become a JSON value.
  co_return shell::Body::json_text(std::move(text));
}

runtime::Task<CommandResult> get_device_token_ipc(RuntimeDeps deps, shell::Invocation&) {
  const auto& state = deps.state;
  auto task = get_device_token(state);
  std::optional<std::string> token = co_await std::move(task);
  co_return token ? shell::Body::json(json::Json(*token)) : shell::Body::null();
}

}  // namespace kiv::agent
