// The fake support backend for the agent's tests, on loopback ports the test chooses:
//   node fake-backend.mjs --port P --control-port C [--tls-cert F --tls-key F] [--prefix /p] [--raw]
// The service port serves the signed REST API (every signature checked with the test key, as the backend does)
// and, at <prefix>/socket.io/, either a real Socket.IO 4 server or (--raw) a plain WebSocket server that sends
// scripted frames. The control port (plain HTTP on 127.0.0.1) lets the test read what arrived and steer replies.
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { Server } from 'socket.io';
import { WebSocketServer } from 'ws';
import { sha256Hex, verify } from './signing.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const flag = (name) => args.includes(`--${name}`);
const port = Number(opt('port'));
const controlPort = Number(opt('control-port'));
const prefix = opt('prefix', '');
const raw = flag('raw');

const state = {
  requests: [],       // every REST request: method, url, headers, body, sigError
  registrations: 0,
  sockets: 0,         // Socket.IO connections made
  connected: 0,       // open now
  auths: [],          // device:auth payloads with their check
  heartbeats: [],     // device:heartbeat payloads
  events: [],         // other events from the agent: [name, data]
  rawReceived: [],    // text frames received by the raw server
  rawConnections: 0,
};

// Replies the test may change at run time.
const config = {
  register: { status: 200, body: null, delayMs: 0 },  // body null: a fresh registration reply
  support: { status: 200, body: '{"messages":[]}' },
  supportPost: { status: 200, body: '{"ok":true}' },
  ispLink: { status: 200, body: '' },
  tokens: [],               // device tokens accepted beside the issued ones
  rejectSocket: false,
  onConnectEmit: [],        // events sent right after the connect acknowledgement
  raw: { afterOpen: [], afterConnect: [], pingEveryMs: 0, silent: false, noOpen: false },
};
let tokenCounter = 0;
const issuedTokens = new Set();

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

function reply(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'content-type': type });
  res.end(body);
}

async function onApi(req, res) {
  const body = await readBody(req);
  const h = req.headers;
  const sigError = verify({ app: h['x-kiv-app'], ts: h['x-kiv-ts'], nonce: h['x-kiv-nonce'], sig: h['x-kiv-sig'] },
    req.method, req.url, sha256Hex(body));
  const record = { method: req.method, url: req.url, headers: req.rawHeaders, body: body.toString('utf8'), sigError };
  state.requests.push(record);
  if (sigError) return reply(res, 401, JSON.stringify({ error: sigError }));
  const path = req.url.startsWith(prefix) ? req.url.slice(prefix.length) : req.url;
  if (req.method === 'POST' && path === '/api/devices/register') {
    state.registrations++;
    const c = config.register;
    if (c.delayMs) await new Promise((r) => setTimeout(r, c.delayMs));
    if (c.body !== null) return reply(res, c.status, c.body);
    const token = `tok-${++tokenCounter}`;
    issuedTokens.add(token);
    return reply(res, c.status, JSON.stringify({ deviceId: `dev-${tokenCounter}`, kivId: `KIV-${tokenCounter}`, deviceToken: token, extra: 1 }));
  }
  const token = h['x-device-token'];
  if (!issuedTokens.has(token) && !config.tokens.includes(token)) return reply(res, 401, '{"error":"bad token"}');
  const route = req.method === 'GET' && path === '/api/client/support' ? config.support
    : req.method === 'POST' && path === '/api/client/support' ? config.supportPost
    : req.method === 'POST' && path === '/api/client/isp-link' ? config.ispLink : null;
  if (!route) return reply(res, 404, 'no such route', 'text/plain');
  if (route.delayMs) await new Promise((r) => setTimeout(r, route.delayMs));
  if (route.location) res.setHeader('location', route.location);
  // bodyHex: raw bytes, for replies that are not valid UTF-8.
  const bytes = route.bodyHex ? Buffer.from(route.bodyHex, 'hex') : route.body;
  return reply(res, route.status, bytes, route.type ?? 'application/json');
}

const tls = opt('tls-cert') ? { cert: readFileSync(opt('tls-cert')), key: readFileSync(opt('tls-key')) } : null;
const server = tls ? https.createServer(tls, onApi) : http.createServer(onApi);

let io = null;
let wss = null;
if (!raw) {
  io = new Server(server, { path: `${prefix}/socket.io`, transports: ['websocket'], pingInterval: 25000, pingTimeout: 20000 });
  io.use((socket, next) => (config.rejectSocket ? next(new Error('rejected by test')) : next()));
  io.on('connection', (socket) => {
    state.sockets++;
    state.connected++;
    socket.on('disconnect', () => state.connected--);
    for (const [name, data] of config.onConnectEmit) socket.emit(name, data);
    socket.on('device:auth', (p) => {
      const sigError = p && p.sig ? verify(p.sig, 'SOCKET', 'device:auth', sha256Hex(p.deviceToken ?? '')) : 'no sig';
      state.auths.push({ payload: p, sigError, tokenKnown: issuedTokens.has(p?.deviceToken) });
    });
    socket.on('device:heartbeat', (p) => state.heartbeats.push({ at: Date.now(), payload: p }));
    socket.onAny((name, data) => {
      if (name !== 'device:auth' && name !== 'device:heartbeat') state.events.push([name, data]);
    });
  });
} else {
  wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    if (!req.url.startsWith(`${prefix}/socket.io/`)) return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => {
      state.rawConnections++;
      state.rawUpgradeHeaders = req.rawHeaders;
      const c = config.raw;
      let timer = null;
      if (c.pingEveryMs) timer = setInterval(() => ws.ping(), c.pingEveryMs);
      ws.on('close', () => timer && clearInterval(timer));
      ws.on('message', (data, isBinary) => {
        if (isBinary) return;
        const text = data.toString('utf8');
        state.rawReceived.push(text);
        if (text === '40' && !c.silent) for (const f of c.afterConnect) ws.send(f);
      });
      if (!c.noOpen) ws.send('0{"sid":"raw","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000}');
      for (const f of c.afterOpen) ws.send(f);
    });
  });
}

// ---- control ----
async function onControl(req, res) {
  const body = (await readBody(req)).toString('utf8');
  const j = body ? JSON.parse(body) : {};
  const send = (v) => reply(res, 200, JSON.stringify(v ?? null));
  switch (req.url) {
    case '/state':
      return send(state);
    case '/config':
      for (const [k, v] of Object.entries(j)) config[k] = typeof v === 'object' && v !== null && !Array.isArray(v) ? { ...config[k], ...v } : v;
      return send(config);
    case '/emit':
      io?.emit(j.event, j.data);
      return send(true);
    case '/emit-raw':
      for (const client of wss?.clients ?? []) client.send(j.frame);
      return send(true);
    case '/disconnect':  // server-side disconnect of every socket: "41", the Engine.IO link stays
      for (const s of io ? await io.fetchSockets() : []) s.disconnect(false);
      return send(true);
    case '/close-all':   // closes the underlying connections
      if (io) io.disconnectSockets(true);
      for (const client of wss?.clients ?? []) client.terminate();
      return send(true);
    default:
      return reply(res, 404, 'null');
  }
}
const control = http.createServer(onControl);

server.listen(port, '127.0.0.1', () => {
  control.listen(controlPort, '127.0.0.1', () => process.stdout.write(`READY ${port} ${controlPort}\n`));
});
process.on('SIGTERM', () => process.exit(0));
