// The technician's own Socket.IO connection for one support session: it signs in with "agent:auth", joins the
// session with "session:join" and relays the WebRTC messages between the backend and the viewer. Payload forms
// are those of technicianBackend.js.
import { io as socketIo } from 'socket.io-client';
import { SIGNALING_EVENTS as E } from './signaling.js';
import {
  SOCKET_PATH, agentAuthPayload, answerPayload, candidatePayload, eventSessionId, sessionJoinPayload, terminatePayload,
} from './technicianBackend.js';

const ACK_TIMEOUT_MS = 15000;

function ackError(what, reply) {
  if (reply && reply.ok === true) return null;
  const why = reply && typeof reply.error === 'string' ? reply.error : 'refused';
  return `${what}: ${why}`;
}

/**
 * Opens the connection. `handlers`: onOffer(sdp), onCandidate(candidate), onApproved(), onDenied(reason),
 * onTerminated(reason), onState(text) with "connecting", "joined", "reconnecting" or "closed", onError(text).
 * Events of another session are ignored.
 */
export function connectTechnicianSignaling({ backendUrl, agentToken, sessionId, handlers, sign, io = socketIo }) {
  const h = { onOffer() {}, onCandidate() {}, onApproved() {}, onDenied() {}, onTerminated() {}, onState() {}, onError() {}, ...handlers };
  const url = new URL(backendUrl);
  const prefix = url.pathname.replace(/\/+$/, '');
  const socket = io(url.origin, { path: prefix + SOCKET_PATH, transports: ['websocket'], reconnection: true });
  const mine = (data) => eventSessionId(data) === sessionId;
  let closed = false;

  h.onState('connecting');
  socket.on('connect', async () => {
    try {
      const auth = await socket.timeout(ACK_TIMEOUT_MS).emitWithAck(E.AGENT_AUTH, await agentAuthPayload(agentToken, sign));
      const authError = ackError('Sign-in on the signaling server failed', auth);
      if (authError) return h.onError(authError);
      const join = await socket.timeout(ACK_TIMEOUT_MS).emitWithAck(E.SESSION_JOIN, sessionJoinPayload(sessionId));
      const joinError = ackError('Could not join the session', join);
      if (joinError) return h.onError(joinError);
      h.onState('joined');
    } catch (e) {
      if (!closed) h.onError(`Signaling: ${e && e.message ? e.message : e}`);
    }
  });
  socket.on('disconnect', () => {
    if (!closed) h.onState('reconnecting');
  });
  socket.on('connect_error', (e) => h.onError(`Signaling: ${e && e.message ? e.message : e}`));
  socket.on(E.WEBRTC_OFFER, (d) => mine(d) && d.sdp && h.onOffer(d.sdp));
  socket.on(E.WEBRTC_ICE_CANDIDATE, (d) => mine(d) && d.candidate && h.onCandidate(d.candidate));
  socket.on(E.SESSION_APPROVED, (d) => mine(d) && h.onApproved());
  socket.on(E.SESSION_DENIED, (d) => mine(d) && h.onDenied(typeof d.reason === 'string' ? d.reason : ''));
  socket.on(E.SESSION_TERMINATED, (d) => mine(d) && h.onTerminated(typeof d.reason === 'string' ? d.reason : ''));
  socket.on(E.SESSION_EXPIRED, (d) => mine(d) && h.onTerminated('The request expired'));

  return {
    sendAnswer: (sdp) => socket.emit(E.WEBRTC_ANSWER, answerPayload(sessionId, sdp)),
    sendCandidate: (candidate) => socket.emit(E.WEBRTC_ICE_CANDIDATE, candidatePayload(sessionId, candidate)),
    terminate: (reason = 'Technician ended session') => socket.emit(E.SESSION_TERMINATE, terminatePayload(sessionId, reason)),
    close() {
      closed = true;
      socket.close();
      h.onState('closed');
    },
  };
}
