// Cases run inside the real shell; each reports its findings to the host, which prints them.
import { invoke, Channel, listen, emit, createWindow, Window, getVersion, relaunch, bridgeStats, recycleFrame } from '/shell/index.js';
import { createFrameDrawer, parseFramePacket } from '/viewer/frames.js';

const report = (name, value) => invoke('test_report', { name, value: value === undefined ? null : value });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const attempt = async (p) => {
  try {
    const v = await p;
    return { ok: v instanceof ArrayBuffer ? { bytes: v.byteLength } : v };
  } catch (e) {
    return { err: e };
  }
};
const waitFor = async (pred, ms = 8000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return true;
    await sleep(20);
  }
  return pred();
};

const waitForAsync = async (pred, ms = 8000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return true;
    await sleep(20);
  }
  return pred();
};

// A frame packet of the host's frame_packet command, checked byte by byte.
const packetOk = (buf, width, height, seed) => {
  const b = new Uint8Array(buf);
  const cw = (width + 1) >> 1;
  const ch = (height + 1) >> 1;
  if (b.length !== 16 + width * height + 2 * cw * ch) return false;
  const head = new DataView(buf);
  if (head.getUint32(0, true) !== width || head.getUint32(4, true) !== height || head.getUint32(8, true) !== seed) return false;
  for (let i = 16; i < b.length; i++) if (b[i] !== ((i * 7 + seed * 13) & 0xff)) return false;
  return true;
};
// Asks for 1080p packets until one came through the frame ring (the ring is offered when the page loads and
// is taken up by the web process a moment later); how many came over the scheme before, and whether all were exact.
const firstRingPacket = async (seed0) => {
  let exact = true;
  let calls = 0;
  const start = bridgeStats().ring;
  while (bridgeStats().ring === start && calls < 500) {
    exact = packetOk(await invoke('frame_packet', { width: 1920, height: 1080, seed: seed0 + calls }), 1920, 1080, seed0 + calls) && exact;
    calls++;
  }
  return { exact, viaRing: bridgeStats().ring > start, calls };
};

const cases = {
  async kinds() {
    const json = await invoke('echo_json', { a: 1, s: 'x', n: null, list: [true, 'é'] });
    const all = new Uint8Array(await invoke('bytes_all'));
    const allOk = all.length === 256 && all.every((v, i) => v === i);
    const empty = await invoke('bytes_empty');
    const error = await attempt(invoke('fail_sync'));
    await report('kinds', { json, allOk, emptyIsBuffer: empty instanceof ArrayBuffer, emptyLen: empty.byteLength, error });
  },
  async raw() {
    const size = 6 * 1024 * 1024 + 13;
    const body = new Uint8Array(size);
    for (let i = 0; i < size; i++) body[i] = (i * 31 + 7) & 0xff;
    const r = await invoke('echo_raw', body, { headers: { 'x-call-id': 'call-7', 'x-width': '1920', 'x-height': '1080' } });
    const jsonToRaw = await attempt(invoke('echo_raw', { a: 1 }));
    await report('raw', { ...r, jsonToRaw });
  },
  async call_raw() {
    const ch = new Channel(() => {});
    const create = await attempt(invoke('call_create', { callId: 'raw', options: { iceServers: [] }, onEvent: ch }));
    const push = (w, h, n) => attempt(invoke('call_push_video', new Uint8Array(n),
      { headers: { 'x-call-id': 'raw', 'x-width': String(w), 'x-height': String(h) } }));
    const out = { create };
    out.vga = await push(640, 480, 460800);
    out.odd = await push(641, 480, 461520);
    out.short = await push(640, 480, 460799);
    out.signs = await push('+0640', '480', 460800);
    out.badWidth = await push('-640', 480, 460800);
    out.noCallId = await attempt(invoke('call_push_video', new Uint8Array(4), { headers: { 'x-width': '2' } }));
    // A JSON body comes with its headers: the call is found and the body is what is wrong.
    out.jsonBody = await attempt(invoke('call_push_audio', { 'x-call-id': 'raw' }, { headers: { 'x-call-id': 'raw' } }));
    out.jsonVideo = await attempt(invoke('call_push_video', {},
      { headers: { 'x-call-id': 'raw', 'x-width': '640', 'x-height': '480' } }));
    out.jsonNoCallId = await attempt(invoke('call_push_audio', { callId: 'raw' }));
    out.jsonUnknown = await attempt(invoke('call_push_audio', {}, { headers: { 'x-call-id': 'ghost' } }));
    out.audio = await attempt(invoke('call_push_audio', new Uint8Array(1920), { headers: { 'X-Call-Id': 'raw' } }));
    out.unknown = await attempt(invoke('call_push_audio', new Uint8Array(2), { headers: { 'x-call-id': 'ghost' } }));
    out.pull = await attempt(invoke('call_pull_audio', { callId: 'raw' }));
    out.frame = await attempt(invoke('call_next_video_frame', { callId: 'raw', after: 0 }));
    out.close = await attempt(invoke('call_close', { callId: 'raw' }));
    out.afterClose = await attempt(invoke('call_pull_audio', { callId: 'raw' }));
    await report('call_raw', out);
  },
  async names() {
    const names = ['get_agent_status', 'get_agent_statuS', 'Get_agent_status', 'get_agent_status ', 'get_agent_statu',
      'request_elevation_restart', 'request_elevation_restarT', 'request_elevation_restar', 'request_elevation_restartx',
      'viewer_set_remote_description', 'call_set_remote_description', 'nope', 'x'.repeat(30)];
    const out = [];
    for (const n of names) {
      const r = await attempt(invoke(n));
      out.push([n, r.err !== undefined ? r.err : 'ok']);
    }
    await report('names', out);
  },
  async args() {
    const calls = [
      ['open_external', {}],
      ['open_external', { url: 5 }],
      ['open_external', { url: null }],
      ['open_external', new Uint8Array([1, 2, 3])],
      ['save_to_downloads', { name: 'a.pdf' }],
      ['save_to_downloads', { name: 'a.pdf', base64: false }],
      ['dev_log', {}],
      ['dev_log', { message: 'anything at all' }],
      ['fix_firewall', {}],
      ['dev_e2e_config', {}],
      ['firewall_status', {}],
      ['request_elevation_restart', {}],
      ['get_device_token', {}],
    ];
    const out = [];
    for (const [n, a] of calls) out.push([n, await attempt(invoke(n, a))]);
    const status = await invoke('get_agent_status');
    out.push(['status_keys', Object.keys(status)]);
    await report('args', out);
  },
  // Arguments with a key given twice, sent as the text itself (a page's own JSON.stringify never writes one).
  async dup_args() {
    const raw = async (cmd, text) => {
      const res = await fetch('kiv://localhost/__ipc/' + cmd, { method: 'POST', body: text, headers: { 'Content-Type': 'application/json' }, cache: 'no-store' });
      const body = await res.text();
      return res.ok ? { ok: JSON.parse(body) } : { err: JSON.parse(body) };
    };
    const out = {
      top: await raw('echo_json', '{"a":1,"a":2}'),
      nested: await raw('echo_json', '{"options":{"iceServers":[],"iceServers":[]}}'),
      deep: await raw('echo_json', '{"a/b~c":{"x":[{"k":1,"k":1}]}}'),
      viewer: await raw('viewer_stats', '{"viewerId":"a1","viewerId":"b2"}'),
      sameNameApart: await raw('echo_json', '{"k":{"k":1},"o":{"k":2}}'),
      unreadable: await raw('echo_json', '{"a":1,'),
    };
    // The same through the frame path: the extension's call text gets a second "seed" in its arguments.
    out.ringFirst = await firstRingPacket(1);
    const handler = window.webkit.messageHandlers.kivFrameCall;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (m) => post(m.replace('"args":{', '"args":{"seed":9,'));
    out.ring = await attempt(invoke('frame_packet', { width: 2, height: 2, seed: 1 }));
    handler.postMessage = post;
    out.ringAfter = packetOk(await invoke('frame_packet', { width: 1920, height: 1080, seed: 4 }), 1920, 1080, 4);
    await report('dup_args', out);
  },
  async channel() {
    const got = [];
    const ch = new Channel((m) => got.push(m.n));
    const r = await invoke('emit_events', { onEvent: ch, count: 10000 });
    await waitFor(() => got.length >= 10000);
    let inOrder = got.length === 10000;
    for (let i = 0; i < got.length && inOrder; i++) inOrder = got[i] === i;
    await report('channel', { reply: r, count: got.length, inOrder });
  },
  async events() {
    const got = [];
    const stop = await listen('ev-a', (e) => got.push(['a', e.payload]));
    await listen('ev-b', (e) => got.push(['b', e.payload]));
    await emit('ev-a', { n: 1 });
    await invoke('plugin:event|emit_to', { target: 'main', event: 'ev-b', payload: 2 });
    await invoke('plugin:event|emit_to', { target: 'session-x', event: 'ev-b', payload: 3 });
    await waitFor(() => got.length >= 2);
    await stop();
    await emit('ev-a', { n: 4 });
    await emit('ev-b', 5);
    // Events arrive in the order they were emitted: once a later one is in, a stray ev-a would be too.
    await emit('ev-b', 'last');
    await waitFor(() => got.some(([, p]) => p === 'last'));
    await report('events', got.filter(([, p]) => p !== 'last'));
  },
  async broadcast() {
    const seen = [];
    const progress = [];
    await listen('wa-msg', (e) => seen.push(e.payload));
    await listen('speedtest-progress', (e) => progress.push(e.payload));
    let childReady = false;
    let childGot = null;
    await listen('child-ready', () => (childReady = true));
    await listen('child-got', (e) => (childGot = e.payload));
    await createWindow('session-2', { url: 'index.html?cases=child_listen&done=0', width: 300, height: 200 });
    await waitFor(() => childReady);
    await invoke('broadcast', { event: 'wa-msg', payload: '{"line":1}' });
    await waitFor(() => seen.length > 0 && childGot !== null);
    const other = await attempt(invoke('broadcast', { event: 'speedtest-progress', payload: { phase: 'down', fraction: 0.5, value: 10 } }));
    await waitFor(() => progress.length > 0);
    await report('broadcast', { main: seen, child: childGot, childReady, other, progress });
  },
  async child_listen() {
    await listen('wa-msg', (e) => emit('child-got', e.payload));
    await emit('child-ready', true);
    await new Promise(() => {});
  },
  async close_pending() {
    let calling = false;
    let started = false;
    let replied = false;
    await listen('child-calling', () => (calling = true));
    await listen('slow-started', () => (started = true));
    await listen('slow-replied', () => (replied = true));
    await createWindow('session-9', { url: 'index.html?cases=child_slow&done=0', width: 300, height: 200 });
    // The child's call is with the host; the window closes before its reply.
    await waitFor(() => calling && started);
    await new Window('session-9').destroy();
    await waitFor(() => replied, 20000);
    const windows = await invoke('plugin:window|get_all_windows');
    await report('close_pending', { calling, windows });
  },
  async child_slow() {
    const p = invoke('slow', { ms: 1500 });
    await emit('child-calling', true);
    await p;
    await report('child_slow_reply', 'reached the page');
  },
  async foreign() {
    const before = location.href;
    const external = [];
    await listen('external-link', (e) => external.push(e.payload));
    const click = (href, target) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      a.textContent = 'link';
      document.body.append(a);
      a.click();
    };
    click('https://example.invalid/page');
    await waitFor(() => external.includes('https://example.invalid/page'));
    // The script's own navigation is refused without a trace the page could wait for, and a later navigation
    // would cancel it before its decision: this is the time in which a wrong one would leave the page.
    location.href = 'https://example.invalid/other';
    await sleep(700);
    click('https://example.invalid/blank', '_blank');
    const opened = window.open('https://example.invalid/popup');
    // Decisions come in order: once a link clicked after them has gone outside, the pop-ups were decided on.
    click('https://example.invalid/last');
    await waitFor(() => external.includes('https://example.invalid/last'));
    // A sandboxed frame has an opaque origin: its calls are refused.
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.srcdoc = `<script>fetch('kiv://localhost/__ipc/get_device_token',{method:'POST',body:'{}',headers:{'Content-Type':'application/json'}})
      .then(r=>r.text()).then(t=>parent.postMessage({t},'*'),e=>parent.postMessage({e:String(e)},'*'));<\/script>`;
    const msg = new Promise((r) => window.addEventListener('message', (e) => r(e.data), { once: true }));
    document.body.append(frame);
    const frameResult = await Promise.race([msg, sleep(3000).then(() => 'timeout')]);
    await report('foreign', { stayed: location.href === before, href: location.href, popup: opened === null, frameResult });
  },
  async clipboard() {
    // Another program (xclip) takes the selection; the watch's channel brings each change to this page.
    const b64 = (bytes) => {
      let bin = '';
      for (let i = 0; i < bytes.length; i += 4096) bin += String.fromCharCode(...bytes.subarray(i, i + 4096));
      return btoa(bin);
    };
    const utf8 = (t) => new TextEncoder().encode(t);
    const set = (bytes, target) => invoke('test_set_clipboard', { base64: b64(bytes), target: target ?? null });
    const events = [];
    const ch = new Channel((m) => events.push(m));
    const watchId = await invoke('plugin:clipboard|watch_text', { handler: ch });
    const first = await waitFor(() => events.length > 0, 20000);
    // The event that follows a marker text: the one the case's own change brought.
    let n = 0;
    const after = async (bytes, target) => {
      const marker = `marker-${n++}`;
      await set(utf8(marker));
      if (!(await waitFor(() => events.some((e) => e.text === marker), 20000))) return 'no marker event';
      const from = events.findLastIndex((e) => e.text === marker) + 1;
      await set(bytes, target);
      if (!(await waitFor(() => events.slice(from).some((e) => e.text !== marker), 20000))) return 'no event';
      return events.slice(from).find((e) => e.text !== marker);
    };
    const big = (k) => new Uint8Array(k).fill(0x61);
    const table = {
      ascii: [utf8('abc')],
      utf8: [utf8('héllo ☃ 😀')],
      empty: [new Uint8Array(0)],
      atLimit: [big(65536)],
      overLimit: [big(65537)],
      invalidUtf8: [new Uint8Array([0x6f, 0x6b, 0xff, 0x65, 0x6e, 0x64, 0xc3])],
      // Replacement characters may take a text over the limit: 65534 bytes with one stray byte at the end.
      overAfterDecoding: [new Uint8Array([...big(65534), 0xff])],
      latin1Only: [new Uint8Array([0x63, 0x61, 0x66, 0xe9]), 'STRING'],
    };
    const out = { first, watchId: typeof watchId === 'number' };
    for (const [name, [bytes, target]] of Object.entries(table)) {
      const e = await after(bytes, target);
      out[name] = typeof e === 'string' ? e : { text: e.text === null ? null : e.text.length > 64 ? `${e.text.length} chars` : e.text, bytes: e.bytes };
    }
    out.read = await attempt(invoke('plugin:clipboard|read_text'));
    // A closed watch sends nothing more; a new one starts with the text as it is.
    await invoke('plugin:clipboard|unwatch_text', { watchId });
    const before = events.length;
    await set(utf8('after unwatch'));
    let read = null;
    for (let i = 0; i < 400 && (read === null || read.text !== 'after unwatch'); i++) {
      read = await invoke('plugin:clipboard|read_text');
      if (read.text !== 'after unwatch') await sleep(25);
    }
    const again = [];
    const ch2 = new Channel((m) => again.push(m));
    await invoke('plugin:clipboard|watch_text', { handler: ch2 });
    await waitFor(() => again.length > 0, 20000);
    out.unwatched = { oldGotMore: events.length - before, readAfter: read && read.text, newFirst: again[0] || null };
    // The page's own text, written by the shell without a user's action, is what another program reads.
    out.written = await attempt(invoke('plugin:clipboard|write_text', { text: 'from the page ✓' }));
    out.readByOther = await attempt(invoke('test_get_clipboard'));
    out.writeEmpty = await attempt(invoke('plugin:clipboard|write_text', { text: '' }));
    out.writeOver = await attempt(invoke('plugin:clipboard|write_text', { text: 'a'.repeat(65537) }));
    out.writeNoText = await attempt(invoke('plugin:clipboard|write_text', { text: 5 }));
    out.afterRefused = await attempt(invoke('test_get_clipboard'));
    out.badId = await attempt(invoke('plugin:clipboard|unwatch_text', { watchId: 'x' }));
    out.noHandler = await attempt(invoke('plugin:clipboard|watch_text', {}));
    await report('clipboard', out);
  },
  async shell_perm() {
    const version = await attempt(getVersion());
    const exit = await attempt(invoke('plugin:process|exit', { code: 3 }));
    const status = await attempt(invoke('get_agent_status'));
    await report('shell_perm', { version, exit, statusOk: status.ok !== undefined });
  },
  async restart() {
    const n = await invoke('test_env', { key: 'KIV_TEST_RESTARTS' });
    await report('restart_count', n);
    if (n === '1') {
      await relaunch();
      await new Promise(() => {});
    }
    await invoke('test_done');
  },
  async media() {
    const out = {};
    const tryMedia = async (c) => {
      try {
        const s = await navigator.mediaDevices.getUserMedia(c);
        const kinds = s.getTracks().map((t) => t.kind).sort();
        s.getTracks().forEach((t) => t.stop());
        return { ok: kinds };
      } catch (e) {
        return { err: e.name };
      }
    };
    out.mic = await tryMedia({ audio: true });
    out.both = await tryMedia({ audio: true, video: true });
    try {
      const s = await navigator.mediaDevices.getDisplayMedia({ video: true });
      s.getTracks().forEach((t) => t.stop());
      out.display = 'granted';
    } catch (e) {
      out.display = e.name;
    }
    // Unmuted playback without a user gesture.
    const rate = 8000;
    const samples = 800;
    const buf = new ArrayBuffer(44 + samples * 2);
    const v = new DataView(buf);
    const w = (o, s) => [...s].forEach((c, i) => v.setUint8(o + i, c.charCodeAt(0)));
    w(0, 'RIFF'); v.setUint32(4, 36 + samples * 2, true); w(8, 'WAVE'); w(12, 'fmt ');
    v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, rate, true);
    v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); w(36, 'data');
    v.setUint32(40, samples * 2, true);
    for (let i = 0; i < samples; i++) v.setInt16(44 + i * 2, Math.round(Math.sin(i / 4) * 8000), true);
    const audio = new Audio(URL.createObjectURL(new Blob([buf], { type: 'audio/wav' })));
    try {
      await Promise.race([audio.play(), sleep(4000).then(() => { throw { name: 'timeout' }; })]);
      out.autoplay = 'played';
    } catch (e) {
      out.autoplay = e.name;
    }
    await report('media', out);
  },
  async recreate() {
    let results = [];
    await listen('child-media', (e) => results.push(e.payload));
    for (let round = 0; round < 2; round++) {
      await createWindow('session-3', { url: 'index.html?cases=child_media&done=0', width: 300, height: 200 });
      await waitFor(() => results.length > round);
      await new Window('session-3').destroy();
      await waitForAsync(async () => !(await invoke('plugin:window|get_all_windows')).includes('session-3'));
    }
    await report('recreate', results);
  },
  async child_media() {
    let r;
    try {
      const s = await navigator.mediaDevices.getUserMedia({ audio: true });
      s.getTracks().forEach((t) => t.stop());
      r = 'granted';
    } catch (e) {
      r = e.name;
    }
    await emit('child-media', r);
  },
  async ring() {
    const first = await firstRingPacket(1);
    const before = bridgeStats();
    // Several more 1080p packets and one odd size, each byte-exact, all through the ring.
    let exact = true;
    for (let seed = 100; seed < 110; seed++) {
      const b = await invoke('frame_packet', { width: 1920, height: 1080, seed });
      exact = packetOk(b, 1920, 1080, seed) && exact;
      // Given back: the next packet is written into it.
      recycleFrame(b);
    }
    exact = packetOk(await invoke('frame_packet', { width: 1281, height: 721, seed: 7 }), 1281, 721, 7) && exact;
    // Concurrent calls: each gets its own bytes.
    const many = await Promise.all([1, 2, 3].map((k) => invoke('frame_packet', { width: 1280, height: 720, seed: 200 + k })));
    exact = many.every((b, k) => packetOk(b, 1280, 720, 201 + k)) && exact;
    // Small and JSON replies of other commands stay on the scheme.
    const small = new Uint8Array(await invoke('bytes_all'));
    const after = bridgeStats();
    // Frame commands answer errors, JSON and empty bytes through the extension as the scheme would.
    const calledThroughExtension = window.__KIV_RING__ && window.__KIV_RING__.ready === true;
    const errors = [
      await attempt(invoke('viewer_next_frame', { viewerId: 'v1', after: 0 })),
      await attempt(invoke('frame_packet', { width: 'wide' })),
      await attempt(invoke('frame', { size: 0 })),
    ];
    // Made-up calls and acks from the page are refused without harm.
    window.webkit.messageHandlers.kivFrameCall.postMessage('not json');
    window.webkit.messageHandlers.kivFrameCall.postMessage(JSON.stringify({ cmd: 'get_agent_status', args: {}, token: 5 }));
    window.webkit.messageHandlers.kivFrameAck.postMessage('99:99');
    window.webkit.messageHandlers.kivFrameAck.postMessage('junk');
    const stillOk = packetOk(await invoke('frame_packet', { width: 1920, height: 1080, seed: 3 }), 1920, 1080, 3);
    await report('ring', { first, exact, ringReplies: after.ring - before.ring, schemeReplies: after.scheme - before.scheme, smallOk: small.length === 256 && small.every((v, i) => v === i), calledThroughExtension, errors, stillOk });
  },
  async ring_grow() {
    const first = await firstRingPacket(1);
    // A 4K packet is larger than the first slots: it comes over the scheme, and the page gets larger slots.
    const seen = [];
    for (let seed = 1; seed <= 40; seed++) {
      const before = bridgeStats().ring;
      const ok = packetOk(await invoke('frame_packet', { width: 3840, height: 2160, seed }), 3840, 2160, seed);
      const viaRing = bridgeStats().ring > before;
      seen.push([ok, viaRing]);
      if (viaRing) break;
    }
    await report('ring_grow', { first, firstBigViaRing: seen[0][1], laterViaRing: seen[seen.length - 1][1], allExact: seen.every((x) => x[0]), inline: bridgeStats().inline });
  },
  async ring_drop() {
    const first = await firstRingPacket(1);
    // The page holds on to every slot (its acks are kept back): the call after that gets an empty reply.
    const handler = window.webkit.messageHandlers.kivFrameAck;
    const post = handler.postMessage.bind(handler);
    const held = [];
    handler.postMessage = (m) => held.push(m);
    const got = [];
    for (let seed = 1; seed <= 4; seed++) got.push((await invoke('frame_packet', { width: 1920, height: 1080, seed })).byteLength);
    handler.postMessage = post;
    for (const m of held) post(m);
    // With the slots back the ring carries frames again.
    const before = bridgeStats().ring;
    const again = packetOk(await invoke('frame_packet', { width: 1920, height: 1080, seed: 9 }), 1920, 1080, 9);
    await report('ring_drop', { first, got, held: held.length, again, againViaRing: bridgeStats().ring > before });
  },
  async ring_crash() {
    const load = await invoke('test_loads');
    const first = await firstRingPacket(load * 1000);
    await report('ring_load_' + load, first);
    // The first page has its web process killed; the shell loads the page again, which runs this case again.
    if (load === 1) {
      await invoke('test_kill_web_process');
      await new Promise(() => {});
    }
  },
  async fallback() {
    let exact = true;
    for (let seed = 1; seed <= 5; seed++) exact = packetOk(await invoke('frame_packet', { width: 1920, height: 1080, seed }), 1920, 1080, seed) && exact;
    const errors = [
      await attempt(invoke('viewer_next_frame', { viewerId: 'v1', after: 0 })),
      await attempt(invoke('frame_packet', { width: 'wide' })),
      await attempt(invoke('frame', { size: 0 })),
    ];
    await report('fallback', { exact, ...bridgeStats(), errors });
  },
  // The viewer's page path for the benchmark: a synthetic viewer publishes changing pictures at `fps`; the page
  // long-polls viewer_next_frame, uploads the three planes into WebGL textures and reports frames per second,
  // the CPU seconds of the program, its main thread and its web processes, and the latency from publishing a
  // picture to its packet being in the page.
  async viewer_bench() {
    const q = new URLSearchParams(location.search);
    const width = Number(q.get('width') || '1920');
    const height = Number(q.get('height') || '1080');
    const fps = Number(q.get('fps') || '60');
    const seconds = Number(q.get('seconds') || '5');
    const upload = q.get('upload') !== '0';
    await invoke('test_synthetic_viewer', { viewerId: 'bench', width, height, fps });
    // The frames are drawn as the viewer window draws them, by its own drawer into a canvas filling the window,
    // so the web view's painting of each one is in the CPU figures: `draw=webgl` skips the native conversion.
    let drawer = null;
    if (upload) {
      const canvas = document.createElement('canvas');
      canvas.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;object-fit:contain;background:#000';
      document.body.append(canvas);
      drawer = createFrameDrawer(canvas, { native: q.get('draw') !== 'webgl' });
    }
    let after = 0;
    // Warm-up: the ring is taken up and the source runs.
    for (let i = 0; i < 30; i++) {
      const b = await invoke('viewer_next_frame', { viewerId: 'bench', after });
      if (b.byteLength) after = new DataView(b).getUint32(8, true);
    }
    const stats0 = bridgeStats();
    const cpu0 = await invoke('test_cpu');
    const t0 = performance.now();
    const end = t0 + seconds * 1000;
    let frames = 0;
    let skipped = 0;
    const lat = [];
    while (performance.now() < end) {
      const b = await invoke('viewer_next_frame', { viewerId: 'bench', after });
      if (!b.byteLength) continue;
      const dv = new DataView(b);
      const seq = dv.getUint32(8, true);
      if (after && seq > after + 1) skipped += seq - after - 1;
      after = seq;
      lat.push((performance.timeOrigin + performance.now()) * 1000 - Number(dv.getBigUint64(16, true)));
      // (the buffer goes back for reuse below, once it is drawn)
      if (drawer) drawer.draw(parseFramePacket(b));
      if (q.get('recycle') !== '0') recycleFrame(b);
      frames++;
    }
    const elapsed = (performance.now() - t0) / 1000;
    const cpu1 = await invoke('test_cpu');
    const stats1 = bridgeStats();
    lat.sort((a, b) => a - b);
    const pick = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] / 1000 : -1);
    await report('viewer_bench', {
      framesPerSecond: frames / elapsed,
      skipped,
      seconds: elapsed,
      frames,
      ringReplies: stats1.ring - stats0.ring,
      schemeReplies: stats1.scheme - stats0.scheme,
      programCpu: cpu1.program - cpu0.program,
      mainThreadCpu: cpu1.mainThread - cpu0.mainThread,
      webCpu: cpu1.web - cpu0.web,
      latencyMedianMs: pick(0.5),
      latencyP95Ms: pick(0.95),
      drawer: drawer ? drawer.kind : null,
    });
  },
  async bench() {
    const seconds = Number(new URLSearchParams(location.search).get('seconds') || '3');
    const size = 3110416;
    let frames = 0;
    let bytes = 0;
    let end = performance.now() + seconds * 1000;
    while (performance.now() < end) {
      const b = await invoke('frame', { size });
      bytes += b.byteLength;
      frames++;
    }
    let pings = 0;
    end = performance.now() + seconds * 1000;
    while (performance.now() < end) {
      await invoke('ping', {});
      pings++;
    }
    await report('bench', { framesPerSecond: frames / seconds, megabytesPerSecond: bytes / seconds / 1e6, pingsPerSecond: pings / seconds });
  },
};

async function main() {
  const params = new URLSearchParams(location.search);
  const list = (params.get('cases') || '').split(',').filter(Boolean);
  for (const name of list) {
    try {
      await cases[name]();
    } catch (e) {
      await report(name, { failed: String(e && e.message ? e.message : e) });
    }
  }
  if (params.get('done') !== '0') await invoke('test_done');
}
main();
