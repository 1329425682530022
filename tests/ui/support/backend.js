// The fake backend of tests/peers for the UI's tests: started on free loopback ports, with what the native side's
// signing commands would give (made with the test key) and a device socket playing the agent's side.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { signatureOf, sha256Hex } from '../../peers/signing.mjs';
import { until } from './harness.js';

const requireUi = createRequire(fileURLToPath(new URL('../../../ui/package.json', import.meta.url)));
export const { io } = requireUi('socket.io-client');

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** A RequestSignature as sign_request / sign_socket_auth reply it. */
export function signature(method, path, bodyHash) {
  const ts = String(Date.now());
  const nonce = randomBytes(16).toString('hex');
  return { app: 'zuvu', ts, nonce, sig: signatureOf(method, path, ts, nonce, bodyHash) };
}
export const signSocket = async (event, token) => signature('SOCKET', event, sha256Hex(token));
export function signRequestReply({ method, url, body }) {
  const u = new URL(url);
  return signature(method, u.pathname + u.search, sha256Hex(body ?? ''));
}

/** signedFetch of ui/src/native/signing.js, signing here instead of in the native side. */
export async function signedFetch(method, url, { body, headers = {} } = {}) {
  const text = body === undefined ? undefined : JSON.stringify(body);
  const s = signature(method, new URL(url).pathname, sha256Hex(text ?? ''));
  return fetch(url, {
    method, body: text,
    headers: { ...headers, 'content-type': 'application/json', 'x-kiv-app': s.app, 'x-kiv-ts': s.ts, 'x-kiv-nonce': s.nonce, 'x-kiv-sig': s.sig },
  });
}

export async function startFakeBackend() {
  const [port, controlPort] = [await freePort(), await freePort()];
  const script = fileURLToPath(new URL('../../peers/fake-backend.mjs', import.meta.url));
  const child = spawn(process.execPath, [script, '--port', String(port), '--control-port', String(controlPort)], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => String(d).includes('READY') && resolve());
    child.on('exit', (c) => reject(new Error(`the fake backend ended with ${c}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const control = async (path, body) => (await fetch(`http://127.0.0.1:${controlPort}${path}`, { method: 'POST', body: JSON.stringify(body ?? {}) })).json();

  // A registered device with its Socket.IO link, recording what reaches it.
  async function device() {
    const reg = await signedFetch('POST', `${base}/api/devices/register`, { body: { hostname: 'pc' } });
    const { deviceToken, kivId } = await reg.json();
    const socket = io(base, { transports: ['websocket'] });
    const got = [];
    socket.onAny((name, data) => got.push([name, data]));
    await new Promise((r) => socket.on('connect', r));
    socket.emit('device:auth', { deviceToken });
    await until(async () => (await control('/state')).auths.some((a) => a.payload.deviceToken === deviceToken), 'device auth');
    const requests = () => got.filter(([n]) => n === 'session:connection_request').map(([, d]) => d);
    return { socket, got, kivId, requests };
  }
  return { base, control, device, stop: () => child.kill('SIGTERM') };
}
