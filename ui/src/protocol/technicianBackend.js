// The technician's payloads toward the support backend. Everything the backend decides about the technician's
// side lives in this one module, so fitting another backend means changing this file alone:
//
//   Sign in       POST {backend}/api/technician/sign-in   {email, password}            (signed request)
//                 -> {agentToken, agent: {name, email, organizationName}}
//   Ask a device  POST {backend}/api/technician/sessions  {kivId, reason, requestClipboard, requestFileTransfer}
//                 with "Authorization: Bearer {agentToken}"                              (signed request)
//                 -> {sessionId, sessionToken, iceServers, forceRelay}
//                 The backend then sends "session:connection_request" to the device.
//   Socket.IO     {backend}/socket.io/, WebSocket transport.
//                 "agent:auth"    {agentToken, signature}   signature = sign_socket_auth("agent:auth", agentToken)
//                                 acknowledged with {ok: true} or {ok: false, error}
//                 "session:join"  {sessionId}               acknowledged the same way
//                 from the backend: "session:approved" {sessionId}, "session:denied" {sessionId, reason},
//                 "session:terminated" {sessionId, reason}, and the device's "webrtc:offer" {sdp, sessionId}
//                 and "webrtc:ice_candidate" {candidate, sessionId} relayed as they are;
//                 to the device: "webrtc:answer" {sdp, sessionId} and "webrtc:ice_candidate" {candidate,
//                 sessionId} (the forms the agent reads), and "session:terminate" {reason, sessionId}.
import { signSocketAuth, signedFetch } from '../native/signing.js';
import { SIGNALING_EVENTS } from './signaling.js';
import { normalizeKivId } from './kivId.js';

export const SOCKET_PATH = '/socket.io';

function joinUrl(base, path) {
  return String(base).replace(/\/+$/, '') + path;
}

async function readReply(res, what) {
  const text = await res.text();
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (!res.ok) {
    const reason = body && typeof body.error === 'string' ? body.error : `HTTP ${res.status}`;
    throw `${what}: ${reason}`;
  }
  if (!body || typeof body !== 'object') throw `${what}: the backend's reply is not readable`;
  return body;
}

const isText = (v) => typeof v === 'string' && v.length > 0;

/** Signs the technician in; resolves { agentToken, agent }. */
export async function signIn(backendUrl, { email, password }, { fetchImpl, signed = signedFetch } = {}) {
  const res = await signed('POST', joinUrl(backendUrl, '/api/technician/sign-in'), {
    body: { email: String(email), password: String(password) }, fetchImpl,
  });
  const body = await readReply(res, 'Sign-in failed');
  if (!isText(body.agentToken)) throw 'Sign-in failed: the backend gave no token';
  const a = body.agent && typeof body.agent === 'object' ? body.agent : {};
  return {
    agentToken: body.agentToken,
    agent: { name: String(a.name ?? ''), email: String(a.email ?? ''), organizationName: String(a.organizationName ?? '') },
  };
}

/** Asks for a support session with the device of a Kiv ID; resolves { sessionId, sessionToken, iceServers, forceRelay }. */
export async function requestSession(backendUrl, agentToken, { kivId, reason = '', requestClipboard = true, requestFileTransfer = true }, { fetchImpl, signed = signedFetch } = {}) {
  const res = await signed('POST', joinUrl(backendUrl, '/api/technician/sessions'), {
    body: { kivId: normalizeKivId(kivId), reason: String(reason), requestClipboard: !!requestClipboard, requestFileTransfer: !!requestFileTransfer },
    headers: { Authorization: `Bearer ${agentToken}` },
    fetchImpl,
  });
  const body = await readReply(res, 'Could not reach the device');
  if (!isText(body.sessionId) || !isText(body.sessionToken)) throw 'Could not reach the device: the backend gave no session';
  return {
    sessionId: body.sessionId,
    sessionToken: body.sessionToken,
    iceServers: Array.isArray(body.iceServers) ? body.iceServers : [],
    forceRelay: body.forceRelay === true,
  };
}

/** The "agent:auth" payload, signed by the native side. */
export async function agentAuthPayload(agentToken, sign = signSocketAuth) {
  return { agentToken, signature: await sign(SIGNALING_EVENTS.AGENT_AUTH, agentToken) };
}

export const sessionJoinPayload = (sessionId) => ({ sessionId });
export const answerPayload = (sessionId, sdp) => ({ sdp, sessionId });
export const candidatePayload = (sessionId, candidate) => ({ candidate, sessionId });
export const terminatePayload = (sessionId, reason) => ({ reason, sessionId });

/** The session id an incoming event belongs to, or null. */
export const eventSessionId = (data) => (data && typeof data === 'object' && typeof data.sessionId === 'string' ? data.sessionId : null);
