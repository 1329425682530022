// Saving documents into the user's Downloads folder through the native side, which picks a free name.
import { base64Encode } from '../common/base64.js';
import { saveToDownloadsRaw } from './commands.js';

/** Saves a text or bytes under `name`; resolves with the path the native side chose. */
export function saveToDownloads(name, data) {
  return saveToDownloadsRaw(name, base64Encode(data));
}
