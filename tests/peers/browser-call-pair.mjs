// The browser's cost of the call that bench/call measures for this program: two headless Chromium pages (the
// system's own, driven by playwright-core) with fake microphone and camera, each sending 1280x720 video at 15
// frames/s (H.264) and Opus audio to the other and playing what it receives, for SECONDS; prints the CPU time
// of all Chromium processes per second of call.
//   node browser-call-pair.mjs SECONDS
import fs from 'node:fs';
import { chromium } from 'playwright-core';

const secs = Number(process.argv[2] ?? 10);
const executablePath = process.env.KIV_CHROMIUM ?? '/usr/bin/chromium';
const launchArgs = ['--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];
if (process.getuid && process.getuid() === 0) launchArgs.push('--no-sandbox');
const browser = await chromium.launch({ executablePath, args: launchArgs });
const context = await browser.newContext({ permissions: ['microphone', 'camera'] });

async function newEnd() {
  const page = await context.newPage();
  await page.route('https://pair.test/', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><video id="v" autoplay muted></video><audio id="a" autoplay></audio>' }));
  await page.goto('https://pair.test/');
  await page.evaluate(async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true,
      video: { width: 1280, height: 720, frameRate: 15 } });
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    pc.ontrack = (e) => { document.getElementById(e.track.kind === 'audio' ? 'a' : 'v').srcObject = e.streams[0]; };
    pc.addTrack(stream.getAudioTracks()[0], stream);
    // addTrack on both ends: the answering end's tracks then take the offer's sections.
    const video = stream.getVideoTracks()[0];
    pc.addTrack(video, stream);
    const tr = pc.getTransceivers().find((t) => t.sender.track === video);
    const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/H264');
    if (h264.length) tr.setCodecPreferences(h264);
    window.gathered = () => new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      setTimeout(resolve, 3000);
    });
  });
  return page;
}

// The same 700 kbit/s the native call is set to, from the start: the browser's bandwidth estimate would
// otherwise send a quarter of the picture for the first seconds of the measurement.
const munge = (sdp) => sdp.replace(/(a=fmtp:\d+ [^\r\n]*profile-level-id=[^\r\n]*)/g,
  '$1;x-google-start-bitrate=700;x-google-min-bitrate=650;x-google-max-bitrate=750');
const a = await newEnd();
const b = await newEnd();
const offer = await a.evaluate(async () => { await pc.setLocalDescription(await pc.createOffer()); await gathered(); return pc.localDescription.sdp; });
const answer = await b.evaluate(async (sdp) => {
  await pc.setRemoteDescription({ type: 'offer', sdp });
  for (const s of pc.getSenders()) if (s.track?.kind === 'video') {
    const p = s.getParameters();
    p.degradationPreference = 'maintain-resolution';
    await s.setParameters(p);
  }
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered();
  return pc.localDescription.sdp;
}, munge(offer));
await a.evaluate(async (sdp) => {
  await pc.setRemoteDescription({ type: 'answer', sdp });
  for (const s of pc.getSenders()) if (s.track?.kind === 'video') {
    const p = s.getParameters();
    p.degradationPreference = 'maintain-resolution';
    await s.setParameters(p);
  }
}, munge(answer));
const decoded = (p) => p.evaluate(async () => {
  let frames = 0, codec = '', sent = '';
  const st = await pc.getStats();
  st.forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') { frames = r.framesDecoded ?? 0; codec = st.get(r.codecId)?.mimeType ?? ''; }
    if (r.type === 'outbound-rtp' && r.kind === 'video')
      sent = `${r.frameWidth}x${r.frameHeight} ${r.framesPerSecond ?? 0} fps ${r.encoderImplementation ?? ''} ${r.qualityLimitationReason ?? ''}`;
  });
  return { frames, state: pc.connectionState, codec, sent };
});
await new Promise((r) => setTimeout(r, 4000));

// CPU of every process below this one (Chromium's browser, renderers, GPU and utility processes).
const tick = 100;
function descendantsCpu() {
  const parent = new Map();
  const cpu = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(d), Number(f[1]));
      cpu.set(Number(d), (Number(f[11]) + Number(f[12])) / tick);
    } catch { /* gone */ }
  }
  let sum = 0;
  for (const [pid, c] of cpu) {
    let p = pid;
    while (p > 1 && p !== process.pid) p = parent.get(p) ?? 0;
    if (p === process.pid && pid !== process.pid) sum += c;
  }
  return sum;
}
const f0 = (await decoded(a)).frames + (await decoded(b)).frames;
const c0 = descendantsCpu();
const t0 = Date.now();
await new Promise((r) => setTimeout(r, secs * 1000));
const c1 = descendantsCpu();
const wall = (Date.now() - t0) / 1000;
const da = await decoded(a), db = await decoded(b);
const f1 = da.frames + db.frames;
console.log(`chromium two-way call (720p15 + Opus each way, both ends): ${((c1 - c0) / wall).toFixed(3)} CPU s per s of call ` +
  `(${(100 * (c1 - c0) / wall).toFixed(1)}% of one core); ${((f1 - f0) / wall / 2).toFixed(1)} frames/s decoded per end ` +
  `(${da.codec}/${db.codec}, ${da.state}/${db.state}; sending ${da.sent} and ${db.sent})`);
await browser.close();
