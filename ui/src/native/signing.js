// Requests and socket logins of the UI itself are signed by the native side, which alone holds the key.
import { invoke } from '../shell/index.js';

export const SIGNATURE_HEADERS = Object.freeze({
  app: 'x-kiv-app',
  ts: 'x-kiv-ts',
  nonce: 'x-kiv-nonce',
  sig: 'x-kiv-sig',
});

/** The four request headers of a signature reply. */
export function signatureHeaders(signature) {
  const h = {};
  for (const [key, header] of Object.entries(SIGNATURE_HEADERS)) h[header] = String(signature[key]);
  return h;
}

/** Asks the native side to sign one request: the method, the full URL and the exact body (absent: none). */
export function signRequest(method, url, body) {
  const args = { method: String(method), url: String(url) };
  if (body !== undefined && body !== null) args.body = body;
  return invoke('sign_request', args);
}

/** The signature for the UI's own Socket.IO login: the authenticating event's name and its token. */
export function signSocketAuth(event, token) {
  return invoke('sign_socket_auth', { event: String(event), token: String(token) });
}

/**
 * Sends a signed request: the method, URL and body that were signed are exactly those sent. A body that is not
 * a text is sent as its JSON text.
 */
export async function signedFetch(method, url, { body, headers = {}, fetchImpl = fetch } = {}) {
  const upper = String(method).toUpperCase();
  let text;
  const extra = new Headers(headers);
  if (body !== undefined && body !== null) {
    text = typeof body === 'string' ? body : JSON.stringify(body);
    if (!extra.has('Content-Type')) extra.set('Content-Type', 'application/json');
  }
  const signature = await signRequest(upper, url, text);
  for (const [k, v] of Object.entries(signatureHeaders(signature))) extra.set(k, v);
  return fetchImpl(url, { method: upper, headers: extra, body: text });
}
