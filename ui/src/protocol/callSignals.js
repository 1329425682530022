// The call signals that the two UIs exchange over the session's control channel. Each is a JSON object whose
// "type" begins "call_" and which names its call by "callId" (chosen by the side that rings):
//
//   call_offer     {callId, sdp, iceServers, video}
//                                       the caller rings: its SDP offer ({type:"offer", sdp}) and the ICE
//                                       servers ([{urls, username?, credential?}]) its own call peer uses, so
//                                       that the callee, which may not know the session's, can reach the same
//                                       relay, and whether it asks for video (true; anything else is a voice
//                                       call); the callee shows an incoming-call prompt
//   call_answer    {callId, sdp}        the callee accepted: its SDP answer ({type:"answer", sdp})
//   call_ice       {callId, candidate}  one ICE candidate (RTCIceCandidateInit) of the sender's call peer
//   call_decline   {callId}             the callee refused, or was busy with another call
//   call_end       {callId}             either side hung up (also the caller withdrawing before an answer)
//
// Candidates may arrive before the offer is accepted or before the answer: the receiver holds them until its
// remote description is set. Anything else (unknown types, missing or non-text ids, an sdp that is not an
// object with a text "sdp") is ignored: these come from the other computer. An offer's server list that is
// absent or malformed in any entry reads as an empty list (direct connections only), never as a refused offer.
import { isCallSignal } from './signaling.js';

export const CALL_SIGNALS = Object.freeze({
  OFFER: 'call_offer',
  ANSWER: 'call_answer',
  ICE: 'call_ice',
  DECLINE: 'call_decline',
  END: 'call_end',
});

// A call id names the native call and travels in the "x-call-id" header of every push: plain ASCII only.
const isId = (v) => typeof v === 'string' && /^[A-Za-z0-9._-]{1,128}$/.test(v);
const isDescription = (d, type) => d != null && typeof d === 'object' && d.type === type && typeof d.sdp === 'string';

// Bounds on the far end's server list: a few servers with short texts; only STUN and TURN addresses.
const MAX_ICE_SERVERS = 8;
const MAX_URLS = 8;
const MAX_ICE_TEXT = 512;
const isIceUrl = (u) => typeof u === 'string' && u.length <= MAX_ICE_TEXT && /^(stun|stuns|turn|turns):[^\s]+$/i.test(u);
const isIceText = (v) => typeof v === 'string' && v.length <= MAX_ICE_TEXT;

/** The list of RTCIceServer-like entries, each reduced to urls, username and credential; [] when any is malformed. */
export function readIceServers(list) {
  if (!Array.isArray(list) || list.length > MAX_ICE_SERVERS) return [];
  const out = [];
  for (const s of list) {
    if (s == null || typeof s !== 'object' || Array.isArray(s)) return [];
    const urls = typeof s.urls === 'string' ? [s.urls] : s.urls;
    if (!Array.isArray(urls) || urls.length === 0 || urls.length > MAX_URLS || !urls.every(isIceUrl)) return [];
    const entry = { urls: typeof s.urls === 'string' ? s.urls : [...urls] };
    for (const k of ['username', 'credential']) {
      if (s[k] === undefined) continue;
      if (!isIceText(s[k])) return [];
      entry[k] = s[k];
    }
    out.push(entry);
  }
  return out;
}

/** The signal reduced to the members of its type, or null when it is not one of ours or malformed. */
export function readCallSignal(m) {
  if (!isCallSignal(m) || !isId(m.callId)) return null;
  switch (m.type) {
    case CALL_SIGNALS.OFFER:
      if (!isDescription(m.sdp, 'offer')) return null;
      return { type: m.type, callId: m.callId, sdp: { type: 'offer', sdp: m.sdp.sdp }, iceServers: readIceServers(m.iceServers), video: m.video === true };
    case CALL_SIGNALS.ANSWER:
      return isDescription(m.sdp, 'answer') ? { type: m.type, callId: m.callId, sdp: { type: 'answer', sdp: m.sdp.sdp } } : null;
    case CALL_SIGNALS.ICE: {
      const c = m.candidate;
      if (c == null || typeof c !== 'object' || typeof c.candidate !== 'string') return null;
      const out = { candidate: c.candidate };
      if (typeof c.sdpMid === 'string') out.sdpMid = c.sdpMid;
      if (Number.isInteger(c.sdpMLineIndex) && c.sdpMLineIndex >= 0) out.sdpMLineIndex = c.sdpMLineIndex;
      if (typeof c.usernameFragment === 'string') out.usernameFragment = c.usernameFragment;
      return { type: m.type, callId: m.callId, candidate: out };
    }
    case CALL_SIGNALS.DECLINE:
    case CALL_SIGNALS.END:
      return { type: m.type, callId: m.callId };
    default:
      return null;
  }
}
