// The messaging host: a WhatsApp Web client that the agent runs as a child process. It speaks JSON lines with
// the agent over its standard streams (README.md beside this file has the vocabulary):
//   - the first input line is the agent's init line {dataDir, key, packaged, type:"init", version};
//   - every further input line is one request; a line ends at "\n" only (never at a lone "\r"), so the lines
//     read here are the lines the agent checked;
//   - "\x1eWAP " + JSON is a push to the UI, "\x1eWAQ " + JSON a query the agent answers itself, and any other
//     output line is logged by the agent at INFO, so such lines never carry the key, texts or phone numbers;
//   - it ends on {"method":"shutdown"} and at the end of its input.
// The login and the journal of a bulk job are kept in files of the data folder, sealed with the init key.
import { createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';
import { closeSync, existsSync, fsyncSync, openSync, readFileSync, renameSync, unlinkSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import {
  Browsers,
  BufferJSON,
  DisconnectReason,
  initAuthCreds,
  makeCacheableSignalKeyStore,
  makeWASocket,
  proto,
} from '@whiskeysockets/baileys';

const kPush = '\x1eWAP ';
const kQuery = '\x1eWAQ ';
const kVaultFile = 'vault.bin';
const kJobFile = 'job.bin';
const kSealMagic = Buffer.from('KWV1');
const kMinPauseMs = 1000;
const kMaxPauseMs = 3_600_000;
const kMaxJobItems = 5000;
const kMaxTextChars = 4096;
const kMaxReconnectDelayMs = 60_000;

// ---- output ----------------------------------------------------------------------------------------------------

function push(msg) { process.stdout.write(kPush + JSON.stringify(msg) + '\n'); }
function query(msg) { process.stdout.write(kQuery + JSON.stringify(msg) + '\n'); }
// The agent logs these at INFO: fixed words and counts only.
function info(text) { process.stdout.write(String(text).replace(/[\r\n]+/g, ' ') + '\n'); }
// Digit runs long enough to be a phone number or an account id are masked in everything the library says.
function redact(text) { return String(text).replace(/\d{5,}/g, (d) => '*'.repeat(Math.min(d.length, 4))); }
function warn(text) { process.stderr.write(redact(String(text).replace(/[\r\n]+/g, ' ')) + '\n'); }

// Some of the library's parts print with console.* (sessions with their keys among what they print): standard
// output would put that into the agent's log at INFO. Plain prints are dropped; warnings and errors keep only
// their text arguments, masked, on the error output.
const libraryText = (...args) => {
  const text = args.filter((a) => typeof a === 'string').join(' ');
  if (text) warn(`library: ${text}`);
};
console.log = console.info = console.debug = console.trace = console.dir = () => {};
console.warn = console.error = libraryText;

// The library's logger: only its warnings and errors, as their message text without the objects beside them
// (those hold message contents and addresses), masked.
function libraryLogger() {
  const levels = { trace: 10, debug: 20, info: 30, warn: 40, error: 50, fatal: 60 };
  const make = () => {
    const logger = { level: 'warn', child: () => make() };
    for (const [name, value] of Object.entries(levels)) {
      logger[name] = (obj, msg) => {
        if (value < levels.warn) return;
        const text = typeof obj === 'string' ? obj : typeof msg === 'string' ? msg : obj?.err?.message || obj?.msg;
        if (text) warn(`library ${name}: ${text}`);
      };
    }
    return logger;
  };
  return make();
}

// ---- the sealed files ------------------------------------------------------------------------------------------

// "KWV1", a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag. The file name is bound into the tag,
// so one sealed file cannot stand in for another.
function seal(key, name, plaintext) {
  const iv = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, iv);
  cipher.setAAD(Buffer.from(name));
  const body = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  return Buffer.concat([kSealMagic, iv, body, cipher.getAuthTag()]);
}

// The plaintext, or null when the file is not one sealed with this key.
function unseal(key, name, data) {
  if (data.length < 4 + 12 + 16 || !data.subarray(0, 4).equals(kSealMagic)) return null;
  try {
    const decipher = createDecipheriv('aes-256-gcm', key, data.subarray(4, 16));
    decipher.setAAD(Buffer.from(name));
    decipher.setAuthTag(data.subarray(data.length - 16));
    return Buffer.concat([decipher.update(data.subarray(16, data.length - 16)), decipher.final()]);
  } catch {
    return null;
  }
}

// Written whole or not at all: a new file beside it, flushed, then renamed over it; readable by the user alone.
function writeAtomically(path, bytes) {
  const tmp = path + '.tmp';
  const fd = openSync(tmp, 'w', 0o600);
  try {
    writeSync(fd, bytes);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  renameSync(tmp, path);
}

class SealedFile {
  constructor(dir, name, key) { Object.assign(this, { path: join(dir, name), name, key }); }
  exists() { return existsSync(this.path); }
  // {value} when read, {missing:true} when absent, {unreadable:true} when it is not sealed with this key.
  read() {
    let data;
    try {
      data = readFileSync(this.path);
    } catch (e) {
      return e.code === 'ENOENT' ? { missing: true } : { unreadable: true };
    }
    const plain = unseal(this.key, this.name, data);
    if (!plain) return { unreadable: true };
    try {
      return { value: JSON.parse(plain.toString('utf8'), BufferJSON.reviver) };
    } catch {
      return { unreadable: true };
    }
  }
  write(value) {
    writeAtomically(this.path, seal(this.key, this.name, Buffer.from(JSON.stringify(value, BufferJSON.replacer))));
  }
  remove() {
    try {
      unlinkSync(this.path);
    } catch { /* already gone */ }
  }
}

// The library's authentication state kept in the one sealed vault file: {creds, keys: {type: {id: value}}}.
function vaultAuthState(vault, stored) {
  const data = stored ?? { creds: initAuthCreds(), keys: {} };
  const save = () => vault.write(data);
  const keys = {
    get: async (type, ids) => {
      const out = {};
      for (const id of ids) {
        let value = data.keys[type]?.[id];
        if (type === 'app-state-sync-key' && value) value = proto.Message.AppStateSyncKeyData.fromObject(value);
        out[id] = value;
      }
      return out;
    },
    set: async (changes) => {
      for (const [type, entries] of Object.entries(changes)) {
        data.keys[type] ??= {};
        for (const [id, value] of Object.entries(entries)) {
          if (value) data.keys[type][id] = value;
          else delete data.keys[type][id];
        }
      }
      save();
    },
  };
  return { state: { creds: data.creds, keys }, data, save };
}

// ---- the test seam ---------------------------------------------------------------------------------------------

// The library's socket is created in one place, createSocket below. KIV_WA_TEST_SEAM names a module that
// replaces it (its makeSocket) and the clock of the pauses (its clock) for tests without the network; the agent
// never sets it.
const realClock = { sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)) };
let seam = null;
if (process.env.KIV_WA_TEST_SEAM) seam = await import(pathToFileURL(process.env.KIV_WA_TEST_SEAM).href);
const clock = seam?.clock ?? realClock;
const createSocket = (config) => (seam?.makeSocket ?? makeWASocket)(config);

// ---- numbers ---------------------------------------------------------------------------------------------------

// A number in international form, digits only after an optional "+" (8 to 15 digits, not starting with 0), or
// null. Nothing is guessed here: the UI normalises what people type, the host only accepts what is plain.
function plainNumber(value) {
  if (typeof value !== 'string') return null;
  const m = /^\+?([1-9]\d{7,14})$/.exec(value);
  return m ? m[1] : null;
}
const jidOf = (number) => `${number}@s.whatsapp.net`;
// "491701234567:12@s.whatsapp.net" -> "491701234567".
const numberOfJid = (jid) => (typeof jid === 'string' ? jid.split('@')[0].split(':')[0] : null);

// ---- the client ------------------------------------------------------------------------------------------------

class Host {
  constructor(init) {
    this.dataDir = init.dataDir;
    this.key = Buffer.from(init.key, 'base64');
    this.vault = new SealedFile(this.dataDir, kVaultFile, this.key);
    this.journal = new SealedFile(this.dataDir, kJobFile, this.key);
    this.version = init.version;
    this.sock = null;
    this.socketSerial = 0;
    this.state = 'logged_out';
    this.account = null;
    this.vaultState = 'none';
    this.loginMode = null;  // {mode: "qr"} or {mode: "code", phone}
    this.reconnects = 0;
    this.job = null;
    this.lastJob = null;
    this.ending = false;
  }

  setState(state, extra = {}) {
    this.state = state;
    push({ type: 'state', state, account: this.account, ...extra });
  }

  start() {
    this.recoverJob();
    const stored = this.vault.read();
    if (stored.value?.creds?.registered) {
      this.vaultState = 'ok';
      this.connect(stored.value);
    } else if (stored.unreadable) {
      // Another key (a replaced key file) or a damaged file: nothing of it is used, and it is left in place
      // until a new login replaces it.
      this.vaultState = 'unreadable';
      info('saved login cannot be read with this key');
      push({ type: 'error', code: 'vault_unreadable', message: 'The saved login cannot be read. Log in again.' });
      this.setState('logged_out');
    } else {
      this.setState('logged_out');
    }
  }

  connect(stored) {
    const serial = ++this.socketSerial;
    try {
      this.sock?.end?.(undefined);
    } catch { /* replaced anyway */ }
    const auth = vaultAuthState(this.vault, stored);
    this.auth = auth;
    const logger = libraryLogger();
    this.setState('connecting');
    const sock = createSocket({
      auth: { creds: auth.state.creds, keys: makeCacheableSignalKeyStore(auth.state.keys, logger) },
      logger,
      browser: Browsers.ubuntu('Chrome'),
      printQRInTerminal: false,
      markOnlineOnConnect: false,
      syncFullHistory: false,
    });
    this.sock = sock;
    let codeAsked = false;
    sock.ev.on('creds.update', () => {
      if (serial === this.socketSerial) auth.save();
    });
    sock.ev.on('connection.update', (u) => {
      if (serial !== this.socketSerial) return;
      if (u.qr) {
        if (this.loginMode?.mode === 'code') {
          if (!codeAsked) {
            codeAsked = true;
            sock.requestPairingCode(this.loginMode.phone).then(
              (code) => {
                if (serial !== this.socketSerial) return;
                this.setState('pairing');
                push({ type: 'pairing_code', code });
              },
              (e) => push({ type: 'error', code: 'pairing_failed', message: `No pairing code: ${e?.message || e}` }));
          }
        } else {
          this.setState('qr');
          push({ type: 'qr', qr: u.qr });
        }
      }
      if (u.connection === 'open') this.opened(sock);
      if (u.connection === 'close') this.closed(u.lastDisconnect?.error);
    });
  }

  opened(sock) {
    const wasLoggedIn = this.account !== null;
    const id = sock.user?.id ?? this.auth.state.creds.me?.id;
    this.account = { number: numberOfJid(id), name: sock.user?.name ?? this.auth.state.creds.me?.name ?? null };
    this.vaultState = 'ok';
    this.reconnects = 0;
    this.loginMode = null;
    this.setState('open');
    info('connected');
    if (!wasLoggedIn) {
      push({ type: 'login', account: this.account });
      query({ type: 'isp', account: this.account.number });
    }
  }

  closed(error) {
    this.sock = null;
    const status = error?.output?.statusCode;
    if (this.ending) return;
    if (status === DisconnectReason.loggedOut) {
      info('logged out by the phone');
      this.forgetLogin();
      return;
    }
    const registered = this.auth?.state.creds.registered;
    // The library asks for a new connection right after a scan; that one is made at once.
    if (!registered && status !== DisconnectReason.restartRequired) {
      // An expired QR code or a refused pairing: the person starts the login again.
      if (this.loginMode) push({ type: 'error', code: 'login_failed', message: 'The login was not completed. Try again.' });
      this.loginMode = null;
      return this.setState('logged_out');
    }
    // Other drops of a logged-in client are retried with a growing pause.
    const delay = status === DisconnectReason.restartRequired ? 0 : Math.min(1000 * 2 ** this.reconnects++, kMaxReconnectDelayMs);
    info(`connection closed (${status ?? 'no status'}), reconnecting`);
    this.setState('reconnecting', { delayMs: delay });
    const serial = this.socketSerial;
    const again = () => {
      if (serial === this.socketSerial && !this.ending) this.connect(this.auth.data);
    };
    if (delay === 0) again();
    else clock.sleep(delay).then(again);
  }

  forgetLogin() {
    const had = this.account !== null;
    this.socketSerial++;
    this.sock = null;
    this.account = null;
    this.vault.remove();
    this.vaultState = 'none';
    this.loginMode = null;
    if (this.job) {
      this.job.stopRequested = 'logged_out';
      this.job.wake();
    }
    this.setState('logged_out');
    if (had) query({ type: 'isp', account: null });
  }

  // ---- requests ----

  status() {
    return { state: this.state, account: this.account, vault: this.vaultState, job: this.job ? this.job.summary() : this.lastJob, version: this.version };
  }

  login(params) {
    if (this.state === 'open') throw new Error('Already logged in');
    const mode = params?.mode === 'code' ? 'code' : 'qr';
    let phone = null;
    if (mode === 'code') {
      phone = plainNumber(params.phone);
      if (!phone) throw new Error('invalid number');
    }
    this.loginMode = { mode, phone };
    this.reconnects = 0;
    // A fresh login never reuses what an unreadable or earlier vault held.
    this.connect(null);
    return { mode };
  }

  async logout() {
    const sock = this.sock;
    // The close that follows is this logout's own, not a drop to answer.
    this.socketSerial++;
    if (sock && this.state === 'open') {
      try {
        await sock.logout();
      } catch (e) {
        warn(`logout: ${e?.message || e}`);
      }
    } else {
      sock?.end?.(undefined);
    }
    this.forgetLogin();
    return null;
  }

  requireOpen() {
    if (this.state !== 'open' || !this.sock) throw new Error('Not logged in to WhatsApp');
    return this.sock;
  }

  async check(params) {
    const sock = this.requireOpen();
    const numbers = Array.isArray(params?.numbers) ? params.numbers : [];
    if (numbers.length === 0 || numbers.length > kMaxJobItems) throw new Error('invalid numbers');
    const out = [];
    for (const n of numbers) {
      const plain = plainNumber(n);
      if (!plain) {
        out.push({ number: n, valid: false, exists: false });
        continue;
      }
      const [r] = (await sock.onWhatsApp(jidOf(plain))) ?? [];
      out.push({ number: plain, valid: true, exists: Boolean(r?.exists) });
    }
    return out;
  }

  content(params) {
    const text = typeof params?.text === 'string' ? params.text : '';
    if (text.length > kMaxTextChars) throw new Error('message too long');
    const f = params?.file;
    if (f && typeof f === 'object') {
      if (typeof f.base64 !== 'string' || typeof f.name !== 'string') throw new Error('invalid file');
      const data = Buffer.from(f.base64, 'base64');
      const mimetype = typeof f.mime === 'string' && f.mime ? f.mime : 'application/octet-stream';
      if (mimetype.startsWith('image/')) return { image: data, mimetype, caption: text || undefined };
      return { document: data, mimetype, fileName: f.name, caption: text || undefined };
    }
    if (!text.trim()) throw new Error('empty message');
    return { text };
  }

  async sendOne(sock, number, content) {
    const [r] = (await sock.onWhatsApp(jidOf(number))) ?? [];
    if (!r?.exists) return { ok: false, error: 'not on WhatsApp' };
    try {
      const m = await sock.sendMessage(r.jid || jidOf(number), content);
      return { ok: true, messageId: m?.key?.id ?? null };
    } catch (e) {
      return { ok: false, error: String(e?.message || e) };
    }
  }

  async send(params) {
    const sock = this.requireOpen();
    const number = plainNumber(params?.to);
    if (!number) throw new Error('invalid number');
    const content = this.content(params);
    const result = await this.sendOne(sock, number, content);
    push({ type: 'message', ref: params?.ref ?? null, to: number, ...result });
    return result;
  }

  // ---- bulk jobs ----

  jobStart(params) {
    this.requireOpen();
    if (this.job) throw new Error('A send job is already running');
    const items = Array.isArray(params?.items) ? params.items : [];
    if (items.length === 0 || items.length > kMaxJobItems) throw new Error('invalid job');
    const pauseMs = Number(params?.pauseMs);
    if (!Number.isInteger(pauseMs) || pauseMs < kMinPauseMs || pauseMs > kMaxPauseMs) throw new Error('invalid pause');
    // Every item is checked before anything is sent: one bad number refuses the whole job.
    const checked = items.map((it, i) => {
      const to = plainNumber(it?.to);
      if (!to) throw new Error(`invalid number in item ${i + 1}`);
      const text = typeof it?.text === 'string' ? it.text : '';
      if (!text.trim() || text.length > kMaxTextChars) throw new Error(`invalid text in item ${i + 1}`);
      return { to, text, ref: it?.ref ?? i };
    });
    const jobId = typeof params?.jobId === 'string' && params.jobId ? params.jobId.slice(0, 64) : `job-${Date.now()}`;
    this.job = new Job(this, jobId, checked, pauseMs);
    this.lastJob = null;
    this.job.run();
    return { jobId, total: checked.length };
  }

  jobStop(params) {
    if (!this.job || (params?.jobId && params.jobId !== this.job.id)) throw new Error('No such send job');
    this.job.stopRequested = 'user';
    this.job.wake();
    return null;
  }

  jobDismiss() {
    if (this.job) throw new Error('A send job is running');
    this.lastJob = null;
    this.journal.remove();
    return null;
  }

  // A job whose journal survived the host's end was interrupted: it is reported as stopped, with what was sent,
  // what failed, what may or may not have gone out and what was not sent. Nothing of it is sent again.
  recoverJob() {
    const j = this.journal.read();
    if (j.unreadable) return this.journal.remove();
    if (!j.value) return;
    const rec = j.value;
    if (rec.state === 'running') {
      rec.state = 'stopped';
      rec.reason = 'host_ended';
      for (const r of rec.results) {
        if (r.status === 'sending') r.status = 'unknown';
        delete r.text;
      }
      this.journal.write(rec);
      info('an interrupted send job was found and stopped');
    }
    this.lastJob = summarize(rec);
    push({ type: 'job', ...this.lastJob });
  }

  async handle(msg) {
    switch (msg.method) {
      case 'status': return this.status();
      case 'login': return this.login(msg.params);
      case 'logout': return this.logout();
      case 'check': return this.check(msg.params);
      case 'send': return this.send(msg.params);
      case 'job.start': return this.jobStart(msg.params);
      case 'job.stop': return this.jobStop(msg.params);
      case 'job.dismiss': return this.jobDismiss();
      default: throw new Error('unknown method');
    }
  }

  end() {
    this.ending = true;
    if (this.job) this.job.stopRequested = 'shutdown';
    this.socketSerial++;
    try {
      this.sock?.end?.(undefined);
    } catch { /* closing anyway */ }
  }
}

function summarize(rec) {
  const by = (s) => rec.results.filter((r) => r.status === s).map((r) => r.index);
  return {
    jobId: rec.jobId,
    state: rec.state,
    reason: rec.reason ?? null,
    total: rec.results.length,
    done: rec.results.filter((r) => r.status !== 'pending').length,
    sent: by('sent'),
    failed: by('failed'),
    unknown: by('unknown'),
    notSent: by('pending'),
    results: rec.results.map(({ index, ref, to, status, error, messageId }) => ({ index, ref, to, status, error, messageId })),
  };
}

class Job {
  constructor(host, id, items, pauseMs) {
    Object.assign(this, { host, id, pauseMs, stopRequested: null, wakeUp: null });
    this.rec = {
      jobId: id,
      state: 'running',
      pauseMs,
      results: items.map((it, index) => ({ index, ref: it.ref, to: it.to, text: it.text, status: 'pending' })),
    };
  }
  summary() { return summarize(this.rec); }
  // The journal is written before each send and after each result, so an end of the host between the two
  // leaves that message marked as "sending", later reported as unknown, never resent.
  save() { this.host.journal.write(this.rec); }
  wake() { this.wakeUp?.(); }
  progress(extra = {}) { push({ type: 'job', ...this.summary(), ...extra }); }

  async run() {
    this.save();
    this.progress();
    for (const r of this.rec.results) {
      if (this.stopRequested) break;
      if (r.index > 0) {
        this.progress({ waitingMs: this.pauseMs });
        await Promise.race([clock.sleep(this.pauseMs), new Promise((resolve) => { this.wakeUp = resolve; })]);
        this.wakeUp = null;
        if (this.stopRequested) break;
      }
      const sock = this.host.sock;
      if (this.host.state !== 'open' || !sock) {
        this.stopRequested = 'not_connected';
        break;
      }
      r.status = 'sending';
      this.save();
      const result = await this.host.sendOne(sock, r.to, { text: r.text });
      r.status = result.ok ? 'sent' : 'failed';
      if (result.ok) r.messageId = result.messageId;
      else r.error = result.error;
      this.save();
      push({ type: 'message', jobId: this.id, ref: r.ref, index: r.index, to: r.to, ...result });
      this.progress();
    }
    this.rec.state = this.stopRequested ? 'stopped' : 'done';
    if (this.stopRequested) this.rec.reason = this.stopRequested;
    // A job that ended here was reported as it went; only one cut short by the host's own end leaves its journal
    // behind, for the next start to report.
    this.host.journal.remove();
    this.host.lastJob = this.summary();
    this.host.job = null;
    info(`send job ${this.rec.state}`);
    push({ type: 'job', ...this.host.lastJob });
  }
}

// ---- input -----------------------------------------------------------------------------------------------------

let host = null;
let ended = false;

function finish(why) {
  if (ended) return;
  ended = true;
  info(`host ending: ${why}`);
  host?.end();
  // Pending output is written before the process ends.
  process.stdout.write('', () => process.exit(0));
}

async function onLine(line) {
  if (ended) return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    msg = null;
  }
  if (host === null) {
    if (!msg || msg.type !== 'init' || typeof msg.dataDir !== 'string' || typeof msg.key !== 'string' ||
        Buffer.from(msg.key, 'base64').length !== 32) {
      warn('the first line is not a valid init line');
      return finish('no init line');
    }
    host = new Host(msg);
    info(`host ready (version ${String(msg.version).slice(0, 32)})`);
    host.start();
    return;
  }
  if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.method !== 'string') {
    push({ type: 'error', code: 'bad_request', message: 'A request must be a JSON object with a method' });
    return;
  }
  if (msg.method === 'shutdown') return finish('shutdown');
  const id = msg.id ?? null;
  try {
    const result = await host.handle(msg);
    push({ type: 'reply', id, method: msg.method, ok: true, result: result ?? null });
  } catch (e) {
    push({ type: 'reply', id, method: msg.method, ok: false, error: String(e?.message || e) });
  }
}

// Lines split at "\n" only; a "\r" stays in the line (JSON reads it as white space). Each request is started in
// the order of its line (everything up to a request's first wait runs at once) and replies carry its id.
let pending = [];
process.stdin.on('data', (chunk) => {
  let start = 0;
  for (let i = chunk.indexOf(10); i !== -1; i = chunk.indexOf(10, start)) {
    pending.push(chunk.subarray(start, i));
    const line = Buffer.concat(pending).toString('utf8');
    pending = [];
    start = i + 1;
    onLine(line);
  }
  if (start < chunk.length) pending.push(chunk.subarray(start));
});
process.stdin.on('end', () => finish('end of input'));
process.stdout.on('error', () => process.exit(0));
process.on('uncaughtException', (e) => warn(`unexpected error: ${e?.message || e}`));
process.on('unhandledRejection', (e) => warn(`unexpected error: ${e?.message || e}`));
