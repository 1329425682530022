// Known-answer vectors of the request signature under the test key:
// node tests/peers/gen-signature-vectors.mjs > tests/app_sign/signature_vectors.json
import { sha256Hex, signatureOf, canonicalText } from './signing.mjs';

const vectors = [
  ['POST', '/api/devices/register', '1700000000000', '00112233445566778899aabbccddeeff', sha256Hex('{"a":1}')],
  ['get', '/api/client/support', '0', 'ffffffffffffffffffffffffffffffff', sha256Hex('')],
  ['SOCKET', 'device:auth', '1766345678901', '0123456789abcdef0123456789abcdef', sha256Hex('token-ü')],
  ['post', '/prefix/api/client/support?a=1&b=%20', '1766345678902', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', sha256Hex('{"body":"héllo"}')],
].map(([method, path, ts, nonce, bodyHash]) => ({
  method, path, ts, nonce, bodyHash,
  canonical: canonicalText(method, path, ts, nonce, bodyHash),
  sig: signatureOf(method, path, ts, nonce, bodyHash),
}));
process.stdout.write(JSON.stringify(vectors, null, 1) + '\n');
