// The far end of a call for the call tests: headless Chromium (the system's own, driven by playwright-core) with
// its fake microphone and camera, sending and receiving audio and H.264 video with our native call peer.
//   node browser-call.mjs --port P
// Control on 127.0.0.1:P (plain HTTP, JSON): POST /offer -> {sdp} (its candidates inside, or {error});
// POST /answer {sdp}; POST /accept {sdp} (a remote offer) -> {sdp} (the answer); POST /candidate
// {RTCIceCandidateInit}; GET /state -> {connection, signaling, audioIn, audioConcealed, videoIn, audioOut, videoOut,
// videoCodec, ...}. Later negotiations on the same connection: POST /reoffer -> {sdp}; POST /reaccept {sdp} (a
// later remote offer) -> {sdp}; /answer and both of these -> {error} when Chromium refuses. POST /tone -> {hz},
// the strongest frequency of the audio received.
import http from 'node:http';
import { chromium } from 'playwright-core';

const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
const executablePath = process.env.KIV_CHROMIUM ?? '/usr/bin/chromium';

const launchArgs = ['--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];
// Chromium refuses to run as root with its sandbox; only a test run as root turns it off.
if (process.getuid && process.getuid() === 0) launchArgs.push('--no-sandbox');
const browser = await chromium.launch({ executablePath, args: launchArgs });
const context = await browser.newContext({ permissions: ['microphone', 'camera'] });
const page = await context.newPage();
await page.route('https://call.test/', (route) =>
  route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>call</title><video id="v" autoplay muted></video><audio id="a" autoplay></audio>' }));
await page.goto('https://call.test/');

await page.evaluate(() => {
  const s = { pc: null };
  window.kiv = s;
  const gathered = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
    setTimeout(resolve, 3000);
  });
  const preferH264 = (tr) => {
    const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/H264');
    h264.sort((a, b) => (b.sdpFmtpLine?.includes('packetization-mode=1') ? 1 : 0) - (a.sdpFmtpLine?.includes('packetization-mode=1') ? 1 : 0));
    if (h264.length) tr.setCodecPreferences(h264);
    return h264.length > 0;
  };
  const setup = async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 640, height: 480 } });
    const pc = new RTCPeerConnection({ iceServers: [] });
    s.pc = pc;
    pc.ontrack = (e) => {
      const el = document.getElementById(e.track.kind === 'audio' ? 'a' : 'v');
      el.srcObject = e.streams[0] ?? new MediaStream([e.track]);
      if (e.track.kind === 'audio' && !s.analyser) {
        // What the far end hears, for the frequency of our tone.
        const ctx = new AudioContext({ sampleRate: 48000 });
        const an = ctx.createAnalyser();
        an.fftSize = 16384;
        ctx.createMediaStreamSource(new MediaStream([e.track])).connect(an);
        s.analyser = an;
        s.audioContext = ctx;
      }
    };
    return { pc, stream };
  };
  s.offer = async () => {
    const { pc, stream } = await setup();
    pc.addTrack(stream.getAudioTracks()[0], stream);
    const tr = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendrecv', streams: [stream] });
    if (!preferH264(tr)) return { error: 'this Chromium sends no H.264' };
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    return { sdp: pc.localDescription.sdp };
  };
  const failure = (e) => ({ error: String(e?.message ?? e) });
  s.answer = async (sdp) => s.pc.setRemoteDescription({ type: 'answer', sdp }).then(() => ({}), failure);
  // A later offer on the same connection, and the answer to a later offer of ours.
  s.reoffer = async () => {
    try {
      await s.pc.setLocalDescription(await s.pc.createOffer());
      return { sdp: s.pc.localDescription.sdp };
    } catch (e) { return failure(e); }
  };
  s.reaccept = async (sdp) => {
    try {
      await s.pc.setRemoteDescription({ type: 'offer', sdp });
      await s.pc.setLocalDescription(await s.pc.createAnswer());
      return { sdp: s.pc.localDescription.sdp };
    } catch (e) { return failure(e); }
  };
  // The strongest frequency of the audio received, in hertz (0 before any arrived).
  s.tone = async () => {
    if (!s.analyser) return { hz: 0 };
    await s.audioContext.resume().catch(() => {});
    const bins = new Float32Array(s.analyser.frequencyBinCount);
    s.analyser.getFloatFrequencyData(bins);
    let best = 0;
    for (let i = 1; i < bins.length; ++i) if (bins[i] > bins[best]) best = i;
    return { hz: Number.isFinite(bins[best]) ? best * s.audioContext.sampleRate / s.analyser.fftSize : 0,
      db: bins[best], contextState: s.audioContext.state };
  };
  s.accept = async (sdp) => {
    const { pc, stream } = await setup();
    await pc.setRemoteDescription({ type: 'offer', sdp });
    for (const tr of pc.getTransceivers()) {
      const kind = tr.receiver.track.kind;
      const track = kind === 'audio' ? stream.getAudioTracks()[0] : stream.getVideoTracks()[0];
      await tr.sender.replaceTrack(track);
      tr.sender.setStreams?.(stream);
      tr.direction = 'sendrecv';
      if (kind === 'video' && !preferH264(tr)) return { error: 'this Chromium sends no H.264' };
    }
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered(pc);
    return { sdp: pc.localDescription.sdp };
  };
  s.candidate = async (c) => s.pc.addIceCandidate(c).catch(() => {});
  s.state = async () => {
    const out = { connection: s.pc?.connectionState ?? 'none', signaling: s.pc?.signalingState ?? 'none', audioIn: 0,
      audioConcealed: 0, videoIn: 0, audioOut: 0, videoOut: 0, audioLevel: 0, frameWidth: 0, frameHeight: 0,
      videoCodec: '' };
    if (!s.pc) return out;
    const stats = await s.pc.getStats();
    stats.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'audio') { out.audioIn = r.totalSamplesReceived ?? 0; out.audioLevel = r.audioLevel ?? 0;
        out.audioConcealed = r.concealedSamples ?? 0; }
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        out.videoIn = r.framesDecoded ?? 0; out.frameWidth = r.frameWidth ?? 0; out.frameHeight = r.frameHeight ?? 0;
        const codec = r.codecId && stats.get(r.codecId);
        out.videoCodec = codec?.mimeType ?? '';
      }
      if (r.type === 'outbound-rtp' && r.kind === 'audio') out.audioOut = r.packetsSent ?? 0;
      if (r.type === 'outbound-rtp' && r.kind === 'video') out.videoOut = r.framesSent ?? 0;
    });
    return out;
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
    if (req.url === '/offer') return send(await page.evaluate(() => window.kiv.offer()));
    if (req.url === '/answer') return send(await page.evaluate((a) => window.kiv.answer(a.sdp), j));
    if (req.url === '/accept') return send(await page.evaluate((a) => window.kiv.accept(a.sdp), j));
    if (req.url === '/reoffer') return send(await page.evaluate(() => window.kiv.reoffer()));
    if (req.url === '/reaccept') return send(await page.evaluate((a) => window.kiv.reaccept(a.sdp), j));
    if (req.url === '/tone') return send(await page.evaluate(() => window.kiv.tone()));
    if (req.url === '/candidate') return send(await page.evaluate((a) => window.kiv.candidate(a), j));
    if (req.url === '/state') return send(await page.evaluate(() => window.kiv.state()));
    res.writeHead(404);
    res.end();
  } catch (e) {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(e?.stack ?? e));
  }
});
server.listen(port, '127.0.0.1', () => process.stdout.write(`READY ${port}\n`));
const quit = async () => { await browser.close().catch(() => {}); process.exit(0); };
process.on('SIGTERM', quit);
process.on('SIGINT', quit);
