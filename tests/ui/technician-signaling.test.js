// The technician's backend payloads and Socket.IO signaling against the fake backend of tests/peers (a real
// Socket.IO server on loopback), with a device socket playing the agent's side of the relay.
import { requestSession, signIn } from '../../ui/src/protocol/technicianBackend.js';
import { connectTechnicianSignaling } from '../../ui/src/protocol/technicianSignaling.js';
import { until } from './support/harness.js';
import { io, signSocket, signedFetch, startFakeBackend } from './support/backend.js';

let fake;
let base;
let control;
let device;
beforeAll(async () => {
  fake = await startFakeBackend();
  ({ base, control, device } = fake);
});
afterAll(() => fake?.stop());

test('sign in, ask a device by its Kiv ID, join and relay the WebRTC messages both ways', async () => {
  const dev = await device();
  await expect(signIn(base, { email: 'tech@kiv.test', password: 'wrong' }, { signed: signedFetch }))
    .rejects.toBe('Sign-in failed: Wrong e-mail or password');
  const { agentToken, agent } = await signIn(base, { email: 'tech@kiv.test', password: 'secret' }, { signed: signedFetch });
  expect(agent).toEqual({ name: 'Maria Tech', email: 'tech@kiv.test', organizationName: 'Kiv Test Support' });
  await expect(requestSession(base, agentToken, { kivId: '999 999 999' }, { signed: signedFetch }))
    .rejects.toBe('Could not reach the device: Device is not online');
  const s = await requestSession(base, agentToken, { kivId: dev.kivId, reason: 'Printer' }, { signed: signedFetch });
  await until(() => dev.got.some(([n]) => n === 'session:connection_request'), 'connection request');
  const req = dev.got.find(([n]) => n === 'session:connection_request')[1];
  expect(req).toMatchObject({ sessionId: s.sessionId, sessionToken: s.sessionToken, agentName: 'Maria Tech', reason: 'Printer' });

  // The device offers before the technician has joined: the backend holds it for the join.
  const offer = { sdp: { sdp: 'v=0\r\n', type: 'offer' }, sessionId: s.sessionId };
  const cand = { candidate: { candidate: 'candidate:1 1 UDP 1 10.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null }, sessionId: s.sessionId };
  dev.socket.emit('session:consent_response', { clipboardApproved: true, decision: 'APPROVED', fileTransferApproved: true, sessionId: s.sessionId });
  dev.socket.emit('webrtc:offer', offer);
  dev.socket.emit('webrtc:ice_candidate', cand);
  dev.socket.emit('webrtc:ice_candidate', { ...cand, sessionId: 'someone-else' });
  await until(() => dev.got.some(([n]) => n === 'session:approved'), 'approval to the device');

  const seen = [];
  const states = [];
  const sig = connectTechnicianSignaling({
    backendUrl: base, agentToken, sessionId: s.sessionId, sign: signSocket, io,
    handlers: {
      onOffer: (sdp) => seen.push(['offer', sdp]),
      onCandidate: (c) => seen.push(['candidate', c]),
      onApproved: () => seen.push(['approved']),
      onState: (t) => states.push(t),
      onError: (t) => seen.push(['error', t]),
    },
  });
  await until(() => states.includes('joined') && seen.length >= 3, 'join and held events');
  expect(seen).toEqual([['approved'], ['offer', offer.sdp], ['candidate', cand.candidate]]);
  const auth = (await control('/state')).agentAuths.at(-1);
  expect(auth).toMatchObject({ sigError: null, tokenKnown: true });

  sig.sendAnswer({ type: 'answer', sdp: 'v=0\r\na=answer\r\n' });
  sig.sendCandidate(cand.candidate);
  await until(() => dev.got.some(([n]) => n === 'webrtc:ice_candidate'), 'relay to the device');
  expect(dev.got.filter(([n]) => n.startsWith('webrtc:'))).toEqual([
    ['webrtc:answer', { sdp: { type: 'answer', sdp: 'v=0\r\na=answer\r\n' }, sessionId: s.sessionId }],
    ['webrtc:ice_candidate', { candidate: cand.candidate, sessionId: s.sessionId }],
  ]);
  sig.close();
  dev.socket.close();
});

test('a bad socket signature is refused and no session is joined', async () => {
  const dev = await device();
  const { agentToken } = await signIn(base, { email: 'tech@kiv.test', password: 'secret' }, { signed: signedFetch });
  const s = await requestSession(base, agentToken, { kivId: dev.kivId }, { signed: signedFetch });
  const errors = [];
  const states = [];
  const sig = connectTechnicianSignaling({
    backendUrl: base, agentToken, sessionId: s.sessionId, io,
    sign: async (event, token) => ({ ...(await signSocket(event, token)), sig: '0'.repeat(64) }),
    handlers: { onError: (t) => errors.push(t), onState: (t) => states.push(t) },
  });
  await until(() => errors.length > 0, 'the refusal');
  expect(errors[0]).toBe('Sign-in on the signaling server failed: bad sig');
  expect(states).not.toContain('joined');
  sig.close();
  dev.socket.close();
});
