// The data-channel envelope on the technician's side, with Web Crypto: keys from HKDF-SHA256 over the session id
// (salt) and token, AES-256-CTR whose counter is the low 64 bits of the block, an HMAC-SHA256 tag over label, a
// zero byte, the message counter, the IV and the ciphertext. The host seals with "host-to-viewer" and opens
// "viewer-to-host"; this side does the opposite.
//
// Web Crypto is asynchronous, so two messages of one label sealed "at once" could finish in either order and
// reach the host with their counters swapped, where the later-numbered one would make the other a replay. Every
// label therefore has one queue: a message takes its counter, is sealed and is handed to the sender before the
// next message of that label starts. Opening is queued per label too, so what is handed up keeps wire order.

import { base64DecodeStrict, base64Encode } from '../common/base64.js';

export const ENVELOPE_PREFIX = 'R1.';
export const ENVELOPE_MIN_BYTES = 56;
export const HOST_TO_VIEWER = 'host-to-viewer';
export const VIEWER_TO_HOST = 'viewer-to-host';
const INFO_PREFIX = 'kiv-dc-v1 ';
const MAX_COUNTER = (1n << 64n) - 1n;

const enc = new TextEncoder();
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

function subtle() {
  const s = globalThis.crypto && globalThis.crypto.subtle;
  if (!s) throw new Error('Web Crypto is not available in this page');
  return s;
}

/** The channel keys of one direction: HKDF-SHA256, 64 bytes, the AES key then the HMAC key. */
export async function deriveChannelKeyBytes(sessionId, token, direction) {
  const s = subtle();
  const ikm = await s.importKey('raw', enc.encode(token), 'HKDF', false, ['deriveBits']);
  const bits = await s.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: enc.encode(sessionId), info: enc.encode(INFO_PREFIX + direction) },
    ikm, 512);
  return new Uint8Array(bits);
}

async function importPair(bytes, usages) {
  const s = subtle();
  const aes = await s.importKey('raw', bytes.slice(0, 32), 'AES-CTR', false, usages);
  const mac = await s.importKey('raw', bytes.slice(32), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign', 'verify']);
  return { aes, mac };
}

function counterBytes(counter) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, counter);
  return b;
}

function macInput(label, counter, iv, ct) {
  const l = enc.encode(label);
  const all = new Uint8Array(l.length + 1 + 8 + 16 + ct.length);
  all.set(l, 0);
  all.set(counterBytes(counter), l.length + 1);
  all.set(iv, l.length + 9);
  all.set(ct, l.length + 25);
  return all;
}

/** Seals one text with a given key pair, counter and IV (16 bytes). */
export async function sealWith(pair, label, counter, iv, text) {
  const s = subtle();
  const ct = new Uint8Array(await s.encrypt({ name: 'AES-CTR', counter: iv, length: 64 }, pair.aes, enc.encode(text)));
  const tag = new Uint8Array(await s.sign('HMAC', pair.mac, macInput(label, counter, iv, ct)));
  const raw = new Uint8Array(24 + ct.length + 32);
  raw.set(counterBytes(counter), 0);
  raw.set(iv, 8);
  raw.set(ct, 24);
  raw.set(tag, 24 + ct.length);
  return ENVELOPE_PREFIX + base64Encode(raw);
}

/**
 * Checks and opens one envelope with a key pair, without counter bookkeeping: { counter, text } or
 * { error } with "unencrypted", "malformed" or "bad tag".
 */
export async function openWith(pair, label, envelope) {
  if (typeof envelope !== 'string' || !envelope.startsWith(ENVELOPE_PREFIX)) return { error: 'unencrypted' };
  const raw = base64DecodeStrict(envelope.slice(ENVELOPE_PREFIX.length));
  if (!raw || raw.length < ENVELOPE_MIN_BYTES) return { error: 'malformed' };
  const counter = new DataView(raw.buffer, raw.byteOffset, 8).getBigUint64(0);
  const iv = raw.slice(8, 24);
  const ct = raw.slice(24, raw.length - 32);
  const tag = raw.slice(raw.length - 32);
  const s = subtle();
  // verify compares in constant time.
  if (!(await s.verify('HMAC', pair.mac, tag, macInput(label, counter, iv, ct)))) return { error: 'bad tag' };
  const plain = new Uint8Array(await s.decrypt({ name: 'AES-CTR', counter: iv, length: 64 }, pair.aes, ct));
  try {
    return { counter, text: strictUtf8.decode(plain) };
  } catch {
    return { error: 'malformed', counter };
  }
}

function randomIv() {
  const iv = new Uint8Array(16);
  globalThis.crypto.getRandomValues(iv);
  return iv;
}

/**
 * The envelope of one host session on the viewer's side: both key pairs and the per-label counters. Counters
 * live only in this object, which lives as long as the host session it was made for; nothing restores them.
 */
export class ViewerEnvelope {
  #send;
  #receive;
  #sendCounters = new Map();
  #receiveCounters = new Map();
  #sendQueues = new Map();
  #openQueues = new Map();
  #ivSource;

  constructor(send, receive, ivSource = randomIv) {
    this.#send = send;
    this.#receive = receive;
    this.#ivSource = ivSource;
  }

  static async create(sessionId, token, { ivSource } = {}) {
    const [out, inb] = await Promise.all([
      deriveChannelKeyBytes(sessionId, token, VIEWER_TO_HOST),
      deriveChannelKeyBytes(sessionId, token, HOST_TO_VIEWER),
    ]);
    const [send, receive] = await Promise.all([importPair(out, ['encrypt']), importPair(inb, ['decrypt'])]);
    return new ViewerEnvelope(send, receive, ivSource);
  }

  /** The last counter sent on a label (0n before the first). */
  sendCounter(label) {
    return this.#sendCounters.get(label) ?? 0n;
  }

  /** The last counter accepted on a label (0n before the first). */
  receiveCounter(label) {
    return this.#receiveCounters.get(label) ?? 0n;
  }

  #enqueue(queues, label, job) {
    const prev = queues.get(label) ?? Promise.resolve();
    const run = prev.then(job, job);
    // The queue goes on after a failed job; the failure belongs to its caller.
    queues.set(label, run.catch(() => {}));
    return run;
  }

  async #sealNext(label, text) {
    const next = this.sendCounter(label) + 1n;
    if (next > MAX_COUNTER) throw new Error(`the ${label} counter is used up`);
    this.#sendCounters.set(label, next);
    return sealWith(this.#send, label, next, this.#ivSource(), text);
  }

  /**
   * Seals `text` on `label` and awaits `send(envelope)` before the label's next message is sealed; resolves with
   * what `send` resolves. The counter is spent even when the send fails: the host only needs rising counters.
   */
  sealAndSend(label, text, send) {
    return this.#enqueue(this.#sendQueues, label, async () => send(await this.#sealNext(label, text)));
  }

  /** Seals several texts of one label in order and hands the list to `sendMany` as one step of the queue. */
  sealAndSendMany(label, texts, sendMany) {
    return this.#enqueue(this.#sendQueues, label, async () => {
      const out = [];
      for (const t of texts) out.push(await this.#sealNext(label, t));
      return sendMany(out);
    });
  }

  /**
   * Opens a message received on `label`: resolves with its text, or null (with the reason given to `onDrop`)
   * when it does not open or its counter is not above the last accepted; a drop leaves the counter as it was.
   */
  open(label, envelope, onDrop = () => {}) {
    return this.#enqueue(this.#openQueues, label, async () => {
      const r = await openWith(this.#receive, label, envelope);
      if (r.counter === undefined) {
        onDrop(r.error);
        return null;
      }
      if (r.counter <= this.receiveCounter(label)) {
        onDrop('replay');
        return null;
      }
      // As on the host: an authentic message spends its counter even when its text is not UTF-8.
      this.#receiveCounters.set(label, r.counter);
      if (r.error) {
        onDrop(r.error);
        return null;
      }
      return r.text;
    });
  }
}
