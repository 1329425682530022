// The messaging host's vocabulary as the UI uses it: the requests sent as one JSON line each through `wa_send`,
// and the pushes that arrive as "wa-msg" events. wa-host/README.md is the other half; change both together.
import { invoke, listen } from '../../shell/index.js';

export const METHODS = Object.freeze({
  status: 'status',
  login: 'login',
  logout: 'logout',
  check: 'check',
  send: 'send',
  jobStart: 'job.start',
  jobStop: 'job.stop',
  jobDismiss: 'job.dismiss',
});

export const PUSH = Object.freeze({
  state: 'state',
  qr: 'qr',
  pairingCode: 'pairing_code',
  login: 'login',
  message: 'message',
  job: 'job',
  error: 'error',
  reply: 'reply',
});

// Connection states of the `state` push.
export const STATE = Object.freeze({
  loggedOut: 'logged_out',
  connecting: 'connecting',
  qr: 'qr',
  pairing: 'pairing',
  open: 'open',
  reconnecting: 'reconnecting',
});

// Job states and the reasons of a stopped job.
export const JOB = Object.freeze({ running: 'running', done: 'done', stopped: 'stopped' });
export const STOP_REASON = Object.freeze({
  user: 'user',
  loggedOut: 'logged_out',
  notConnected: 'not_connected',
  hostEnded: 'host_ended',
});

// The limits the host enforces, so the screen can say so before sending.
export const LIMITS = Object.freeze({ minPauseMs: 1000, maxPauseMs: 3_600_000, maxItems: 5000, maxTextChars: 4096 });

// The start errors of a program installed without the host or its runtime: nothing changes them until the
// program is installed again, so the screen shows them as a state of its own and does not retry.
export const MISSING_TEXTS = Object.freeze([
  'The WhatsApp component is missing from this installation.',
  'The WhatsApp runtime is missing from this installation.',
]);

// The bridge's exit notice: the host ended; the native side starts it again.
export const EXIT_NOTICE = Object.freeze({ event: 'exit' });

/**
 * Reads one "wa-msg" payload (a JSON text): {kind: "exit"} for the exit notice, {kind: "push", msg} for a
 * push of the host, or null for anything else.
 */
export function readHostMessage(payload) {
  if (typeof payload !== 'string') return null;
  let v;
  try {
    v = JSON.parse(payload);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  if (v.event === EXIT_NOTICE.event && Object.keys(v).length === 1) return { kind: 'exit' };
  if (typeof v.type !== 'string') return null;
  return { kind: 'push', msg: v };
}

/** One request line: compact JSON, never holding a line feed (JSON.stringify escapes those in strings). */
export function requestLine(id, method, params) {
  return JSON.stringify(params === undefined ? { id, method } : { id, method, params });
}

/**
 * A connection to the host: requests resolve with the host's reply (reject with its error text); pushes and
 * the exit notice go to `onMessage`. Replies of a host that ended never come, so pending requests fail then.
 */
export class HostClient {
  constructor(onMessage) {
    this.onMessage = onMessage;
    this.nextId = 1;
    // Every window hears every reply: its ids are its own.
    this.prefix = `ui-${Math.random().toString(36).slice(2, 10)}-`;
    this.pending = new Map();
    this.stop = null;
  }

  async open() {
    this.stop = await listen('wa-msg', (e) => this.#deliver(e.payload));
    return invoke('wa_start');
  }

  close() {
    if (this.stop) this.stop();
    this.stop = null;
    this.#failPending('closed');
  }

  request(method, params) {
    const id = `${this.prefix}${this.nextId++}`;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      invoke('wa_send', { line: requestLine(id, method, params) }).catch((e) => {
        this.pending.delete(id);
        reject(e);
      });
    });
  }

  #failPending(why) {
    for (const { reject } of this.pending.values()) reject(why);
    this.pending.clear();
  }

  #deliver(payload) {
    const m = readHostMessage(payload);
    if (!m) return;
    if (m.kind === 'exit') {
      this.#failPending('The WhatsApp component stopped; it is being restarted.');
    } else if (m.msg.type === PUSH.reply && this.pending.has(m.msg.id)) {
      const { resolve, reject } = this.pending.get(m.msg.id);
      this.pending.delete(m.msg.id);
      if (m.msg.ok) resolve(m.msg.result);
      else reject(m.msg.error);
      return;
    }
    this.onMessage(m);
  }
}

/** Saves an export through the bridge (names ending in .xlsx or .csv only); resolves with the saved path. */
export const saveWaFile = (name, base64) => invoke('wa_save_file', { name, base64 });
