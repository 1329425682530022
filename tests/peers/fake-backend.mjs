// The fake support backend for the agent's tests, on loopback ports the test chooses:
//   node fake-backend.mjs --port P --control-port C [--tls-cert F --tls-key F] [--prefix /p] [--raw] [--host A]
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
// The service's address: loopback unless a test's own namespace serves a second one over its veth link.
const host = opt('host', '127.0.0.1');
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
  agentAuths: [],     // agent:auth payloads of technicians with their check
  techEvents: [],     // events from technicians' sockets: [name, data]
  sessions: [],       // support sessions asked for by technicians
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
  // The technicians' side (payloads of ui/src/protocol/technicianBackend.js).
  technicians: [{ email: 'tech@kiv.test', password: 'secret', name: 'Maria Tech', organizationName: 'Kiv Test Support' }],
  iceServers: [],           // given to both sides of a session
};
let tokenCounter = 0;
const issuedTokens = new Set();
const kivIdOfToken = new Map();     // device token -> kivId issued with it
const agentTokens = new Map();      // technician token -> technician record
const supportSessions = new Map();  // sessionId -> { agentToken, deviceToken, joined: Set of sockets, held: [[name, data]] }
let sessionCounter = 0;
const digits = (t) => String(t ?? '').replace(/[^0-9]/g, '');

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
  const path = req.url.startsWith(prefix) ? req.url.slice(prefix.length) : req.url;
  const preflight = req.method === 'OPTIONS' && path.startsWith('/api/technician/');
  if (sigError && !preflight) {
    if (path.startsWith('/api/technician/')) res.setHeader('access-control-allow-origin', '*');
    return reply(res, 401, JSON.stringify({ error: sigError }));
  }
  if (req.method === 'POST' && path === '/api/devices/register') {
    state.registrations++;
    const c = config.register;
    if (c.delayMs) await new Promise((r) => setTimeout(r, c.delayMs));
    if (c.body !== null) return reply(res, c.status, c.body);
    const token = `tok-${++tokenCounter}`;
    issuedTokens.add(token);
    kivIdOfToken.set(token, `KIV-${tokenCounter}`);
    return reply(res, c.status, JSON.stringify({ deviceId: `dev-${tokenCounter}`, kivId: `KIV-${tokenCounter}`, deviceToken: token, extra: 1 }));
  }
  if (path.startsWith('/api/technician/')) {
    // The technician's page calls these from its own origin.
    res.setHeader('access-control-allow-origin', '*');
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { 'access-control-allow-methods': 'POST', 'access-control-allow-headers': 'content-type, authorization, x-kiv-app, x-kiv-ts, x-kiv-nonce, x-kiv-sig', 'access-control-max-age': '600' });
      return res.end();
    }
    if (req.method === 'POST') return onTechnician(path, req, res, body);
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

async function deviceSocket(deviceToken) {
  for (const s of io ? await io.fetchSockets() : []) if (s.data.deviceToken === deviceToken) return s;
  return null;
}

async function onTechnician(path, req, res, body) {
  let j;
  try {
    j = JSON.parse(body.toString('utf8'));
  } catch {
    return reply(res, 400, '{"error":"bad json"}');
  }
  if (path === '/api/technician/sign-in') {
    const t = config.technicians.find((x) => x.email === j.email && x.password === j.password);
    if (!t) return reply(res, 401, '{"error":"Wrong e-mail or password"}');
    const agentToken = `agent-${agentTokens.size + 1}`;
    agentTokens.set(agentToken, t);
    return reply(res, 200, JSON.stringify({ agentToken, agent: { name: t.name, email: t.email, organizationName: t.organizationName } }));
  }
  const agentToken = (req.headers.authorization ?? '').replace(/^Bearer /, '');
  const t = agentTokens.get(agentToken);
  if (!t) return reply(res, 401, '{"error":"not signed in"}');
  if (path !== '/api/technician/sessions') return reply(res, 404, 'no such route', 'text/plain');
  const want = digits(j.kivId);
  const deviceToken = [...kivIdOfToken].find(([, k]) => want !== '' && digits(k) === want)?.[0];
  const socket = deviceToken ? await deviceSocket(deviceToken) : null;
  if (!socket) return reply(res, 404, '{"error":"Device is not online"}');
  return reply(res, 200, JSON.stringify(openSession(socket, deviceToken, agentToken, t, j, want)));
}

// A support session asked of the device on `socket`; the reply the technician gets.
function openSession(socket, deviceToken, agentToken, t, j, kivId) {
  const sessionId = `sess-${++sessionCounter}`;
  const sessionToken = `st-${sessionCounter}-${Math.random().toString(36).slice(2)}`;
  supportSessions.set(sessionId, { agentToken, deviceToken, joined: new Set(), held: [] });
  state.sessions.push({ sessionId, kivId, reason: j.reason });
  socket.emit('session:connection_request', {
    sessionId, sessionToken, agentId: agentToken, agentName: t.name, agentEmail: t.email,
    organizationName: t.organizationName, reason: j.reason || null, expiresAt: new Date(Date.now() + 300000).toISOString(),
    requestedPermissions: { remoteControl: true, clipboard: !!j.requestClipboard, fileTransfer: !!j.requestFileTransfer },
  });
  return { sessionId, sessionToken, iceServers: config.iceServers, forceRelay: false };
}

// Sends an event to the technicians of a session, or holds it until one joins.
function toTechnicians(sessionId, name, data) {
  const s = supportSessions.get(sessionId);
  if (!s) return;
  if (s.joined.size === 0) return s.held.push([name, data]);
  for (const sock of s.joined) sock.emit(name, data);
}

async function toDevice(sessionId, name, data) {
  const s = supportSessions.get(sessionId);
  const socket = s ? await deviceSocket(s.deviceToken) : null;
  socket?.emit(name, data);
}

function onTechnicianSocket(socket) {
  socket.on('agent:auth', (p, ack) => {
    const sigError = p && p.signature ? verify(p.signature, 'SOCKET', 'agent:auth', sha256Hex(p.agentToken ?? '')) : 'no sig';
    const known = agentTokens.has(p?.agentToken);
    state.agentAuths.push({ payload: p, sigError, tokenKnown: known });
    if (!sigError && known) socket.data.agentToken = p.agentToken;
    if (typeof ack === 'function') ack(!sigError && known ? { ok: true } : { ok: false, error: sigError || 'unknown technician' });
  });
  socket.on('session:join', (p, ack) => {
    const s = supportSessions.get(p?.sessionId);
    const ok = s && socket.data.agentToken === s.agentToken;
    if (ok) {
      s.joined.add(socket);
      socket.on('disconnect', () => s.joined.delete(socket));
      for (const [name, data] of s.held.splice(0)) socket.emit(name, data);
    }
    if (typeof ack === 'function') ack(ok ? { ok: true } : { ok: false, error: 'no such session' });
  });
  for (const name of ['webrtc:answer', 'webrtc:ice_candidate']) {
    socket.on(name, (d) => socket.data.agentToken && toDevice(d?.sessionId, name, d));
  }
  socket.on('session:terminate', (d) => socket.data.agentToken && toDevice(d?.sessionId, 'session:terminated', d));
}

function onDeviceSessionEvent(name, data) {
  const sessionId = data?.sessionId;
  if (!supportSessions.has(sessionId)) return;
  if (name === 'webrtc:offer' || name === 'webrtc:ice_candidate') return toTechnicians(sessionId, name, data);
  if (name === 'session:consent_response') {
    if (data.decision === 'APPROVED') {
      toDevice(sessionId, 'session:approved', { sessionId, iceServers: config.iceServers, enforceTurnRelay: false });
      return toTechnicians(sessionId, 'session:approved', { sessionId });
    }
    return toTechnicians(sessionId, 'session:denied', { sessionId, reason: 'The customer declined' });
  }
  if (name === 'session:terminate') return toTechnicians(sessionId, 'session:terminated', data);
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
    onTechnicianSocket(socket);
    socket.on('device:auth', (p) => {
      if (p && issuedTokens.has(p.deviceToken)) socket.data.deviceToken = p.deviceToken;
      const sigError = p && p.sig ? verify(p.sig, 'SOCKET', 'device:auth', sha256Hex(p.deviceToken ?? '')) : 'no sig';
      state.auths.push({ payload: p, sigError, tokenKnown: issuedTokens.has(p?.deviceToken) });
    });
    socket.on('device:heartbeat', (p) => state.heartbeats.push({ at: Date.now(), payload: p }));
    socket.onAny((name, data) => {
      if (name === 'device:auth' || name === 'device:heartbeat') return;
      if (socket.data.agentToken || name === 'agent:auth') return state.techEvents.push([name, data]);
      state.events.push([name, data]);
      if (socket.data.deviceToken) onDeviceSessionEvent(name, data);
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
    case '/emit-raw': {
      // `fragments`: the message goes out in that many WebSocket frames; `repeat`: `frame` is `head` followed by
      // `pad` repeated that many times and then `tail` (a large message without a large control request).
      const text = j.repeat ? j.head + j.pad.repeat(j.repeat) + j.tail : j.frame;
      const n = Math.max(1, j.fragments || 1);
      const size = Math.ceil(text.length / n);
      for (const client of wss?.clients ?? []) {
        if (n === 1) {
          client.send(text);
          continue;
        }
        for (let i = 0; i < n; i++) client.send(text.slice(i * size, (i + 1) * size), { fin: i === n - 1 });
      }
      return send(true);
    }
    case '/open-session': {  // {kivId}: a session asked for by a technician whose messages the test relays
      const want = digits(j.kivId);
      const deviceToken = [...kivIdOfToken].find(([, k]) => want !== '' && digits(k) === want)?.[0];
      const socket = deviceToken ? await deviceSocket(deviceToken) : null;
      if (!socket) return reply(res, 404, 'null');
      const t = config.technicians[0];
      return send(openSession(socket, deviceToken, `relayed-${sessionCounter + 1}`, t, j, want));
    }
    case '/session-event':  // {sessionId, to: "device" or "technicians", event, data}
      if (j.to === 'device') await toDevice(j.sessionId, j.event, j.data);
      else toTechnicians(j.sessionId, j.event, j.data);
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

server.listen(port, host, () => {
  control.listen(controlPort, '127.0.0.1', () => process.stdout.write(`READY ${port} ${controlPort}\n`));
});
process.on('SIGTERM', () => process.exit(0));
