// The technician's browser for the host-session tests: headless Chromium (the system's own, driven by
// playwright-core) as the viewer of a host session. It answers the host's offer, takes the channels the host
// opens, opens and seals every envelope with Web Crypto and decodes the video track.
//   node browser-viewer.mjs --port P [--host A] [--window WxH]
// --window: Chromium is shown, not headless: a kiosk window of W x H on $DISPLAY whose page is the video alone,
// scaled to fill it, as a technician's browser would show the screen. --host: the control's address (a test that
// runs the browser in a network namespace of its own reaches it over its link).
// Control on 127.0.0.1:P (or A:P) (plain HTTP, JSON): POST /offer {sessionId, token, sdp, candidates} -> {sdp} (the answer,
// its candidates inside); POST /send {label, text}; GET /state -> {labels, messages, framesDecoded, width, trackId,
// streamIds, pixel, seen}; POST /close: the page closes its peer connection (pc.close()); POST /watch {x, y,
// colours: [[r,g,b], ...], tolerance}: from now on the page samples the pixel of the picture every 10 ms and notes
// (Date.now()) when it first shows each colour, in `seen`;
// POST /frames {} -> {frames, frozenMs, longestMs, framesDecoded, keyFrames, nacks, plis, firs, bytes} since the
// previous /frames: pictures shown (video frame callbacks), the time in gaps above 200 ms between them and the
// longest gap, and the receive counters of the video.
import http from 'node:http';
import { chromium } from 'playwright-core';

const args = process.argv.slice(2);
const opt = (name, dflt) => (args.includes(`--${name}`) ? args[args.indexOf(`--${name}`) + 1] : dflt);
const port = Number(opt('port'));
const host = opt('host', '127.0.0.1');
const windowSize = opt('window', null)?.split('x').map(Number) ?? null;
const executablePath = process.env.KIV_CHROMIUM ?? '/usr/bin/chromium';

const launchArgs = ['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'];
// Chromium refuses to run as root with its sandbox; only a test run as root turns it off.
if (process.getuid && process.getuid() === 0) launchArgs.push('--no-sandbox');
if (windowSize) launchArgs.push('--kiosk', '--window-position=0,0', `--window-size=${windowSize[0]},${windowSize[1]}`);
// Shown, the page is the kiosk window Chromium opens at start (a page of a new context would be a window with its
// toolbars) and takes the window's size; headless, Playwright's default viewport. `browser` is what quit closes.
let browser, page;
if (windowSize) {
  // Without Playwright's automation switch, which would show an info bar over the top of the page.
  browser = await chromium.launchPersistentContext('', {
    executablePath, args: launchArgs, headless: false, viewport: null, ignoreDefaultArgs: ['--enable-automation'],
  });
  page = browser.pages()[0] ?? (await browser.newPage());
} else {
  browser = await chromium.launch({ executablePath, args: launchArgs });
  page = await browser.newPage();
}
const shownStyle = windowSize
  ? '<style>html,body{margin:0;height:100%;background:#000;overflow:hidden}video{display:block;width:100vw;height:100vh;object-fit:contain}</style>'
  : '';
// An https origin, so the page is a secure context with Web Crypto; nothing leaves the machine.
await page.route('https://viewer.test/', (route) =>
  route.fulfill({ contentType: 'text/html', body: `<!doctype html><title>viewer</title>${shownStyle}<video id="v" muted autoplay playsinline></video>` }));
await page.goto('https://viewer.test/');

await page.evaluate(() => {
  const enc = new TextEncoder();
  const dec = new TextDecoder('utf-8', { fatal: true });
  const concat = (...parts) => {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let i = 0;
    for (const p of parts) { out.set(p, i); i += p.length; }
    return out;
  };
  const b64 = (bytes) => { let s = ''; for (const b of bytes) s += String.fromCharCode(b); return btoa(s); };
  const unb64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const derive = async (id, token, direction) => {
    const ikm = await crypto.subtle.importKey('raw', enc.encode(token), 'HKDF', false, ['deriveBits']);
    const bits = new Uint8Array(await crypto.subtle.deriveBits(
      { name: 'HKDF', hash: 'SHA-256', salt: enc.encode(id), info: enc.encode('kiv-dc-v1 ' + direction) }, ikm, 512));
    return {
      aes: await crypto.subtle.importKey('raw', bits.slice(0, 32), { name: 'AES-CTR' }, false, ['encrypt', 'decrypt']),
      mac: await crypto.subtle.importKey('raw', bits.slice(32), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign', 'verify']),
    };
  };
  const macInput = (label, counter, iv, ct) => concat(enc.encode(label), new Uint8Array([0]), counter, iv, ct);
  const v = { labels: [], channels: {}, messages: {}, sent: {}, received: {}, keys: null, pc: null, chains: {} };
  window.kiv = v;
  v.seal = async (label, text) => {
    const n = (v.sent[label] ?? 0n) + 1n;
    v.sent[label] = n;
    const counter = new Uint8Array(8);
    new DataView(counter.buffer).setBigUint64(0, n);
    const iv = crypto.getRandomValues(new Uint8Array(16));
    const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-CTR', counter: iv, length: 64 }, v.keys.send.aes, enc.encode(text)));
    const tag = new Uint8Array(await crypto.subtle.sign('HMAC', v.keys.send.mac, macInput(label, counter, iv, ct)));
    return 'R1.' + b64(concat(counter, iv, ct, tag));
  };
  v.open = async (label, envelope) => {
    if (!envelope.startsWith('R1.')) return null;
    const raw = unb64(envelope.slice(3));
    if (raw.length < 56) return null;
    const counter = raw.slice(0, 8), iv = raw.slice(8, 24), ct = raw.slice(24, raw.length - 32), tag = raw.slice(raw.length - 32);
    if (!(await crypto.subtle.verify('HMAC', v.keys.recv.mac, tag, macInput(label, counter, iv, ct)))) return null;
    const n = new DataView(counter.buffer).getBigUint64(0);
    if (n <= (v.received[label] ?? 0n)) return null;
    v.received[label] = n;
    return dec.decode(await crypto.subtle.decrypt({ name: 'AES-CTR', counter: iv, length: 64 }, v.keys.recv.aes, ct));
  };
  v.start = async ({ sessionId, token, sdp, candidates }) => {
    v.keys = { send: await derive(sessionId, token, 'viewer-to-host'), recv: await derive(sessionId, token, 'host-to-viewer') };
    const pc = new RTCPeerConnection({ iceServers: [] });
    v.pc = pc;
    pc.ondatachannel = ({ channel }) => {
      v.labels.push(channel.label);
      v.channels[channel.label] = channel;
      v.messages[channel.label] = [];
      v.chains[channel.label] = Promise.resolve();
      channel.onmessage = (e) => {
        // Opened in arrival order: the counters must be checked in the order they came.
        v.chains[channel.label] = v.chains[channel.label].then(async () => {
          const text = await v.open(channel.label, e.data).catch(() => null);
          if (text !== null) v.messages[channel.label].push(text);
        });
      };
    };
    pc.ontrack = (e) => {
      v.trackId = e.track.id;
      v.streamIds = e.streams.map((st) => st.id);
      const el = document.getElementById('v');
      el.srcObject = e.streams[0] ?? new MediaStream([e.track]);
      el.play().catch(() => {});
      const shown = (now) => {
        const f = v.shown;
        if (f.last !== null) {
          const gap = now - f.last;
          if (gap > 200) f.frozen += gap;
          f.longest = Math.max(f.longest, gap);
        }
        f.last = now;
        f.frames += 1;
        el.requestVideoFrameCallback(shown);
      };
      el.requestVideoFrameCallback(shown);
    };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    for (const c of candidates) await pc.addIceCandidate(c).catch(() => {});
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      setTimeout(resolve, 3000);
    });
    return pc.localDescription.sdp;
  };
  v.send = async (label, text) => v.channels[label].send(await v.seal(label, text));
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  v.pixel = (x, y) => {
    const el = document.getElementById('v');
    if (!el.videoWidth) return null;
    canvas.width = el.videoWidth;
    canvas.height = el.videoHeight;
    ctx.drawImage(el, 0, 0);
    return Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
  };
  v.seen = [];
  v.watch = ({ x, y, colours, tolerance }) => {
    clearInterval(v.watcher);
    v.seen = colours.map(() => null);
    v.watchAt = [x, y];
    v.watcher = setInterval(() => {
      const p = v.pixel(x, y);
      if (!p) return;
      colours.forEach((c, i) => {
        if (v.seen[i] === null && c.every((value, k) => Math.abs(value - p[k]) <= tolerance)) v.seen[i] = Date.now();
      });
    }, 10);
  };
  v.shown = { frames: 0, frozen: 0, longest: 0, last: null, since: performance.now() };
  v.counted = {};
  v.frames = async () => {
    const f = v.shown, now = performance.now();
    // The gap still open at the end counts up to now.
    const open = f.last === null ? now - f.since : now - f.last;
    const frozen = f.frozen + (open > 200 ? open : 0), longest = Math.max(f.longest, open);
    const out = { frames: f.frames, frozenMs: frozen, longestMs: longest, seconds: (now - f.since) / 1000 };
    v.shown = { frames: 0, frozen: 0, longest: 0, last: f.last === null ? null : now, since: now };
    const stats = await v.pc.getStats();
    const c = {};
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video')
        Object.assign(c, { framesDecoded: s.framesDecoded ?? 0, keyFrames: s.keyFramesDecoded ?? 0, nacks: s.nackCount ?? 0,
          plis: s.pliCount ?? 0, firs: s.firCount ?? 0, bytes: s.bytesReceived ?? 0, lost: s.packetsLost ?? 0 });
    });
    for (const k of Object.keys(c)) { out[k] = c[k] - (v.counted[k] ?? 0); }
    v.counted = c;
    return out;
  };
  v.state = async () => {
    let framesDecoded = 0, width = 0, keyFrames = 0;
    if (v.pc) {
      const stats = await v.pc.getStats();
      stats.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          framesDecoded = s.framesDecoded ?? 0;
          width = s.frameWidth ?? 0;
          keyFrames = s.keyFramesDecoded ?? 0;
        }
      });
    }
    const [px, py] = v.watchAt ?? [0, 0];
    return { labels: v.labels, messages: v.messages, framesDecoded, width, keyFrames, connection: v.pc?.connectionState ?? 'none',
      trackId: v.trackId ?? null, streamIds: v.streamIds ?? [], pixel: v.pixel(px, py), seen: v.seen };
  };
});

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

const server = http.createServer(async (req, res) => {
  const body = await readBody(req);
  const j = body ? JSON.parse(body) : {};
  const send = (v) => { res.writeHead(200, { 'content-type': 'application/json' }); res.end(JSON.stringify(v ?? null)); };
  try {
    if (req.url === '/offer') return send({ sdp: await page.evaluate((a) => window.kiv.start(a), j) });
    if (req.url === '/send') return send(await page.evaluate((a) => window.kiv.send(a.label, a.text), j));
    if (req.url === '/state') return send(await page.evaluate(() => window.kiv.state()));
    if (req.url === '/watch') return send(await page.evaluate((a) => window.kiv.watch(a), j));
    if (req.url === '/close') return send(await page.evaluate(() => window.kiv.pc.close()));
    if (req.url === '/frames') return send(await page.evaluate(() => window.kiv.frames()));
    res.writeHead(404);
    res.end();
  } catch (e) {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(e?.stack ?? e));
  }
});
server.listen(port, host, () => process.stdout.write(`READY ${port}\n`));
const quit = async () => { await browser.close().catch(() => {}); process.exit(0); };
process.on('SIGTERM', quit);
process.on('SIGINT', quit);
