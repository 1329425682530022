// Stands in for the messaging library's socket and for the host's clock, loaded by wa-host/host.mjs through
// KIV_WA_TEST_SEAM. The test drives it over a Unix socket at KIV_WA_TEST_CONTROL, one JSON object a line each
// way: commands {"do": ...} in, and reports {"ev": ...} of what the host asked of the socket out.
//   in:  {"do":"scan","id":"<jid>","name":"<name>"}  the QR code is scanned: credentials, then the restart
//        {"do":"close","statusCode":N}              the connection drops with that status
//        {"do":"fail","number":"<digits>"}          sends to that number fail from now on
//        {"do":"absent","number":"<digits>"}        that number has no account
//        {"do":"hang","number":"<digits>"}          sends to that number never get an answer
//        {"do":"advance","ms":N}                    the clock moves on
//   out: {"ev":"socket","n":N,"registered":B}, {"ev":"qr","qr":...}, {"ev":"send","jid":...,"content":{...}},
//        {"ev":"check","jid":...}, {"ev":"pairing","phone":...}, {"ev":"logout"}, {"ev":"end"},
//        {"ev":"sleep","ms":N,"pending":K}
import { EventEmitter } from 'node:events';
import { existsSync, unlinkSync } from 'node:fs';
import { createServer } from 'node:net';

const controlPath = process.env.KIV_WA_TEST_CONTROL;
let peer = null;
const backlog = [];
const report = (ev) => {
  const line = JSON.stringify(ev) + '\n';
  if (peer) peer.write(line);
  else backlog.push(line);
};

const failing = new Set();
const absent = new Set();
const hanging = new Set();
let current = null;
let sockets = 0;

// The clock: sleeps end only when the test advances it.
let now = 0;
let timers = [];
export const clock = {
  sleep(ms) {
    return new Promise((resolve) => {
      timers.push({ due: now + ms, resolve });
      report({ ev: 'sleep', ms, pending: timers.length });
    });
  },
};
function advance(ms) {
  now += ms;
  const due = timers.filter((t) => t.due <= now);
  timers = timers.filter((t) => t.due > now);
  for (const t of due) t.resolve();
}

function handle(cmd) {
  switch (cmd.do) {
    case 'scan': return current?.scan(cmd);
    case 'close': return current?.close(cmd.statusCode);
    case 'fail': return void failing.add(cmd.number);
    case 'absent': return void absent.add(cmd.number);
    case 'hang': return void hanging.add(cmd.number);
    case 'advance': return advance(cmd.ms);
  }
}

if (controlPath) {
  if (existsSync(controlPath)) unlinkSync(controlPath);
  const server = createServer((conn) => {
    peer = conn;
    for (const line of backlog.splice(0)) conn.write(line);
    let buf = '';
    conn.on('data', (d) => {
      buf += d.toString('utf8');
      for (let i; (i = buf.indexOf('\n')) !== -1; buf = buf.slice(i + 1)) handle(JSON.parse(buf.slice(0, i)));
    });
    conn.on('error', () => {});
  });
  server.listen(controlPath);
  server.unref();
}

class StandInSocket {
  constructor(config) {
    this.config = config;
    this.ev = new EventEmitter();
    this.n = ++sockets;
    this.user = undefined;
    this.ended = false;
    const creds = config.auth.creds;
    report({ ev: 'socket', n: this.n, registered: Boolean(creds.registered) });
    setImmediate(() => {
      if (this.ended) return;
      this.update({ connection: 'connecting' });
      if (creds.registered) return this.open();
      const qr = `stand-in-qr-${this.n}`;
      report({ ev: 'qr', qr });
      this.update({ qr });
    });
  }
  update(u) { this.ev.emit('connection.update', u); }
  open() {
    const me = this.config.auth.creds.me;
    this.user = { id: me.id, name: me.name };
    this.update({ connection: 'open' });
  }
  async scan({ id, name }) {
    const { creds, keys } = this.config.auth;
    creds.me = { id, name };
    creds.registered = true;
    await keys.set({ 'pre-key': { 1: { public: Buffer.from('stand-in-public'), private: Buffer.from('stand-in') } } });
    this.ev.emit('creds.update', { me: creds.me, registered: true });
    this.close(515);
  }
  close(statusCode) {
    if (this.ended) return;
    this.ended = true;
    if (current === this) current = null;
    this.update({ connection: 'close', lastDisconnect: { error: { output: { statusCode } } } });
  }
  async requestPairingCode(phone) {
    report({ ev: 'pairing', phone });
    return 'STND-1NCD';
  }
  async onWhatsApp(jid) {
    report({ ev: 'check', jid });
    const number = jid.split('@')[0];
    return absent.has(number) ? [] : [{ jid, exists: true }];
  }
  async sendMessage(jid, content) {
    const shown = {};
    for (const [k, v] of Object.entries(content)) shown[k] = Buffer.isBuffer(v) ? { bytes: v.length } : v;
    report({ ev: 'send', jid, content: shown });
    // As chatty parts of the real library do: the host must keep this out of the agent's log.
    console.log('stand-in sending to', jid, content);
    console.warn('stand-in warning about', jid);
    if (hanging.has(jid.split('@')[0])) return new Promise(() => {});
    if (failing.has(jid.split('@')[0])) throw new Error('stand-in refused the message');
    return { key: { id: `msg-${this.n}-${jid.split('@')[0]}` } };
  }
  async logout() {
    report({ ev: 'logout' });
    this.close(401);
  }
  end() {
    if (this.ended) return;
    report({ ev: 'end' });
    this.ended = true;
    if (current === this) current = null;
  }
}

export function makeSocket(config) {
  current = new StandInSocket(config);
  return current;
}
