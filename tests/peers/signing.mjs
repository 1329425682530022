// The backend's side of the request signature, with the test key.
import { createHash, createHmac, timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const TEST_KEY = Buffer.from(readFileSync(join(here, 'signing-test-key.hex'), 'utf8').trim(), 'hex');

export const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');

export function canonicalText(method, path, ts, nonce, bodyHash) {
  return [method.toUpperCase(), path, ts, nonce, bodyHash].join('\n');
}

export function signatureOf(method, path, ts, nonce, bodyHash) {
  return createHmac('sha256', TEST_KEY).update(canonicalText(method, path, ts, nonce, bodyHash), 'utf8').digest('hex');
}

// Checks the four x-kiv- values for a request; returns null when valid, else the reason.
export function verify({ app, ts, nonce, sig }, method, path, bodyHash) {
  if (app !== 'zuvu') return 'bad app';
  if (typeof ts !== 'string' || !/^(0|[1-9][0-9]*)$/.test(ts)) return 'bad ts';
  if (Math.abs(Date.now() - Number(ts)) > 5 * 60 * 1000) return 'stale ts';
  if (typeof nonce !== 'string' || !/^[0-9a-f]{32}$/.test(nonce)) return 'bad nonce';
  if (typeof sig !== 'string' || !/^[0-9a-f]{64}$/.test(sig)) return 'bad sig format';
  const want = Buffer.from(signatureOf(method, path, ts, nonce, bodyHash), 'hex');
  if (!timingSafeEqual(want, Buffer.from(sig, 'hex'))) return 'bad sig';
  return null;
}
