// Calls in Chromium against a scripted native call peer, with Chromium's fake capture devices as the customer's
// microphone and camera: the incoming-call prompt, the call signals in order, held candidates, raw media
// pushes with their headers and sizes, remote media pulled and drawn, mute, the camera only when chosen (with the
// customer's own picture while it is sent), what is sent shown as it is (also with no devices at all), the
// prompt of a video call, and hang-up; the caller's ICE servers carried by its offer to the customer's call peer,
// and the meter of the far end's sound.
import { join } from 'node:path';
import { ScriptedBridge, artefactDir, launch, openUi, until as untilIn } from './support/harness.js';
import { session, status } from './support/fixtures.js';
import { audioLevel, callVideoSize, floatToS16le, rgbaToI420, s16leToFloat } from '../../ui/src/call/media.js';
import { readCallSignal, readIceServers } from '../../ui/src/protocol/callSignals.js';

// Generous: the limit only guards against a hang on a busy machine.
const until = (fn, what) => untilIn(fn, what, 60000);
const LONG = 240000;
const shot = (page, name) => page.screenshot({ path: join(artefactDir(), `${name}.png`) });

let browser;
beforeAll(async () => {
  browser = await launch({ extraArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'] });
});
afterAll(async () => {
  await browser?.close();
});

// A remote picture of w x h in the frame-packet layout: mid grey.
function framePacket(w, h, number) {
  const out = new Uint8Array(16 + w * h + 2 * (w / 2) * (h / 2)).fill(128);
  const dv = new DataView(out.buffer);
  dv.setUint32(0, w, true);
  dv.setUint32(4, h, true);
  dv.setUint32(8, number, true);
  return out;
}

// The customer's agent: a running session, a queue of call signals from the technician and a native call peer
// that records what the page asks of it. Pulls answer empty after a short wait, as the native side does.
function customer() {
  const rec = { order: [], sent: [], audio: [], video: [], channels: new Map(), closed: [] };
  const inbox = [];
  const b = new ScriptedBridge({
    get_agent_status: () => status({ connectionState: 'in_session', activeSession: session() }),
    take_call_signals: () => inbox.splice(0).map((m) => JSON.stringify(m)),
    send_call_signal: ({ message }) => { rec.sent.push(message); rec.order.push(['signal', message.type]); },
    call_create: ({ callId, options, onEvent }) => {
      rec.channels.set(callId, Number(String(onEvent).split(':')[1]));
      rec.order.push(['create', callId, options]);
    },
    call_set_remote_description: ({ callId, description }) => { rec.order.push(['remote', callId, description]); },
    call_create_answer: ({ callId }) => { rec.order.push(['answer', callId]); return { type: 'answer', sdp: 'v=0\r\na=customer-answer\r\n' }; },
    call_add_ice_candidate: ({ callId, candidate }) => { rec.order.push(['candidate', callId, candidate]); },
    call_push_audio: ({ body, headers }) => { rec.audio.push({ bytes: body.length, headers }); },
    call_push_video: ({ body, headers }) => { rec.video.push({ bytes: body.length, headers }); },
    call_pull_audio: async () => {
      if (!rec.pulledAudio) {
        rec.pulledAudio = true;
        return new Uint8Array(1920);
      }
      await new Promise((r) => setTimeout(r, 60));
      return new Uint8Array(0);
    },
    call_next_video_frame: async ({ after }) => {
      if (after === 0) return framePacket(320, 240, 1);
      await new Promise((r) => setTimeout(r, 250));
      return new Uint8Array(0);
    },
    call_close: ({ callId }) => { rec.closed.push(callId); rec.order.push(['close', callId]); },
  });
  return { bridge: b, rec, inbox };
}

async function deliver(page, channel, event) {
  await page.evaluate(([id, text]) => window.__KIV_INTERNALS__.deliver([[id, text]]), [channel, JSON.stringify(event)]);
}

const OFFER = { type: 'offer', sdp: 'v=0\r\na=technician-offer\r\n' };
const HELD = { candidate: 'candidate:1 1 UDP 2122260223 10.9.0.1 50000 typ host', sdpMid: '0', sdpMLineIndex: 0 };

test('the customer accepts a call: answer after the offer, held candidates after it, media with its headers and sizes, hang-up closes', async () => {
  const { bridge, rec, inbox } = customer();
  const { page, context, errors } = await openUi(browser, bridge);
  context.setDefaultTimeout(60000);
  try {
    await page.locator('#session-screen').waitFor();
    // A candidate before the offer is held; the offer rings.
    inbox.push({ type: 'call_ice', callId: 'call-1', candidate: HELD }, { type: 'call_offer', callId: 'call-1', sdp: OFFER });
    await page.locator('#call-incoming').waitFor();
    expect(rec.order).toEqual([]);
    await page.locator('#call-accept').click();
    await until(() => rec.order.some((o) => o[0] === 'candidate'), 'the held candidate added');
    expect(rec.order.map((o) => o[0])).toEqual(['create', 'remote', 'answer', 'signal', 'candidate']);
    expect(rec.order[0]).toEqual(['create', 'call-1', { iceServers: [] }]);
    expect(rec.order[1]).toEqual(['remote', 'call-1', OFFER]);
    expect(rec.sent[0]).toEqual({ type: 'call_answer', callId: 'call-1', sdp: { type: 'answer', sdp: 'v=0\r\na=customer-answer\r\n' } });
    expect(rec.order[4][2]).toEqual(HELD);
    // A later candidate goes straight in; the peer's own candidates go to the technician.
    inbox.push({ type: 'call_ice', callId: 'call-1', candidate: { ...HELD, candidate: 'candidate:2 1 UDP 1 10.9.0.1 50001 typ host' } });
    await until(() => rec.order.filter((o) => o[0] === 'candidate').length === 2, 'the second candidate');
    const channel = rec.channels.get('call-1');
    const mine = { candidate: 'candidate:3 1 UDP 1 10.9.0.2 50002 typ host', sdpMid: '', sdpMLineIndex: 0 };
    await deliver(page, channel, { type: 'iceCandidate', candidate: mine });
    await until(() => rec.sent.some((m) => m.type === 'call_ice'), 'our candidate sent');
    expect(rec.sent.find((m) => m.type === 'call_ice')).toEqual({ type: 'call_ice', callId: 'call-1', candidate: mine });
    await deliver(page, channel, { type: 'connectionState', state: 'connected' });
    await page.locator('#call-panel[data-phase="active"]').waitFor();

    // The fake microphone arrives as 20 ms pieces of s16le; the camera stays off until the customer turns it on.
    await page.locator('#call-send-mic[data-state="on"]').waitFor();
    await until(() => rec.audio.length >= 3, 'microphone pushes');
    await page.locator('#call-send-camera[data-state="off"]').waitFor();
    expect(rec.video).toEqual([]);
    expect(await page.locator('#call-self-view').count()).toBe(0);
    // Turned on, the fake camera goes as even-sized I420 and the customer sees their own picture.
    await page.locator('#call-camera').click();
    await page.locator('#call-camera[aria-pressed="true"]').waitFor();
    await page.locator('#call-send-camera[data-state="on"]').waitFor();
    await page.locator('#call-self-view').waitFor();
    await until(() => rec.video.length >= 2, 'camera pushes');
    for (const a of rec.audio) expect(a).toEqual({ bytes: 1920, headers: expect.objectContaining({ 'x-call-id': 'call-1' }) });
    for (const v of rec.video) {
      const w = Number(v.headers['x-width']);
      const h = Number(v.headers['x-height']);
      expect(v.headers['x-call-id']).toBe('call-1');
      expect(w % 2 === 0 && h % 2 === 0 && w > 0 && h > 0 && w <= 1920 && h <= 1080).toBe(true);
      expect(v.bytes).toBe((w * h * 3) / 2);
    }
    // The far end's picture is drawn at its size.
    await page.locator('#call-remote-video[data-width="320"][data-height="240"]').waitFor();
    await shot(page, 'call-active-light');

    // Camera off stops the pictures (the pushes already under way finish) and the self-view; mute keeps the
    // audio pace and says so.
    await page.locator('#call-camera').click();
    await page.locator('#call-camera[aria-pressed="false"]').waitFor();
    await page.locator('#call-send-camera[data-state="off"]').waitFor();
    await page.locator('#call-self-view').waitFor({ state: 'detached' });
    await new Promise((r) => setTimeout(r, 300));
    const videoThen = rec.video.length;
    await new Promise((r) => setTimeout(r, 500));
    expect(rec.video.length).toBe(videoThen);
    await page.locator('#call-mute').click();
    await page.locator('#call-mute[aria-pressed="true"]').waitFor();
    await page.locator('#call-send-mic[data-state="muted"]').waitFor();
    const audioThen = rec.audio.length;
    await until(() => rec.audio.length > audioThen + 2, 'audio goes on while muted');

    await page.locator('#call-hang-up').click();
    await until(() => rec.closed.includes('call-1'), 'call_close');
    expect(rec.sent.at(-1)).toEqual({ type: 'call_end', callId: 'call-1' });
    await page.locator('#call-ended', { hasText: 'Call ended' }).waitFor();
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, LONG);

test('a video call: the prompt says the technician asks for video; accepted with the camera, it is sent and seen', async () => {
  const { bridge, rec, inbox } = customer();
  const { page, context, errors } = await openUi(browser, bridge);
  context.setDefaultTimeout(60000);
  try {
    await page.locator('#session-screen').waitFor();
    // A voice call says so, and is accepted without a camera choice.
    inbox.push({ type: 'call_offer', callId: 'call-v0', sdp: OFFER });
    await page.locator('#call-incoming[data-video="false"]').waitFor();
    await page.locator('#call-incoming-kind', { hasText: 'Voice call' }).waitFor();
    expect(await page.locator('#call-accept-video').count()).toBe(0);
    await page.locator('#call-decline').click();
    await until(() => rec.sent.length === 1, 'the decline');

    inbox.push({ type: 'call_offer', callId: 'call-v', sdp: OFFER, video: true });
    await page.locator('#call-incoming[data-video="true"]').waitFor();
    await page.locator('#call-incoming-kind', { hasText: 'Video call' }).waitFor();
    await shot(page, 'call-incoming-video-light');
    await page.locator('#call-accept-video').click();
    await until(() => rec.channels.has('call-v'), 'the call peer');
    await deliver(page, rec.channels.get('call-v'), { type: 'connectionState', state: 'connected' });
    await page.locator('#call-send-camera[data-state="on"]').waitFor();
    await page.locator('#call-self-view').waitFor();
    await until(() => rec.video.length >= 2, 'camera pushes');
    await shot(page, 'call-video-light');
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, LONG);

test('with no microphone and no camera the call says so: nothing is sent and the reasons are shown', async () => {
  const { bridge, rec, inbox } = customer();
  const { page, context, errors } = await openUi(browser, bridge);
  context.setDefaultTimeout(60000);
  try {
    await page.locator('#session-screen').waitFor();
    await page.evaluate(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Requested device not found', 'NotFoundError'));
    });
    inbox.push({ type: 'call_offer', callId: 'call-n', sdp: OFFER, video: true });
    await page.locator('#call-accept-video').click();
    await until(() => rec.channels.has('call-n'), 'the call peer');
    await deliver(page, rec.channels.get('call-n'), { type: 'connectionState', state: 'connected' });
    await page.locator('#call-send-mic[data-state="unavailable"]', { hasText: 'no microphone found' }).waitFor();
    await page.locator('#call-send-camera[data-state="unavailable"]', { hasText: 'no camera found' }).waitFor();
    await page.locator('#call-no-mic', { hasText: 'The other side cannot hear you' }).waitFor();
    expect(await page.locator('#call-mute').isDisabled()).toBe(true);
    expect(await page.locator('#call-self-view').count()).toBe(0);
    await shot(page, 'call-no-devices-light');
    // Asking again tells the same.
    await page.locator('#call-camera', { hasText: 'Try the camera again' }).click();
    await page.locator('#call-send-camera[data-state="unavailable"]').waitFor();
    expect(rec.audio).toEqual([]);
    expect(rec.video).toEqual([]);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, LONG);

test('a call rings on the session screen from any tab and goes on while the customer looks at another tab', async () => {
  const { bridge, rec, inbox } = customer();
  const { page, context, errors } = await openUi(browser, bridge);
  context.setDefaultTimeout(60000);
  try {
    await page.locator('#session-screen').waitFor();
    await page.locator('#tab-settings').click();
    await page.locator('#session-screen').waitFor({ state: 'hidden' });
    inbox.push({ type: 'call_offer', callId: 'call-t', sdp: OFFER });
    // The offer brings the session screen back, with its prompt.
    await page.locator('#call-incoming').waitFor();
    await page.locator('#tab-home[aria-current="page"]').waitFor();
    await page.locator('#call-accept').click();
    await until(() => rec.channels.has('call-t'), 'the call peer');
    await deliver(page, rec.channels.get('call-t'), { type: 'connectionState', state: 'connected' });
    await page.locator('#call-panel[data-phase="active"]').waitFor();
    // Another tab, and back: the same call, still active, nothing ended or closed.
    await page.locator('#tab-settings').click();
    await page.locator('#call-panel').waitFor({ state: 'hidden' });
    const audioThen = rec.audio.length;
    await until(() => rec.audio.length > audioThen + 2, 'the microphone goes on behind the other tab');
    await page.locator('#tab-home').click();
    await page.locator('#call-panel[data-phase="active"]').waitFor();
    expect(rec.closed).toEqual([]);
    expect(rec.sent.map((m) => m.type)).not.toContain('call_end');
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, LONG);

test('a declined call, a second offer while busy, a hang-up from the far end and markup in the far end\'s ids', async () => {
  const { bridge, rec, inbox } = customer();
  const { page, context, errors } = await openUi(browser, bridge);
  context.setDefaultTimeout(60000);
  try {
    await page.locator('#session-screen').waitFor();
    // An id that could not travel in a header (here markup) is no call: the offer after it rings.
    const evil = '<img id="injected" src="x">';
    inbox.push({ type: 'call_offer', callId: evil, sdp: OFFER }, { type: 'call_offer', callId: 'call-1', sdp: OFFER });
    await page.locator('#call-incoming').waitFor();
    await shot(page, 'call-incoming-light');
    await page.locator('#call-decline').click();
    await until(() => rec.sent.length === 1, 'the decline');
    expect(rec.sent[0]).toEqual({ type: 'call_decline', callId: 'call-1' });
    expect(rec.order.filter((o) => o[0] === 'create')).toEqual([]);
    expect(await page.locator('#injected').count()).toBe(0);

    inbox.push({ type: 'call_offer', callId: 'call-2', sdp: OFFER });
    await page.locator('#call-incoming').waitFor();
    // Busy with call-2: another offer is declined at once and the prompt stays.
    inbox.push({ type: 'call_offer', callId: 'call-3', sdp: OFFER });
    await until(() => rec.sent.some((m) => m.callId === 'call-3'), 'the busy decline');
    expect(rec.sent.find((m) => m.callId === 'call-3')).toEqual({ type: 'call_decline', callId: 'call-3' });
    await page.locator('#call-accept').click();
    await until(() => rec.sent.some((m) => m.type === 'call_answer'), 'the answer');
    // The technician hangs up: the call closes here without a signal back.
    const before = rec.sent.length;
    inbox.push({ type: 'call_end', callId: 'call-2' });
    await until(() => rec.closed.includes('call-2'), 'call_close after the far end hung up');
    await page.locator('#call-ended', { hasText: 'The other side hung up' }).waitFor();
    expect(rec.sent.slice(before)).toEqual([]);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, LONG);

test('media conversions: s16le both ways, even sizes within 1920x1080, I420 of a known colour', () => {
  const pcm = floatToS16le(new Float32Array([0, 1, -1, 0.5]));
  expect([...new Int16Array(pcm.buffer)]).toEqual([0, 32767, -32768, 16384]);
  expect([...s16leToFloat(pcm.buffer)].map((x) => Math.round(x * 100) / 100)).toEqual([0, 1, -1, 0.5]);
  const cases = [[640, 480, 640, 480], [641, 481, 640, 480], [3840, 2160, 1920, 1080], [1080, 1920, 606, 1080], [1, 1, 2, 2]];
  for (const [w, h, ew, eh] of cases) expect(callVideoSize(w, h)).toEqual({ width: ew, height: eh });
  expect(callVideoSize(0, 480)).toBe(null);
  // Pure red, 2x2: Y 81, U 90, V 240 in BT.601 limited range.
  const red = new Uint8Array(16);
  for (let i = 0; i < 4; i++) red.set([255, 0, 0, 255], i * 4);
  expect([...rgbaToI420(red, 2, 2)]).toEqual([82, 82, 82, 82, 90, 240]);
  expect(readCallSignal({ type: 'call_offer', callId: 'a', sdp: 'v=0' })).toBe(null);
  expect(readCallSignal({ type: 'call_answer', callId: 'a', sdp: { type: 'answer', sdp: 'x' }, extra: 1 })).toEqual({ type: 'call_answer', callId: 'a', sdp: { type: 'answer', sdp: 'x' } });
  expect(readCallSignal({ type: 'call_ice', callId: '', candidate: { candidate: 'c' } })).toBe(null);
  expect(readCallSignal({ type: 'call_end', callId: 'a b' })).toBe(null);
  expect(readCallSignal({ type: 'call_end', callId: 'x'.repeat(129) })).toBe(null);
  expect(readCallSignal({ type: 'call_end', callId: 'call-1.a_b' })).toEqual({ type: 'call_end', callId: 'call-1.a_b' });
});

const TURN = { urls: ['turn:relay.kiv.test:3478?transport=udp', 'turns:relay.kiv.test:5349'], username: 'u1', credential: 'p1' };

test('the technician\'s ICE servers in its offer are the customer\'s call peer\'s; a malformed list is no list', async () => {
  const { bridge, rec, inbox } = customer();
  // 20 ms pieces of a tone (peak -20 dBFS) while `loud`, then silence.
  let loud = true;
  const piece = floatToS16le(Float32Array.from({ length: 960 }, (_, i) => 0.1 * Math.sin((2 * Math.PI * 440 * i) / 48000)));
  bridge.on('call_pull_audio', async () => {
    await new Promise((r) => setTimeout(r, 20));
    return loud ? piece : new Uint8Array(1920);
  });
  const { page, context, errors } = await openUi(browser, bridge);
  context.setDefaultTimeout(60000);
  try {
    await page.locator('#session-screen').waitFor();
    const servers = [{ urls: 'stun:stun.kiv.test:3478' }, TURN];
    inbox.push({ type: 'call_offer', callId: 'call-1', sdp: OFFER, iceServers: servers });
    await page.locator('#call-incoming').waitFor();
    await page.locator('#call-accept').click();
    await until(() => rec.order.some((o) => o[0] === 'create'), 'call_create');
    expect(rec.order[0]).toEqual(['create', 'call-1', { iceServers: servers }]);
    // The far end's sound shows on the meter while it lasts; its silence does not.
    await page.locator('#call-remote-sound[data-heard="true"]').waitFor();
    loud = false;
    await page.locator('#call-remote-sound[data-heard="false"]').waitFor();
    inbox.push({ type: 'call_end', callId: 'call-1' });
    await until(() => rec.closed.includes('call-1'), 'call_close');

    // One bad entry (a web address is no ICE server) and the customer's peer gets none, as when absent.
    inbox.push({ type: 'call_offer', callId: 'call-2', sdp: OFFER, iceServers: [TURN, { urls: 'https://relay.kiv.test/' }] });
    await page.locator('#call-incoming').waitFor();
    await page.locator('#call-accept').click();
    await until(() => rec.order.filter((o) => o[0] === 'create').length === 2, 'the second call_create');
    expect(rec.order.filter((o) => o[0] === 'create')[1]).toEqual(['create', 'call-2', { iceServers: [] }]);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, LONG);

test('ICE server lists from the far end: kept when every entry is a STUN or TURN server, else empty', () => {
  const long = 'x'.repeat(513);
  const cases = [
    [undefined, []],
    [[], []],
    [[{ urls: 'stun:a.test' }], [{ urls: 'stun:a.test' }]],
    [[TURN], [TURN]],
    // Unknown members are dropped.
    [[{ urls: 'turn:a.test', username: 'u', credential: 'c', credentialType: 'password' }], [{ urls: 'turn:a.test', username: 'u', credential: 'c' }]],
    ['stun:a.test', []],
    [[{ urls: 'http://a.test' }], []],
    [[{ urls: 'stun:a.test b' }], []],
    [[{ urls: [] }], []],
    [[{ urls: [`stun:${long}`] }], []],
    [[{ urls: 'turn:a.test', username: 7 }], []],
    [[{ urls: 'turn:a.test', credential: long }], []],
    [[null], []],
    [[['stun:a.test']], []],
    [Array.from({ length: 9 }, () => ({ urls: 'stun:a.test' })), []],
    [[{ urls: Array.from({ length: 9 }, () => 'stun:a.test') }], []],
  ];
  for (const [input, want] of cases) expect(readIceServers(input)).toEqual(want);
  expect(readCallSignal({ type: 'call_offer', callId: 'a', sdp: { type: 'offer', sdp: 'x' }, iceServers: [TURN] }))
    .toEqual({ type: 'call_offer', callId: 'a', sdp: { type: 'offer', sdp: 'x' }, iceServers: [TURN], video: false });
  // Only true asks for video.
  for (const [video, want] of [[true, true], ['true', false], [1, false], [undefined, false]])
    expect(readCallSignal({ type: 'call_offer', callId: 'a', sdp: { type: 'offer', sdp: 'x' }, video }).video).toBe(want);
  expect(readCallSignal({ type: 'call_offer', callId: 'a', sdp: { type: 'offer', sdp: 'x' }, iceServers: 'no' }).iceServers).toEqual([]);
});

test('the sound level: silence is 0, full scale 1, a tone at -30 dBFS half way', () => {
  const tone = (amp) => floatToS16le(Float32Array.from({ length: 960 }, (_, i) => amp * Math.SQRT2 * Math.sin((2 * Math.PI * 440 * i) / 48000))).buffer;
  expect(audioLevel(new ArrayBuffer(0))).toBe(0);
  expect(audioLevel(new ArrayBuffer(1920))).toBe(0);
  expect(audioLevel(tone(10 ** (-30 / 20)))).toBeCloseTo(0.5, 2);
  expect(audioLevel(tone(10 ** (-80 / 20)))).toBe(0);
  expect(audioLevel(floatToS16le(new Float32Array(960).fill(1)).buffer)).toBeCloseTo(1, 3);
});

test('the caller\'s offer carries the ICE servers its own call peer was created with, and none when it has none', async () => {
  // The page's shell gives the controller's event channels their ids.
  let next = 0;
  globalThis.window = { __KIV_INTERNALS__: { register: () => ++next, unregister: () => {} } };
  // Playback of the far end's sound, which this test never hears.
  globalThis.AudioContext = class { close() { return Promise.resolve(); } };
  const later = (v) => new Promise((r) => setTimeout(() => r(v), 20));
  const { CallController } = await import('../../ui/src/call/callController.js');
  try {
    for (const servers of [[TURN], []]) {
      const sent = [];
      const created = [];
      const commands = {
        callCreate: async (callId, options) => { created.push(options); },
        callCreateOffer: async () => ({ type: 'offer', sdp: 'v=0\r\n' }),
        callClose: async () => {},
        callPullAudio: () => later(new ArrayBuffer(0)),
        callNextVideoFrame: () => later(new ArrayBuffer(0)),
      };
      const c = new CallController({ sendSignal: async (m) => { sent.push(m); }, iceServers: servers, commands, getMedia: async () => null });
      await c.start();
      expect(created).toEqual([{ iceServers: servers }]);
      const want = { type: 'call_offer', callId: c.state.callId, sdp: { type: 'offer', sdp: 'v=0\r\n' }, video: false };
      expect(sent[0]).toEqual(servers.length ? { ...want, iceServers: servers } : want);
      expect(c.state).toMatchObject({ phase: 'calling', error: null });
      await c.close();
    }
  } finally {
    delete globalThis.window;
    delete globalThis.AudioContext;
  }
});
