// The technician's viewer window in Chromium: a scripted native viewer, a real Socket.IO backend (the fake
// backend of tests/peers on loopback) with a device socket in the agent's place, and a host played here with
// the host's keys of the envelope.
import { createHash } from 'node:crypto';
import { ScriptedBridge, artefactDir, launch, openUi, until as untilIn } from './support/harness.js';
import { signRequestReply, signSocket, signedFetch, startFakeBackend } from './support/backend.js';
import { requestSession, signIn } from '../../ui/src/protocol/technicianBackend.js';
import { viewerWindowLabel, viewerWindowQuery } from '../../ui/src/native/windows.js';
import { HOST_TO_VIEWER, VIEWER_TO_HOST, deriveChannelKeyBytes, openWith, sealWith } from '../../ui/src/protocol/envelope.js';
import { join } from 'node:path';
import { status } from './support/fixtures.js';

const { subtle } = globalThis.crypto;
// Generous: the limit only guards against a hang on a busy machine.
const until = (fn, what) => untilIn(fn, what, 60000);
const LONG = 240000;
const LABELS = ['kiv-input', 'kiv-control', 'kiv-clipboard', 'kiv-file'];

let browser;
let fake;
beforeAll(async () => {
  browser = await launch();
  fake = await startFakeBackend();
});
afterAll(async () => {
  await browser?.close();
  fake?.stop();
});

async function pair(bytes, usage) {
  return {
    aes: await subtle.importKey('raw', bytes.slice(0, 32), 'AES-CTR', false, [usage]),
    mac: await subtle.importKey('raw', bytes.slice(32), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign', 'verify']),
  };
}

// The host's end of the envelope: it seals toward the viewer and opens what the viewer sent, in wire order.
async function hostEnd(sessionId, token) {
  const seal = await pair(await deriveChannelKeyBytes(sessionId, token, HOST_TO_VIEWER), 'encrypt');
  const open = await pair(await deriveChannelKeyBytes(sessionId, token, VIEWER_TO_HOST), 'decrypt');
  const counters = new Map();
  return {
    async seal(label, message) {
      const n = (counters.get(label) ?? 0n) + 1n;
      counters.set(label, n);
      const iv = crypto.getRandomValues(new Uint8Array(16));
      return sealWith(seal, label, n, iv, JSON.stringify(message));
    },
    open: (label, envelope) => openWith(open, label, envelope),
  };
}

// A frame packet of w x h: the left half red, the right half blue (BT.601 limited range).
function framePacket(w, h, number) {
  const cw = w / 2;
  const ch = h / 2;
  const out = new Uint8Array(16 + w * h + 2 * cw * ch);
  const dv = new DataView(out.buffer);
  dv.setUint32(0, w, true);
  dv.setUint32(4, h, true);
  dv.setUint32(8, number, true);
  for (let r = 0; r < h; r++) for (let c = 0; c < w; c++) out[16 + r * w + c] = c < w / 2 ? 81 : 41;
  for (let r = 0; r < ch; r++) {
    for (let c = 0; c < cw; c++) {
      out[16 + w * h + r * cw + c] = c < cw / 2 ? 90 : 240;
      out[16 + w * h + cw * ch + r * cw + c] = c < cw / 2 ? 240 : 110;
    }
  }
  return out;
}

const TECH = 'kiv-technician';

// The scripted native side of a viewer window: secrets, signing, and one recorded viewer per viewer_create.
function viewerBridge(secrets, { frame } = {}) {
  const b = new ScriptedBridge();
  const rec = { viewers: [], order: [], sends: [], overlap: [], closed: [], frameCalls: [], clipWatches: [], clipUnwatches: [], clipWrites: [], clipboard: { text: null, bytes: 0 } };
  const inFlight = new Map();
  let released = null;
  const gate = new Promise((r) => { released = r; });
  rec.release = released;
  const track = async (viewerId, label, list) => {
    const key = `${viewerId}/${label}`;
    if (inFlight.get(key)) rec.overlap.push(key);
    inFlight.set(key, true);
    // A few turns of the event loop: an overlapping send of the same label would show here.
    for (let i = 0; i < 3; i++) await new Promise((r) => setImmediate(r));
    for (const data of list) rec.sends.push({ viewerId, label, data });
    inFlight.set(key, false);
    return true;
  };
  b.on('session_secret', ({ sessionId }) => secrets.get(sessionId) ?? null)
    .on('forget_session_secret', ({ sessionId }) => { secrets.delete(sessionId); })
    .on('stash_session_secret', ({ sessionId, token }) => { secrets.set(sessionId, token); })
    .on('sign_socket_auth', ({ event, token }) => signSocket(event, token))
    .on('sign_request', (a) => signRequestReply(a))
    .on('viewer_create', ({ viewerId, options, onEvent }) => {
      rec.viewers.push({ viewerId, options, channel: Number(String(onEvent).split(':')[1]) });
      rec.order.push(['create', viewerId]);
    })
    .on('viewer_set_remote_description', ({ viewerId, description }) => { rec.order.push(['remote', viewerId, description]); })
    .on('viewer_create_answer', () => ({ type: 'answer', sdp: 'v=0\r\na=answer-from-viewer\r\n' }))
    .on('viewer_add_ice_candidate', ({ viewerId, candidate }) => { rec.order.push(['candidate', viewerId, candidate]); })
    .on('viewer_send', ({ viewerId, label, data }) => track(viewerId, label, [data]))
    .on('viewer_send_many', ({ viewerId, label, data }) => track(viewerId, label, data))
    .on('viewer_close', ({ viewerId }) => { rec.closed.push(viewerId); })
    // The technician's clipboard as the shell gives it: reads of `rec.clipboard`, and watches whose channels a
    // test delivers changes to.
    .on('plugin:clipboard|read_text', () => rec.clipboard)
    .on('plugin:clipboard|watch_text', ({ handler }) => {
      const id = Number(String(handler).split(':')[1]);
      rec.clipWatches.push(id);
      return id;
    })
    .on('plugin:clipboard|unwatch_text', ({ watchId }) => { rec.clipUnwatches.push(watchId); })
    .on('plugin:clipboard|write_text', ({ text }) => { rec.clipWrites.push(text); })
    .on('viewer_request_keyframe', () => null)
    .on('viewer_stats', () => ({ packetsReceived: 1200, packetsLost: 3, bytesReceived: 1500000, framesDecoded: 90, width: 64, height: 32, localCandidateType: 'host', remoteCandidateType: 'host' }))
    .on('viewer_next_frame', async ({ viewerId, after }) => {
      rec.frameCalls.push(after);
      if (frame && after < 1) return framePacket(frame.w, frame.h, 1);
      // Nothing newer: the native side answers empty after its wait; here after the test lets it.
      await gate;
      return new Uint8Array(0);
    });
  return { bridge: b, rec };
}

async function deliver(page, channel, event) {
  await page.evaluate(([id, text]) => window.__KIV_INTERNALS__.deliver([[id, text]]), [channel, JSON.stringify(event)]);
}

// A technician signed in and a session asked for a fresh device; the viewer window opened for it.
async function openViewer({ frame, viewport = { width: 1200, height: 760 }, colorScheme = 'dark' } = {}) {
  const dev = await fake.device();
  const { agentToken } = await signIn(fake.base, { email: 'tech@kiv.test', password: 'secret' }, { signed: signedFetch });
  const s = await requestSession(fake.base, agentToken, { kivId: dev.kivId }, { signed: signedFetch });
  const secrets = new Map([[TECH, agentToken], [s.sessionId, s.sessionToken]]);
  const { bridge, rec } = viewerBridge(secrets, { frame });
  const query = viewerWindowQuery({ sessionId: s.sessionId, kivId: dev.kivId, backendUrl: fake.base, iceServers: [], forceRelay: false });
  const ui = await openUi(browser, bridge, { label: viewerWindowLabel(s.sessionId), query, viewport, colorScheme });
  ui.context.setDefaultTimeout(60000);
  await until(() => rec.viewers.length === 1, 'viewer_create');
  const host = await hostEnd(s.sessionId, s.sessionToken);
  return { ...ui, dev, s, secrets, bridge, rec, host, query, agentToken, viewer: rec.viewers[0] };
}

async function openChannels(v) {
  for (const label of LABELS) await deliver(v.page, v.viewer.channel, { type: 'dataChannelOpen', label });
  await deliver(v.page, v.viewer.channel, { type: 'dataChannelOpen', label: 'kiv-control' });
}

async function hostSends(v, label, message) {
  await deliver(v.page, v.viewer.channel, { type: 'dataChannelMessage', label, data: await v.host.seal(label, message) });
}

// What reached the host from a viewer, opened in wire order: [{label, counter, message}].
async function received(v, viewerId = v.viewer.viewerId) {
  const out = [];
  for (const s of v.rec.sends.filter((x) => x.viewerId === viewerId)) {
    const r = await v.host.open(s.label, s.data);
    out.push({ label: s.label, counter: r.counter, message: r.text ? JSON.parse(r.text) : null, error: r.error });
  }
  return out;
}

const messagesOf = async (v, type) => (await received(v)).filter((m) => m.message && m.message.type === type).map((m) => m.message);

test('a host candidate that comes before the offer is added after it; the answer travels under "sdp" with "sessionId"', async () => {
  const v = await openViewer();
  try {
    const cand = { candidate: 'candidate:1 1 UDP 2122260223 10.9.0.1 50000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u1' };
    const offer = { sdp: 'v=0\r\na=offer\r\n', type: 'offer' };
    await until(async () => (await fake.control('/state')).agentAuths.some((a) => a.payload.agentToken === v.agentToken && !a.sigError), 'agent:auth');
    v.dev.socket.emit('session:consent_response', { clipboardApproved: true, decision: 'APPROVED', fileTransferApproved: true, sessionId: v.s.sessionId });
    v.dev.socket.emit('webrtc:ice_candidate', { candidate: cand, sessionId: v.s.sessionId });
    v.dev.socket.emit('webrtc:offer', { sdp: offer, sessionId: v.s.sessionId });
    await until(() => v.dev.got.some(([n]) => n === 'webrtc:answer'), 'the answer at the device');
    const steps = v.rec.order.map((o) => o[0]);
    expect(steps).toEqual(['create', 'remote', 'candidate']);
    expect(v.rec.order[1][2]).toEqual(offer);
    expect(v.rec.order[2][2]).toEqual(cand);
    expect(v.dev.got.find(([n]) => n === 'webrtc:answer')[1]).toEqual({ sdp: { type: 'answer', sdp: 'v=0\r\na=answer-from-viewer\r\n' }, sessionId: v.s.sessionId });
    // The viewer's own candidates go to the host with the session's id.
    const mine = { candidate: 'candidate:2 1 UDP 1 10.9.0.2 50001 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null };
    await deliver(v.page, v.viewer.channel, { type: 'iceCandidate', candidate: mine });
    await until(() => v.dev.got.some(([n, d]) => n === 'webrtc:ice_candidate' && d.candidate.candidate === mine.candidate), 'the candidate at the device');
    expect(v.dev.got.find(([n]) => n === 'webrtc:ice_candidate')[1]).toEqual({ candidate: mine, sessionId: v.s.sessionId });
    // The token was taken out of the store by the window.
    expect(v.secrets.has(v.s.sessionId)).toBe(false);
    await deliver(v.page, v.viewer.channel, { type: 'connectionState', state: 'connected' });
    await v.page.locator('#viewer-state[data-state="connected"]').waitFor();
    // A failed peer is given up by the page: it closes the viewer and says so.
    await deliver(v.page, v.viewer.channel, { type: 'connectionState', state: 'failed' });
    await until(() => v.rec.closed.includes(v.viewer.viewerId), 'the failed viewer closed');
    await v.page.locator('#viewer-problem', { hasText: 'The connection to the customer failed' }).waitFor();
  } finally {
    v.rec.release();
    await v.context.close();
  }
}, LONG);

// The remote screen's canvas as drawn: its size, the size it is shown at (device pixels), its drawer, and the
// colours a quarter in from its left and right edges at mid height (the test packet's red and blue halves).
function readScreen(page) {
  return page.evaluate(() => {
    const c = document.getElementById('remote-screen');
    const o = document.createElement('canvas');
    o.width = c.width;
    o.height = c.height;
    const ctx = o.getContext('2d');
    ctx.drawImage(c, 0, 0);
    const at = (x, y) => Array.from(ctx.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3));
    return {
      w: c.width, h: c.height, shown: [c.clientWidth * devicePixelRatio, c.clientHeight * devicePixelRatio],
      drawer: c.dataset.drawer, left: at(c.width / 4, c.height / 2), right: at((c.width * 3) / 4, c.height / 2),
    };
  });
}
const near = (got, want) => got.every((x, i) => Math.abs(x - want[i]) <= 12);

test('a picture larger than its place on the screen is drawn at the shown size, aspect and colours kept', async () => {
  const v = await openViewer({ frame: { w: 2560, h: 1280 } });
  try {
    await deliver(v.page, v.viewer.channel, { type: 'track' });
    await until(() => v.rec.frameCalls.includes(1), 'the loop asking after frame 1');
    const px = await readScreen(v.page);
    expect(px.drawer).toBe('webgl');
    expect(px.w).toBeLessThan(2560);
    expect(px.w <= px.shown[0] + 1 && px.h <= px.shown[1] + 1, `${px.w}x${px.h} in ${px.shown}`).toBe(true);
    expect(Math.max(px.w - px.shown[0], px.h - px.shown[1])).toBeGreaterThan(-2);
    expect(Math.abs(px.w - 2 * px.h)).toBeLessThanOrEqual(1);
    expect(near(px.left, [255, 0, 0]), `left ${px.left}`).toBe(true);
    expect(near(px.right, [0, 0, 255]), `right ${px.right}`).toBe(true);
  } finally {
    v.rec.release();
    await v.context.close();
  }
}, LONG);

test('the frame loop draws a known I420 packet with its colours, by WebGL and by the 2D fallback', async () => {
  for (const draw of ['', '2d']) {
    const v = await openViewer({ frame: { w: 64, h: 32 } });
    try {
      if (draw) {
        await v.context.close();
        const again = await openUi(browser, v.bridge, { label: viewerWindowLabel(v.s.sessionId), query: `${v.query}&draw=2d`, viewport: { width: 1200, height: 760 } });
        again.context.setDefaultTimeout(60000);
        Object.assign(v, again);
      }
      await until(() => v.rec.viewers.length === (draw ? 2 : 1), 'the window\'s viewer');
      const created = v.rec.viewers.at(-1);
      await deliver(v.page, created.channel, { type: 'track' });
      await until(() => v.rec.frameCalls.includes(1), 'the loop asking after frame 1');
      const drawer = await v.page.locator('#remote-screen').getAttribute('data-drawer');
      if (draw) expect(drawer).toBe('2d');
      const px = await readScreen(v.page);
      expect([px.w, px.h]).toEqual([64, 32]);
      expect(near(px.left, [255, 0, 0]), `left ${px.left} (${drawer})`).toBe(true);
      expect(near(px.right, [0, 0, 255]), `right ${px.right} (${drawer})`).toBe(true);
      await v.page.screenshot({ path: join(artefactDir(), `viewer-frame-${drawer}.png`) });
    } finally {
      v.rec.release();
      await v.context.close();
    }
  }
}, LONG);

test('input, control, clipboard and files: counters from 1 per label, no overlapping sends, nothing rendered as HTML', async () => {
  const v = await openViewer({ frame: { w: 64, h: 32 } });
  try {
    await openChannels(v);
    await hostSends(v, 'kiv-control', {
      type: 'monitors_list', activeMonitorIndex: 0, isElevated: false,
      monitors: [
        { index: 0, id: ':0', name: '<img src=x onerror="window.__pwned=1">Main', width: 1920, height: 1080, x: 0, y: 0, dpiScale: 1, isPrimary: true },
        { index: 1, id: ':1', name: 'Side', width: 1280, height: 1024, x: 1920, y: 0, dpiScale: 1, isPrimary: false },
      ],
    });
    await v.page.locator('#monitor-picker').waitFor();
    await deliver(v.page, v.viewer.channel, { type: 'track' });
    await until(() => v.rec.frameCalls.includes(1), 'the first frame');

    // Pointer at the picture's corners: 0,0 and 1,1 of the shown monitor (the picture is letterboxed, 2:1).
    const rect = await v.page.locator('#remote-screen').boundingBox();
    const scale = Math.min(rect.width / 64, rect.height / 32);
    const box = { left: rect.x + (rect.width - 64 * scale) / 2, top: rect.y + (rect.height - 32 * scale) / 2, width: 64 * scale, height: 32 * scale };
    const moves = async () => messagesOf(v, 'mouse_move');
    await v.page.mouse.move(box.left, box.top);
    await until(async () => (await moves()).length >= 1, 'a first move');
    // The last point inside the picture (the canvas ends at its right edge).
    await v.page.mouse.move(box.left + box.width - 0.01, box.top + box.height);
    await until(async () => (await moves()).some((m) => m.x > 0.999 && m.y === 1), 'the bottom-right move');
    const mm = await moves();
    expect(mm[0]).toMatchObject({ monitorIndex: 0, x: 0, y: 0 });
    expect(mm.at(-1).x).toBeCloseTo(1, 3);
    // In the bars above and below the picture the position is clamped to its edge.
    expect(box.top - rect.y).toBeGreaterThan(10);
    await v.page.mouse.move(box.left + box.width / 4, rect.y + rect.height - 2);
    await until(async () => (await moves()).length > mm.length, 'the move in the lower bar');
    expect((await moves()).at(-1)).toMatchObject({ x: 0.25, y: 1 });

    // A click focuses the screen; keys carry their virtual-key codes.
    await v.page.mouse.click(box.left + box.width / 2, box.top + box.height / 2);
    await v.page.keyboard.press('NumpadEnter');
    await v.page.keyboard.press('Enter');
    await until(async () => (await messagesOf(v, 'key_event')).length >= 4, 'four key events');
    const keys = (await messagesOf(v, 'key_event')).map(({ action, code, vkCode, extended }) => ({ action, code, vkCode, extended }));
    expect(keys).toEqual([
      { action: 'down', code: 'NumpadEnter', vkCode: 13, extended: true }, { action: 'up', code: 'NumpadEnter', vkCode: 13, extended: true },
      { action: 'down', code: 'Enter', vkCode: 13, extended: false }, { action: 'up', code: 'Enter', vkCode: 13, extended: false },
    ]);
    const buttons = await messagesOf(v, 'mouse_button');
    expect(buttons.map((b) => [b.button, b.action])).toEqual([['left', 'down'], ['left', 'up']]);
    expect(buttons[0].x).toBeCloseTo(0.5, 1);
    // Leaving the view releases every key on the host.
    await v.page.locator('#quality-picker').focus();
    await until(async () => (await messagesOf(v, 'release_all_keys')).length === 1, 'release_all_keys');

    // Monitor, quality, key frame.
    await v.page.locator('#monitor-picker').selectOption('1');
    await v.page.locator('#quality-picker').selectOption('smooth');
    await until(async () => (await messagesOf(v, 'quality_hint')).length === 1, 'quality hint');
    expect(await messagesOf(v, 'select_monitor')).toEqual([{ type: 'select_monitor', monitorIndex: 1 }]);
    expect(await messagesOf(v, 'quality_hint')).toEqual([{ type: 'quality_hint', maxBitrateKbps: 8000, targetFps: 60 }]);

    // Ping and pong give the latency; the statistics panel shows viewer_stats.
    await until(async () => (await messagesOf(v, 'ping')).length >= 1, 'a ping');
    const ping = (await messagesOf(v, 'ping'))[0];
    await hostSends(v, 'kiv-control', { type: 'pong', timestamp: ping.timestamp, agentStats: { fps: 30, bitrateKbps: 2400, width: 1920, height: 1080, codec: 'H264', encoderName: 'OpenH264' } });
    await v.page.locator('#toggle-stats').click();
    await v.page.locator('[data-stat="Frames decoded"]', { hasText: '90' }).waitFor();
    await v.page.locator('[data-stat="Host encoder"]', { hasText: 'OpenH264' }).waitFor();

    // Clipboard text from the host is shown as text; the switch goes to the host.
    const html = '<b>bold</b><script>window.__pwned=2</script>';
    await hostSends(v, 'kiv-clipboard', { type: 'clipboard_text', text: html, timestamp: Date.now() });
    await v.page.locator('#remote-clipboard').waitFor();
    expect(await v.page.locator('#remote-clipboard').textContent()).toBe(html);
    await v.page.locator('#clipboard-sync').click();
    await until(async () => (await messagesOf(v, 'clipboard_toggle')).length === 1, 'clipboard_toggle');
    expect((await messagesOf(v, 'clipboard_toggle'))[0]).toEqual({ type: 'clipboard_toggle', enabled: false });

    // A file: offered, no chunk before file_accept, then chunks and file_complete with the whole file's digest.
    const bytes = new Uint8Array(150 * 1024).map((_, i) => (i * 7) & 0xff);
    await v.page.locator('#file-input').setInputFiles({ name: '<i>notes</i>.txt', mimeType: 'text/plain', buffer: Buffer.from(bytes) });
    await until(async () => (await messagesOf(v, 'file_offer')).length === 1, 'file_offer');
    const offer = (await messagesOf(v, 'file_offer'))[0];
    const sha = createHash('sha256').update(bytes).digest('hex');
    expect(offer).toMatchObject({ fileName: '<i>notes</i>.txt', fileSizeBytes: bytes.length, mimeType: 'text/plain', sha256: sha });
    expect(offer.totalChunks).toBe(Math.ceil(bytes.length / offer.chunkSize));
    expect(await messagesOf(v, 'file_chunk')).toEqual([]);
    await v.page.locator(`[data-transfer-id="${offer.transferId}"]`, { hasText: '<i>notes</i>.txt' }).waitFor();
    await hostSends(v, 'kiv-file', { type: 'file_accept', transferId: offer.transferId });
    await until(async () => (await messagesOf(v, 'file_complete')).length === 1, 'file_complete');
    const chunks = await messagesOf(v, 'file_chunk');
    expect(chunks.map((c) => c.chunkIndex)).toEqual([...Array(offer.totalChunks).keys()]);
    const joined = Buffer.concat(chunks.map((c) => Buffer.from(c.dataBase64, 'base64')));
    expect(joined.equals(Buffer.from(bytes))).toBe(true);
    expect((await messagesOf(v, 'file_complete'))[0]).toEqual({ type: 'file_complete', transferId: offer.transferId, sha256: sha });
    await v.page.locator(`[data-transfer-id="${offer.transferId}"][data-status="sent"]`).waitFor();

    // A declined file shows the host's reason, as text.
    await v.page.locator('#file-input').setInputFiles({ name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    await until(async () => (await messagesOf(v, 'file_offer')).length === 2, 'second offer');
    const second = (await messagesOf(v, 'file_offer'))[1];
    await hostSends(v, 'kiv-file', { type: 'file_reject', transferId: second.transferId, reason: '<u>Customer declined file</u>' });
    const row = v.page.locator(`[data-transfer-id="${second.transferId}"][data-status="rejected"]`);
    await row.waitFor();
    expect(await row.locator('[data-field="transfer-note"]').textContent()).toBe('<u>Customer declined file</u>');

    // Nothing from the host became markup.
    const optionText = await v.page.locator('#monitor-picker option').first().textContent();
    expect(optionText).toContain('<img src=x');
    expect(await v.page.evaluate(() => window.__pwned)).toBeUndefined();
    expect(await v.page.locator('#viewer-window img[src="x"], #viewer-window b, #viewer-window u, #viewer-window i').count()).toBe(0);

    // Every label counted from 1 without a gap, and no two sends of one label overlapped.
    const all = await received(v);
    expect(all.filter((m) => m.error)).toEqual([]);
    for (const label of LABELS) {
      const counters = all.filter((m) => m.label === label).map((m) => m.counter);
      expect(counters.length, label).toBeGreaterThan(0);
      expect(counters, label).toEqual(counters.map((_, i) => BigInt(i + 1)));
    }
    expect(v.rec.overlap).toEqual([]);
    // Every text fits the data channels' message limit, file chunks included.
    expect(Math.max(...v.rec.sends.map((x) => x.data.length))).toBeLessThanOrEqual(65536);
    await v.page.screenshot({ path: join(artefactDir(), 'viewer-session-dark.png') });
  } finally {
    v.rec.release();
    await v.context.close();
  }
}, LONG);

test('the technician\'s copies in other programs reach the host while sync is on, once each, never the host\'s own text back', async () => {
  const v = await openViewer();
  try {
    // A read at any moment (the window coming forward) sees what the last copy left.
    const copied = (id, text) => {
      v.rec.clipboard = { text, bytes: Buffer.byteLength(text) };
      return deliver(v.page, id, v.rec.clipboard);
    };
    v.rec.clipboard = { text: 'copied before', bytes: 13 };
    await openChannels(v);
    await until(() => v.rec.clipWatches.length === 1, 'the clipboard watch');
    const sent = async () => (await messagesOf(v, 'clipboard_text')).map((m) => m.text);
    const watch = v.rec.clipWatches[0];
    // What was on the clipboard when sync began stays here; each later copy goes over once.
    await copied(watch, 'copied before');
    await copied(watch, 'abc');
    await until(async () => (await sent()).length === 1, 'abc at the host');
    await copied(watch, 'abc');
    await copied(watch, 'abd');
    await until(async () => (await sent()).length === 2, 'abd at the host');
    expect(await sent()).toEqual(['abc', 'abd']);
    const [first] = await messagesOf(v, 'clipboard_text');
    expect(Object.keys(first)).toEqual(['type', 'text', 'timestamp']);
    expect(Math.abs(first.timestamp - Date.now())).toBeLessThan(600000);

    // The host's text, once written here, changes the clipboard: it is not sent back.
    await hostSends(v, 'kiv-clipboard', { type: 'clipboard_text', text: 'from the host', timestamp: Date.now() });
    await v.page.locator('#remote-clipboard', { hasText: 'from the host' }).waitFor();
    // Written by the shell at once, with no click or key in the view.
    await until(() => v.rec.clipWrites.includes('from the host'), 'the host text written to the clipboard');
    await copied(watch, 'from the host');
    // Sizes count UTF-8 bytes: 65,536 of them at most, and an envelope that fits one message. A text the shell
    // left out for its size shows the note.
    await copied(watch, '€'.repeat(30000));
    await copied(watch, 'x'.repeat(60000));
    v.rec.clipboard = { text: null, bytes: 70000 };
    await deliver(v.page, watch, v.rec.clipboard);
    await v.page.locator('#clipboard-too-large', { hasText: 'too large' }).waitFor();
    await v.page.screenshot({ path: join(artefactDir(), 'viewer-clipboard-too-large-dark.png') });
    await copied(watch, 'y'.repeat(40000));
    await until(async () => (await sent()).length === 3, 'the 40,000-byte text');
    expect((await sent())[2]).toBe('y'.repeat(40000));
    expect(await v.page.locator('#clipboard-too-large').count()).toBe(0);

    // Sync off: the watch stops. On again: a new watch, whose first read is again only the starting point.
    await v.page.locator('#clipboard-sync').click();
    await until(() => v.rec.clipUnwatches.length === 1, 'the watch stopped');
    expect(v.rec.clipUnwatches).toEqual([watch]);
    await copied(watch, 'while off');
    await v.page.locator('#clipboard-sync').click();
    await until(() => v.rec.clipWatches.length === 2, 'a new watch');
    const again = v.rec.clipWatches[1];
    await copied(again, 'there when sync came on');
    await copied(again, 'after');
    await until(async () => (await sent()).length === 4, 'the copy after sync came on');
    expect(await sent()).toEqual(['abc', 'abd', 'y'.repeat(40000), 'after']);
    // The host's switch stops it too.
    await hostSends(v, 'kiv-clipboard', { type: 'clipboard_toggle', enabled: false });
    await until(() => v.rec.clipUnwatches.length === 2, 'the watch stopped by the host');
  } finally {
    v.rec.release();
    await v.context.close();
  }
}, LONG);

test('a reload or a second window never drives the running session: the token is gone and a new session is asked for', async () => {
  const v = await openViewer();
  try {
    await openChannels(v);
    await until(async () => (await messagesOf(v, 'ping')).length >= 1, 'a first sealed message');
    const first = v.viewer.viewerId;

    // A second window for the same session.
    const second = await openUi(browser, v.bridge, { label: viewerWindowLabel(v.s.sessionId), query: v.query });
    await until(() => v.dev.requests().length === 2, 'a new session for the second window');
    await second.page.locator('#viewer-renewed').waitFor();
    await second.context.close();

    // A reload of the first: its viewer is closed and a new session begins.
    await v.page.reload();
    await until(() => v.rec.closed.includes(first), 'the old viewer closed');
    await until(() => v.dev.requests().length === 3, 'a new session after the reload');
    await v.page.locator('#viewer-renewed').waitFor();
    const ids = v.dev.requests().map((r) => r.sessionId);
    expect(new Set(ids).size).toBe(3);
    expect(v.rec.viewers.length).toBe(3);
    expect(new Set(v.rec.viewers.map((x) => x.viewerId)).size).toBe(3);

    // On the first session's keys the host saw only rising counters on each label.
    const firstSession = v.rec.sends.filter((s) => s.viewerId === first);
    const later = v.rec.sends.filter((s) => s.viewerId !== first);
    const seen = new Map();
    for (const s of firstSession) {
      const r = await v.host.open(s.label, s.data);
      expect(r.counter > (seen.get(s.label) ?? 0n)).toBe(true);
      seen.set(s.label, r.counter);
    }
    for (const s of later) expect((await v.host.open(s.label, s.data)).error).toBe('bad tag');
    await v.page.screenshot({ path: join(artefactDir(), 'viewer-renewed-light.png') });
  } finally {
    v.rec.release();
    await v.context.close();
  }
}, LONG);

test('the technician signs in, enters a Kiv ID and the viewer window opens for the new session', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const dev = await fake.device();
    const secrets = new Map();
    const { bridge } = viewerBridge(secrets);
    const windows = [];
    bridge.on('get_agent_status', () => status({ backendUrl: fake.base }))
      .on('plugin:window|get_all_windows', () => ['main'])
      .on('plugin:webview|create_webview_window', ({ options }) => { windows.push(options); });
    const { page, context } = await openUi(browser, bridge, { colorScheme });
    context.setDefaultTimeout(60000);
    try {
      await page.locator('#tab-help').click();
      await page.locator('#tech-email').fill('tech@kiv.test');
      await page.locator('#tech-password').fill('wrong');
      await page.locator('#tech-sign-in').click();
      await page.locator('#technician-error', { hasText: 'Sign-in failed: Wrong e-mail or password' }).waitFor();
      await page.locator('#tech-password').fill('secret');
      await page.locator('#tech-sign-in').click();
      await page.locator('#tech-name', { hasText: 'Maria Tech' }).waitFor();
      expect(secrets.get(TECH)).toMatch(/^agent-/);
      // The Kiv ID is shown in groups of three and sent as its digits.
      await page.locator('#tech-kiv-id').fill('00-00 00 004');
      expect(await page.locator('#tech-kiv-id').inputValue()).toBe('000 000 004');
      await page.locator('#tech-kiv-id').fill(String(dev.kivId));
      await page.screenshot({ path: join(artefactDir(), `technician-connect-${colorScheme}.png`) });
      await page.locator('#tech-connect').click();
      await until(() => windows.length === 1, 'the viewer window');
      const req = dev.requests().at(-1);
      expect(windows[0].label).toBe(viewerWindowLabel(req.sessionId));
      expect(windows[0].url).toBe(`index.html${viewerWindowQuery({ sessionId: req.sessionId, kivId: String(dev.kivId).replace(/[^0-9]/g, ''), backendUrl: fake.base, iceServers: [], forceRelay: false })}`);
      expect(secrets.get(req.sessionId)).toBe(req.sessionToken);
    } finally {
      await context.close();
    }
  }
}, LONG);

test('the technician rings: the offer goes sealed on kiv-control, the answer and held candidates go to the call peer, hang-up closes', async () => {
  const v = await openViewer();
  const calls = { order: [], channels: new Map(), closed: [] };
  v.bridge
    .on('call_create', ({ callId, options, onEvent }) => {
      calls.channels.set(callId, Number(String(onEvent).split(':')[1]));
      calls.order.push(['create', callId, options]);
    })
    .on('call_create_offer', ({ callId }) => { calls.order.push(['offer', callId]); return { type: 'offer', sdp: 'v=0\r\na=technician-offer\r\n' }; })
    .on('call_set_remote_description', ({ callId, description }) => { calls.order.push(['remote', callId, description]); })
    .on('call_add_ice_candidate', ({ callId, candidate }) => { calls.order.push(['candidate', callId, candidate]); })
    .on('call_close', ({ callId }) => { calls.closed.push(callId); })
    .on('call_push_audio', () => null)
    .on('call_push_video', () => null)
    .on('call_pull_audio', async () => { await new Promise((r) => setTimeout(r, 60)); return new Uint8Array(0); })
    .on('call_next_video_frame', async () => { await new Promise((r) => setTimeout(r, 250)); return new Uint8Array(0); });
  try {
    await openChannels(v);
    await v.page.locator('#call-start:not([disabled])').click();
    await until(async () => (await messagesOf(v, 'call_offer')).length === 1, 'the call offer at the host');
    const [offer] = await messagesOf(v, 'call_offer');
    const callId = calls.order[0][1];
    expect(calls.order.slice(0, 2)).toEqual([['create', callId, { iceServers: [] }], ['offer', callId]]);
    expect(offer).toEqual({ type: 'call_offer', callId, sdp: { type: 'offer', sdp: 'v=0\r\na=technician-offer\r\n' }, video: false });
    await v.page.locator('#call-panel[data-phase="calling"]').waitFor();

    // The customer's candidate comes before its answer: held, then added after the answer is set.
    const cand = { candidate: 'candidate:1 1 UDP 2122260223 10.9.0.1 50000 typ host', sdpMid: '', sdpMLineIndex: 0 };
    await hostSends(v, 'kiv-control', { type: 'call_ice', callId, candidate: cand });
    const answer = { type: 'answer', sdp: 'v=0\r\na=customer-answer\r\n' };
    await hostSends(v, 'kiv-control', { type: 'call_answer', callId, sdp: answer });
    await until(() => calls.order.some((o) => o[0] === 'candidate'), 'the held candidate');
    expect(calls.order.slice(2)).toEqual([['remote', callId, answer], ['candidate', callId, cand]]);
    // The call peer's own candidates travel as call signals.
    const mine = { candidate: 'candidate:2 1 UDP 1 10.9.0.2 50001 typ host', sdpMid: '', sdpMLineIndex: 0 };
    await deliver(v.page, calls.channels.get(callId), { type: 'iceCandidate', candidate: mine });
    await until(async () => (await messagesOf(v, 'call_ice')).length === 1, 'our candidate at the host');
    expect((await messagesOf(v, 'call_ice'))[0]).toEqual({ type: 'call_ice', callId, candidate: mine });
    await deliver(v.page, calls.channels.get(callId), { type: 'connectionState', state: 'connected' });
    await v.page.locator('#call-panel[data-phase="active"]').waitFor();

    await v.page.locator('#call-hang-up').click();
    await until(() => calls.closed.includes(callId), 'call_close');
    await until(async () => (await messagesOf(v, 'call_end')).length === 1, 'the hang-up at the host');
    expect((await messagesOf(v, 'call_end'))[0]).toEqual({ type: 'call_end', callId });
    // Every call signal went on kiv-control with rising counters.
    const control = (await received(v)).filter((m) => m.label === 'kiv-control');
    expect(control.map((m) => Number(m.counter))).toEqual(control.map((_, i) => i + 1));
  } finally {
    v.rec.release();
    await v.context.close();
  }
}, LONG);

test('at 640 x 480 every control is in reach; once the session is over nothing acts on it', async () => {
  const width = 640;
  const height = 480;
  const v = await openViewer({ viewport: { width, height } });
  const closedCalls = [];
  v.bridge
    .on('call_create', () => null)
    .on('call_create_offer', () => ({ type: 'offer', sdp: 'v=0\r\na=technician-offer\r\n' }))
    .on('call_close', ({ callId }) => { closedCalls.push(callId); })
    .on('call_push_audio', () => null)
    .on('call_push_video', () => null)
    .on('call_pull_audio', async () => { await new Promise((r) => setTimeout(r, 60)); return new Uint8Array(0); })
    .on('call_next_video_frame', async () => { await new Promise((r) => setTimeout(r, 250)); return new Uint8Array(0); });
  const inView = async (sel) => {
    const b = await v.page.locator(sel).boundingBox();
    return b !== null && b.x >= 0 && b.y >= 0 && b.x + b.width <= width && b.y + b.height <= height;
  };
  const noOverflow = () => v.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  try {
    await openChannels(v);
    const longName = `${'quarterly-report-'.repeat(11)}final.pdf`;
    await v.page.locator('#file-input').setInputFiles({ name: longName, mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4') });
    await until(async () => (await messagesOf(v, 'file_offer')).length === 1, 'file_offer');
    for (const sel of ['#send-file', '#keyframe', '#quality-picker', '#end-session', '#toggle-panel']) {
      expect(await inView(sel), sel).toBe(true);
    }
    // The panel is a drawer here, opened from the toolbar.
    expect(await v.page.locator('#viewer-panel').isVisible()).toBe(false);
    await v.page.locator('#toggle-panel').click();
    for (const sel of ['#clipboard-sync', '#transfers', '#call-start']) expect(await inView(sel), sel).toBe(true);
    // The long name keeps its extension in sight and the window its width.
    const ext = v.page.locator('#transfers [data-field="file-name"] span').nth(1);
    expect(await ext.innerText()).toBe('.pdf');
    expect(await inView('#transfers [data-field="file-name"] span >> nth=1')).toBe(true);
    expect(await noOverflow()).toBe(true);
    await v.page.screenshot({ path: join(artefactDir(), 'viewer-640-panel.png') });

    // A call started in the narrow window can be muted and hung up there.
    await v.page.locator('#call-start:not([disabled])').click();
    await v.page.locator('#call-panel[data-phase="calling"]').waitFor();
    // The drawer scrolls when the call's picture fills it.
    for (const sel of ['#call-mute', '#call-hang-up']) {
      await v.page.locator(sel).scrollIntoViewIfNeeded();
      expect(await inView(sel), sel).toBe(true);
    }
    await v.page.screenshot({ path: join(artefactDir(), 'viewer-640-call.png') });
    await v.page.locator('#call-hang-up').click();
    await until(() => closedCalls.length === 1, 'call_close');

    // The session ends: the window says so and its controls stop acting on it.
    await deliver(v.page, v.viewer.channel, { type: 'connectionState', state: 'closed' });
    await v.page.locator('#transfers [data-field="transfer-status"]').getByText('Not sent: the session ended').waitFor();
    for (const sel of ['#call-start', '#send-file', '#keyframe', '#clipboard-sync', '#quality-picker']) {
      expect(await v.page.locator(sel).isDisabled(), sel).toBe(true);
    }
    expect(await v.page.locator('#transfers button').count()).toBe(0);
    expect(await v.page.locator('#end-session').isDisabled()).toBe(false);
    await v.page.screenshot({ path: join(artefactDir(), 'viewer-640-ended.png') });
  } finally {
    v.rec.release();
    await v.context.close();
  }
}, LONG);
