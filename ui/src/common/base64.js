// Standard Base64 with "=" padding: the one form the data channels, the native commands and the exports use.
// Encoding goes through the engine's own btoa; decoding is strict, so a text the native side would refuse is
// refused here too, and no two texts decode alike.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const VALUES = new Int8Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) VALUES[ALPHABET.charCodeAt(i)] = i;

function bytesOf(data) {
  if (typeof data === 'string') return new TextEncoder().encode(data);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
}

/** Base64 of bytes (an ArrayBuffer or any view of one) or of a text's UTF-8 form. */
export function base64Encode(data) {
  const bytes = bytesOf(data);
  let bin = '';
  // In slices: one call with every byte as an argument overflows the stack for large files.
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  return btoa(bin);
}

/**
 * The bytes of canonical Base64 only: whole groups of four, no other characters, at most two "=" at the end
 * and zero bits after the last symbol; null otherwise.
 */
export function base64DecodeStrict(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const body = text.length - pad;
  const out = new Uint8Array((text.length / 4) * 3 - pad);
  let o = 0;
  let acc = 0;
  let bits = 0;
  for (let i = 0; i < body; i++) {
    const c = text.charCodeAt(i);
    const v = c < 128 ? VALUES[c] : -1;
    if (v < 0) return null;
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
  }
  // The bits left over after the last whole byte must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1 << bits) - 1)) !== 0) return null;
  return o === out.length ? out : null;
}

/** The bytes of a document the native side replied as Base64; anything but canonical Base64 throws. */
export function base64Decode(text) {
  const bytes = base64DecodeStrict(text);
  if (bytes === null) throw new Error('the reply is not valid Base64');
  return bytes;
}
