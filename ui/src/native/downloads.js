// Saving documents into the user's Downloads folder through the native side, which picks a free name.
import { saveToDownloadsRaw } from './commands.js';

/** Standard Base64 with padding of bytes or of a text's UTF-8 form. */
export function toBase64(data) {
  const bytes = typeof data === 'string' ? new TextEncoder().encode(data)
    : data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  let bin = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  return btoa(bin);
}

/** Saves a text or bytes under `name`; resolves with the path the native side chose. */
export function saveToDownloads(name, data) {
  return saveToDownloadsRaw(name, toBase64(data));
}
