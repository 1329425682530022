// The technician's own clipboard text, read and written by the shell (WebKit refuses the page's own reads and
// allows its writes only near a user's action). A read is
// { text, bytes }: `text` is null when there is no text, it is empty or it is longer than
// CLIPBOARD_TEXT_MAX_BYTES; `bytes` is its UTF-8 size (invalid sequences of the owner's bytes became U+FFFD).
// Only the window that asks is given the text.
import { Channel, invoke } from '../shell/index.js';

export const CLIPBOARD_TEXT_MAX_BYTES = 65536;

export const readClipboardText = () => invoke('plugin:clipboard|read_text');

/** Makes `text` (1 to CLIPBOARD_TEXT_MAX_BYTES UTF-8 bytes) the technician's clipboard text. */
export const writeClipboardText = (text) => invoke('plugin:clipboard|write_text', { text });

/**
 * Calls `onRead(read)` with the clipboard's text as it is now and again after each change of the clipboard
 * (another program copied); resolves with a function that stops the watch.
 */
export async function watchClipboardText(onRead) {
  const channel = new Channel((m) => onRead(m));
  let watchId;
  try {
    watchId = await invoke('plugin:clipboard|watch_text', { handler: channel });
  } catch (e) {
    channel.close();
    throw e;
  }
  return () => {
    channel.close();
    return invoke('plugin:clipboard|unwatch_text', { watchId }).catch(() => {});
  };
}
