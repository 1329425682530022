// Web Crypto as the reference for the envelope: node webcrypto_oracle.mjs '<json list of jobs>' prints one JSON
// list of results. The viewer side of a session works exactly so in the browser.
const { subtle } = globalThis.crypto;
const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));

async function derive(sessionId, token, direction) {
  const ikm = await subtle.importKey('raw', enc.encode(token), 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: enc.encode(sessionId), info: enc.encode('kiv-dc-v1 ' + direction) },
    ikm, 512);
  return new Uint8Array(bits);
}

async function ctr(key, iv, data) {
  const k = await subtle.importKey('raw', key, 'AES-CTR', false, ['encrypt']);
  return new Uint8Array(await subtle.encrypt({ name: 'AES-CTR', counter: iv, length: 64 }, k, data));
}

async function mac(key, label, counter, iv, ct) {
  const k = await subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const head = new Uint8Array(9);
  new DataView(head.buffer).setBigUint64(1, BigInt(counter));
  const l = enc.encode(label);
  const all = new Uint8Array(l.length + 9 + 16 + ct.length);
  all.set(l, 0); all.set(head, l.length); all.set(iv, l.length + 9); all.set(ct, l.length + 25);
  return new Uint8Array(await subtle.sign('HMAC', k, all));
}

async function run(job) {
  switch (job.op) {
    case 'hkdf': return hex(await derive(job.sessionId, job.token, job.direction));
    case 'ctr': return hex(await ctr(unhex(job.key), unhex(job.iv), unhex(job.data)));
    case 'seal': {
      const keys = await derive(job.sessionId, job.token, job.direction);
      const iv = unhex(job.iv);
      const ct = await ctr(keys.slice(0, 32), iv, enc.encode(job.text));
      const tag = await mac(keys.slice(32), job.label, job.counter, iv, ct);
      const raw = new Uint8Array(24 + ct.length + 32);
      new DataView(raw.buffer).setBigUint64(0, BigInt(job.counter));
      raw.set(iv, 8); raw.set(ct, 24); raw.set(tag, 24 + ct.length);
      return 'R1.' + Buffer.from(raw).toString('base64');
    }
    case 'open': {
      const keys = await derive(job.sessionId, job.token, job.direction);
      const raw = new Uint8Array(Buffer.from(job.envelope.slice(3), 'base64'));
      const counter = new DataView(raw.buffer).getBigUint64(0);
      const iv = raw.slice(8, 24), ct = raw.slice(24, raw.length - 32), tag = raw.slice(raw.length - 32);
      const want = await mac(keys.slice(32), job.label, counter, iv, ct);
      if (hex(want) !== hex(tag)) return { error: 'bad tag' };
      const k = await subtle.importKey('raw', keys.slice(0, 32), 'AES-CTR', false, ['decrypt']);
      const pt = await subtle.decrypt({ name: 'AES-CTR', counter: iv, length: 64 }, k, ct);
      return { counter: Number(counter), text: new TextDecoder().decode(pt) };
    }
  }
  throw new Error('unknown op ' + job.op);
}

const jobs = JSON.parse(process.argv[2]);
const out = [];
for (const j of jobs) out.push(await run(j));
process.stdout.write(JSON.stringify(out));
