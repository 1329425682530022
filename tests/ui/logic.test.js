// The customer's side without a browser: what each status shows, the call-signal relay, the command arguments
// and the signed requests, against a scripted command bridge in place of fetch.
import { consentRequest, fileProgress, formatBitrate, formatBytes, normalizeSupportMessages, screenFor, timeLeft }
  from '../../ui/src/state/agentView.js';
import { onCallSignal, parseCallSignals, sendCall, startCallSignalPolling } from '../../ui/src/state/callSignals.js';
import { startPolling } from '../../ui/src/state/poller.js';
import * as cmd from '../../ui/src/native/commands.js';
import { signSocketAuth, signedFetch, signatureHeaders } from '../../ui/src/native/signing.js';
import { forgetSessionSecret, sessionSecret, stashSessionSecret } from '../../ui/src/native/sessionSecrets.js';
import { saveToDownloads } from '../../ui/src/native/downloads.js';
import { sessionWindowLabel, isSessionWindow } from '../../ui/src/native/windows.js';
import { status, request, session } from './support/fixtures.js';

const IPC = 'kiv://localhost/__ipc/';
let calls;
let handlers;
beforeEach(() => {
  calls = [];
  handlers = {};
  globalThis.fetch = async (url, init) => {
    if (!String(url).startsWith(IPC)) return handlers.__net(url, init);
    const name = decodeURIComponent(String(url).slice(IPC.length));
    const args = JSON.parse(init.body);
    calls.push([name, args]);
    const h = handlers[name];
    try {
      if (!h) throw `Command ${name} not found`;
      return new Response(JSON.stringify((await h(args)) ?? null), { status: 200, headers: { 'Content-Type': 'application/json' } });
    } catch (e) {
      return new Response(JSON.stringify(e), { status: 400, headers: { 'Content-Type': 'application/json' } });
    }
  };
});

test.each([
  [null, 'starting'],
  [{ connectionState: 'connecting' }, 'connecting'],
  [{ connectionState: 'offline' }, 'offline'],
  [{ connectionState: 'online' }, 'online'],
  [{ connectionState: 'pending_consent' }, 'online'],
  [{ connectionState: 'in_session', activeSession: null }, 'session-starting'],
  [{ connectionState: 'in_session', activeSession: {} }, 'session'],
  [{ connectionState: 'pending_consent', activeSession: {} }, 'session'],
])('screen for %j is %s', (s, want) => {
  expect(screenFor(s && status(s))).toBe(want);
});

test('the consent prompt follows pendingRequest alone', () => {
  expect(consentRequest(status({ connectionState: 'pending_consent', pendingRequest: request() })).sessionId).toBe('sess-1');
  expect(consentRequest(status({ connectionState: 'pending_consent' }))).toBeNull();
  expect(consentRequest(status({ activeSession: session(), pendingRequest: request({ sessionId: 'b' }) })).sessionId).toBe('b');
});

test.each([
  [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [5 * 1024 * 1024, '5.0 MB'], [300 * 1024 * 1024, '300 MB'],
])('formatBytes(%d) is %s', (n, want) => expect(formatBytes(n)).toBe(want));

test('bitrate, progress and time left', () => {
  expect(formatBitrate(950)).toBe('950 kbit/s');
  expect(formatBitrate(2450)).toBe('2.5 Mbit/s');
  expect(fileProgress({ status: 'transferring', fileSizeBytes: 200, receivedBytes: 50 })).toBe(0.25);
  expect(fileProgress({ status: 'transferring', fileSizeBytes: 0, receivedBytes: 0 })).toBe(0);
  expect(fileProgress({ status: 'completed', fileSizeBytes: 0, receivedBytes: 0 })).toBe(1);
  expect(timeLeft('2030-01-01T00:01:05Z', Date.parse('2030-01-01T00:00:00Z'))).toBe('1:05');
  expect(timeLeft('2030-01-01T00:00:00Z', Date.parse('2030-01-01T00:10:00Z'))).toBe('0:00');
  expect(timeLeft('2030-01-01T01:00:00Z', Date.parse('2030-01-01T00:00:00Z'))).toBeNull();
  expect(timeLeft('soon')).toBeNull();
});

test('support messages from the backend reply', () => {
  expect(normalizeSupportMessages({ messages: [] })).toEqual([]);
  expect(normalizeSupportMessages(null)).toEqual([]);
  const m = normalizeSupportMessages({ messages: [
    { id: 1, body: 'Hello', from: 'client', createdAt: '2026-01-01T10:00:00Z' },
    { id: 2, body: 'Hi, how can we help?', from: 'support', authorName: 'Jon' },
  ] });
  expect(m.map((x) => [x.id, x.body, x.fromSupport, x.author])).toEqual([['1', 'Hello', false, null], ['2', 'Hi, how can we help?', true, 'Jon']]);
});

test('commands carry their exact argument names', async () => {
  handlers = Object.fromEntries(['respond_to_consent', 'toggle_clipboard_sync', 'respond_to_file_transfer', 'reconnect_backend',
    'send_support_message', 'open_external', 'save_to_downloads', 'stash_session_secret', 'session_secret',
    'forget_session_secret', 'disconnect_session'].map((n) => [n, () => null]));
  await cmd.respondToConsent('s1', false, true, false);
  await cmd.toggleClipboardSync(false);
  await cmd.respondToFileTransfer('t1', true);
  await cmd.reconnectBackend('');
  await cmd.sendSupportMessage('help', '  ');
  await cmd.sendSupportMessage('help', 'me@x.example');
  await cmd.openExternal('https://tadel.example/help');
  await saveToDownloads('notes.txt', 'héllo');
  await stashSessionSecret('s1', 'tok');
  await sessionSecret('s1');
  await forgetSessionSecret('s1');
  await cmd.disconnectSession();
  expect(calls).toEqual([
    ['respond_to_consent', { sessionId: 's1', approved: false, clipboardApproved: true, fileTransferApproved: false }],
    ['toggle_clipboard_sync', { enabled: false }],
    ['respond_to_file_transfer', { transferId: 't1', accept: true }],
    ['reconnect_backend', { backendUrl: '' }],
    ['send_support_message', { body: 'help' }],
    ['send_support_message', { body: 'help', contact: 'me@x.example' }],
    ['open_external', { url: 'https://tadel.example/help' }],
    ['save_to_downloads', { name: 'notes.txt', base64: 'aMOpbGxv' }],
    ['stash_session_secret', { sessionId: 's1', token: 'tok' }],
    ['session_secret', { sessionId: 's1' }],
    ['forget_session_secret', { sessionId: 's1' }],
    ['disconnect_session', {}],
  ]);
});

test('a failure reaches the caller as its text, unchanged', async () => {
  handlers.respond_to_consent = () => { throw 'Session ID mismatch'; };
  await expect(cmd.respondToConsent('x', true, true, true)).rejects.toBe('Session ID mismatch');
  await expect(cmd.toggleClipboardSync(true)).rejects.toBe('Command toggle_clipboard_sync not found');
  expect(cmd.errorText('only https links can be opened')).toBe('only https links can be opened');
  expect(cmd.errorText(new Error('boom'))).toBe('boom');
});

const SIG = { app: 'zuvu', ts: '1766345678902', nonce: 'a'.repeat(32), sig: 'b'.repeat(64) };

test('a signed request sends exactly what was signed, with the four headers', async () => {
  handlers.sign_request = () => SIG;
  let sent;
  handlers.__net = async (url, init) => {
    sent = { url, init };
    return new Response('{}');
  };
  const body = { body: 'héllo', n: 1 };
  await signedFetch('post', 'https://api.tadel.example/api/x?a=1', { body });
  expect(calls).toEqual([['sign_request', { method: 'POST', url: 'https://api.tadel.example/api/x?a=1', body: JSON.stringify(body) }]]);
  expect(sent.url).toBe('https://api.tadel.example/api/x?a=1');
  expect(sent.init.method).toBe('POST');
  expect(sent.init.body).toBe(JSON.stringify(body));
  const h = sent.init.headers;
  expect([h.get('x-kiv-app'), h.get('x-kiv-ts'), h.get('x-kiv-nonce'), h.get('x-kiv-sig')]).toEqual([SIG.app, SIG.ts, SIG.nonce, SIG.sig]);

  calls.length = 0;
  await signedFetch('GET', 'https://api.tadel.example/api/y');
  expect(calls).toEqual([['sign_request', { method: 'GET', url: 'https://api.tadel.example/api/y' }]]);
  expect(sent.init.body).toBeUndefined();
});

test('socket login signature and header names', async () => {
  handlers.sign_socket_auth = () => SIG;
  expect(await signSocketAuth('agent:auth', 'tok-1')).toEqual(SIG);
  expect(calls).toEqual([['sign_socket_auth', { event: 'agent:auth', token: 'tok-1' }]]);
  expect(signatureHeaders(SIG)).toEqual({ 'x-kiv-app': 'zuvu', 'x-kiv-ts': SIG.ts, 'x-kiv-nonce': SIG.nonce, 'x-kiv-sig': SIG.sig });
});

test('call signals: parsed, filtered, held for a late listener and polled in order', async () => {
  expect(parseCallSignals(['{"type":"call_offer","sdp":"v=0"}', '{"type":"ping"}', 'not json', '{"type":"call_ice"}']))
    .toEqual([{ type: 'call_offer', sdp: 'v=0' }, { type: 'call_ice' }]);
  const queue = [['{"type":"call_a"}', '{"type":"call_b"}'], [], ['{"type":"call_c"}']];
  let polls = 0;
  handlers.take_call_signals = () => {
    polls++;
    return queue.shift() ?? [];
  };
  const p = startCallSignalPolling({ intervalMs: 5 });
  // A poll after the last batch: the three signals are in, before anyone listens.
  while (polls < 4) await new Promise((r) => setTimeout(r, 5));
  const got = [];
  const stop = onCallSignal((s) => got.push(s.type));
  expect(got).toEqual(['call_a', 'call_b', 'call_c']);
  p.stop();
  stop();

  handlers.send_call_signal = () => null;
  await sendCall({ type: 'call_answer', sdp: 'x' });
  await expect(sendCall({ type: 'ping' })).rejects.toBe('only call_* messages may be sent');
  expect(calls.filter((c) => c[0] === 'send_call_signal')).toEqual([['send_call_signal', { message: { type: 'call_answer', sdp: 'x' } }]]);
});

test('a poll waits for each answer before it asks again, and stops', async () => {
  let inFlight = 0;
  let maxInFlight = 0;
  let n = 0;
  const p = startPolling(async () => {
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    await new Promise((r) => setTimeout(r, 15));
    inFlight--;
    return ++n;
  }, { intervalMs: 1 });
  await new Promise((r) => setTimeout(r, 120));
  p.stop();
  const at = n;
  await new Promise((r) => setTimeout(r, 60));
  expect(maxInFlight).toBe(1);
  expect(at).toBeGreaterThan(2);
  expect(n - at).toBeLessThanOrEqual(1);
});

test.each([
  ['sess-1', 'session-sess-1'],
  ['a/b c:d', 'session-abcd'],
  ['', 'session-current'],
])('session window label for %j is %s', (id, want) => {
  expect(sessionWindowLabel(id)).toBe(want);
  expect(isSessionWindow(sessionWindowLabel(id))).toBe(true);
  expect(isSessionWindow('main')).toBe(false);
});
