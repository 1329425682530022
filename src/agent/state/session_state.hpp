#pragma once
// Where the customer's side of a session stands, as two phases that each hold only what they need: the request
// (asked, approved and waiting for the backend's go) and the host session (starting, running). They are two
// because a second technician may ask while a session runs: approving closes the running one when the new one
// starts. Every change goes through the functions below.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace kiv::host_session {
struct HostSession;
}

namespace kiv::agent {

struct RequestedPermissions {
  bool remote_control = false;
  bool clipboard = false;
  bool file_transfer = false;
};

// A technician's session request ("session:connection_request").
struct ConnectionRequestPayload {
  std::string session_id;
  std::string session_token;  // secret: never logged
  std::string agent_id;
  std::string agent_name;
  std::string agent_email;
  std::string organization_name;
  std::optional<std::string> reason;
  std::string expires_at;
  RequestedPermissions requested_permissions;
};

struct ApprovedRequest {
  ConnectionRequestPayload request;
  bool clipboard_approved = false;
  bool file_transfer_approved = false;
};

struct ActiveSession {
  std::string session_id;
  std::string agent_name;
  std::string agent_email;
  std::string organization_name;
  bool clipboard_enabled = false;
  bool file_transfer_enabled = false;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool uac_active = false;
  // Whether the technician's viewer has connected; until then the session is only starting.
  bool viewer_connected = false;
};

// The request side.
struct NoRequest {};
struct PendingConsent {
  ConnectionRequestPayload request;
};
using ConsentPhase = std::variant<NoRequest, PendingConsent, ApprovedRequest>;

// The host side.
struct NoSession {};
// Between "session:approved" and the end of the host session's start. Ending the session or giving up the link
// meanwhile leaves this phase, and the start then closes its new host session at once.
struct StartingSession {
  std::string session_id;
};
struct RunningSession {
  ActiveSession session;
  std::shared_ptr<host_session::HostSession> host;
};
using HostPhase = std::variant<NoSession, StartingSession, RunningSession>;

struct SessionState {
  ConsentPhase consent;
  HostPhase host;
};

// ---- reading ----

const ConnectionRequestPayload* pending_request(const SessionState& s);
const ApprovedRequest* approved_request(const SessionState& s);
const RunningSession* running_session(const SessionState& s);
// The running host session, or null.
std::shared_ptr<host_session::HostSession> running_host(const SessionState& s);
// Approved, starting or running: what the program's exit ends and tells the backend of.
bool session_underway(const SessionState& s);
// The status text: "in_session" while a session is approved, starting or running, "pending_consent" while a
// request waits for the user, else the link's own text.
std::string_view session_state_text(const SessionState& s, std::string_view link_text);

// ---- changes ----
// Host sessions a change takes out are handed back for the caller to close; nothing here calls into them.

// A new request waits for the user (one approved but not yet started is replaced by it).
void receive_request(SessionState& s, ConnectionRequestPayload request);
// Takes the waiting request for the user's answer: "No pending consent request", or "Session ID mismatch" (the
// request stays).
Result<ConnectionRequestPayload> take_pending_request(SessionState& s, std::string_view session_id);
// The user allowed it: it waits for the backend's "session:approved".
void approve_request(SessionState& s, ApprovedRequest approved);

// "session:approved": takes the approved request unless the event names another session.
std::optional<ApprovedRequest> take_approved_request(SessionState& s, const std::optional<std::string>& named);
// The host session of `session_id` starts; a running one is taken out (the message keys are process-wide).
std::shared_ptr<host_session::HostSession> begin_start(SessionState& s, std::string session_id);
// The start of `session_id` ended: true when it is still wanted (the phase then leaves "starting"), false when
// the session was ended or the link given up meanwhile.
bool finish_start(SessionState& s, const std::string& session_id);
void install_session(SessionState& s, ActiveSession session, std::shared_ptr<host_session::HostSession> host);

// The customer ends the session, whatever phase it is in; a request still waiting for an answer stays.
struct EndedSessions {
  // Each session the backend is told of, once, in the order running, starting, approved.
  std::vector<std::string> session_ids;
  std::shared_ptr<host_session::HostSession> host;
};
EndedSessions end_session(SessionState& s);
// "session:expired"/"session:terminated": ends the waiting request, the approved one and the running session
// that the event names (without a name: the waiting request and the running session). A starting session is
// left to its start.
std::shared_ptr<host_session::HostSession> end_named_session(SessionState& s, const std::optional<std::string>& named);
// Ends the running session (when `only` is given, only that one); a starting one stays.
std::shared_ptr<host_session::HostSession> end_running_session(SessionState& s,
                                                               const std::optional<std::string>& only = std::nullopt);
// The link is given up for another backend: the host side ends, starting or running; the request side stays.
std::shared_ptr<host_session::HostSession> drop_host_side(SessionState& s);

}  // namespace kiv::agent
