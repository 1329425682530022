// A foreign sending peer for the viewer tests: headless Chromium (the system's own, driven by playwright-core)
// offers the H.264 stream of a canvas and one data channel, as a host would, to our native viewer.
//   node browser-sender.mjs --port P
// Control on 127.0.0.1:P (plain HTTP, JSON): POST /offer -> {sdp, codecs} (its candidates inside, or {error});
// POST /answer {sdp}; POST /candidate {RTCIceCandidateInit}; POST /send {text} on the channel "kiv-control"; GET /state -> {connection, channelOpen,
// received, framesSent, keyFramesEncoded, pliCount}.
// The canvas (320x240) is red on its top half and blue on its bottom half; a white square moves on the
// boundary so that frames keep coming.
import http from 'node:http';
import { chromium } from 'playwright-core';

const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
const executablePath = process.env.KIV_CHROMIUM ?? '/usr/bin/chromium';

const launchArgs = ['--disable-features=WebRtcHideLocalIpsWithMdns'];
// Chromium refuses to run as root with its sandbox; only a test run as root turns it off.
if (process.getuid && process.getuid() === 0) launchArgs.push('--no-sandbox');
const browser = await chromium.launch({ executablePath, args: launchArgs });
const page = await browser.newPage();
await page.route('https://sender.test/', (route) =>
  route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>sender</title><canvas id="c" width="320" height="240"></canvas>' }));
await page.goto('https://sender.test/');

await page.evaluate(() => {
  const s = { received: [], pc: null, channel: null };
  window.kiv = s;
  const canvas = document.getElementById('c');
  const ctx = canvas.getContext('2d');
  let t = 0;
  const draw = () => {
    ctx.fillStyle = '#ff0000';
    ctx.fillRect(0, 0, 320, 120);
    ctx.fillStyle = '#0000ff';
    ctx.fillRect(0, 120, 320, 120);
    ctx.fillStyle = '#ffffff';
    ctx.fillRect((t * 4) % 300, 110, 20, 20);
    t++;
  };
  draw();
  setInterval(draw, 33);
  s.offer = async () => {
    const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/H264');
    if (!h264.length) return { error: 'this Chromium sends no H.264' };
    const pc = new RTCPeerConnection({ iceServers: [] });
    s.pc = pc;
    s.channel = pc.createDataChannel('kiv-control');
    s.channel.onmessage = (e) => s.received.push(e.data);
    const stream = canvas.captureStream(30);
    const tr = pc.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly', streams: [stream] });
    // Packetization mode 1 first: what the viewer needs.
    h264.sort((a, b) => (b.sdpFmtpLine?.includes('packetization-mode=1') ? 1 : 0) - (a.sdpFmtpLine?.includes('packetization-mode=1') ? 1 : 0));
    tr.setCodecPreferences(h264);
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      setTimeout(resolve, 3000);
    });
    return { sdp: pc.localDescription.sdp, codecs: h264.map((c) => c.sdpFmtpLine) };
  };
  s.answer = async (sdp) => s.pc.setRemoteDescription({ type: 'answer', sdp });
  s.candidate = async (c) => s.pc.addIceCandidate(c).catch(() => {});
  s.send = (text) => s.channel.send(text);
  s.state = async () => {
    let framesSent = 0, keyFramesEncoded = 0, pliCount = 0;
    if (s.pc) {
      (await s.pc.getStats()).forEach((r) => {
        if (r.type === 'outbound-rtp' && r.kind === 'video') {
          framesSent = r.framesSent ?? 0;
          keyFramesEncoded = r.keyFramesEncoded ?? 0;
          pliCount = r.pliCount ?? 0;
        }
      });
    }
    return { connection: s.pc?.connectionState ?? 'none', channelOpen: s.channel?.readyState === 'open', received: s.received,
      framesSent, keyFramesEncoded, pliCount };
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
    if (req.url === '/candidate') return send(await page.evaluate((a) => window.kiv.candidate(a), j));
    if (req.url === '/send') return send(await page.evaluate((a) => window.kiv.send(a.text), j));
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
