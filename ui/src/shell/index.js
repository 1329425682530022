// The page's side of the application shell: commands, event channels, application events, windows, the
// application's version and restart. Calls travel as fetch POSTs to kiv://localhost/__ipc/<name>; events
// come back through callbacks that the shell's page script delivers.

const IPC_BASE = 'kiv://localhost/__ipc/';
const CHANNEL_PREFIX = '__KIV_CHANNEL__:';
// A frame reply whose bytes the shell's web-process extension hands over; the body names them.
const FRAME_SLOT_TYPE = 'application/x-kiv-frame-slot';

const replyCounts = { ring: 0, scheme: 0 };

/**
 * How many raw-byte replies came through the frame ring, how many over the scheme and how many inside a
 * message of the web-process extension (too large for the ring), in this page.
 */
export function bridgeStats() {
  const i = internals();
  const c = i.frameCounts ? i.frameCounts() : { ring: 0, inline: 0 };
  return { ring: replyCounts.ring + c.ring, scheme: replyCounts.scheme, inline: c.inline };
}

/**
 * Gives back the ArrayBuffer of a frame reply (`viewer_next_frame`, `call_next_video_frame`) that the page no
 * longer uses: a later frame of the same size is written into it instead of a new buffer, which saves the web
 * process a fresh allocation per frame. Its bytes change then: keep no view of it.
 */
export function recycleFrame(buffer) {
  const i = internals();
  if (i.recycle) i.recycle(buffer);
}

function internals() {
  const i = window.__KIV_INTERNALS__;
  if (!i) throw new Error('not running inside the application shell');
  return i;
}

function isBytes(v) {
  return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
}

/** A channel through which a native command sends its events to the page, in order. */
export class Channel {
  #id;
  #onmessage = () => {};
  constructor(onmessage) {
    if (onmessage) this.#onmessage = onmessage;
    this.#id = internals().register((msg) => this.#onmessage(msg));
  }
  get id() {
    return this.#id;
  }
  set onmessage(fn) {
    this.#onmessage = fn;
  }
  get onmessage() {
    return this.#onmessage;
  }
  /** Stops delivery to this page. */
  close() {
    internals().unregister(this.#id);
  }
  toJSON() {
    return CHANNEL_PREFIX + this.#id;
  }
}

/**
 * Calls a command. `args` is an object of named arguments, or bytes (ArrayBuffer or a typed array) sent as
 * the raw body with `options.headers`. Resolves with the JSON reply, or an ArrayBuffer for a raw-byte reply;
 * rejects with the error text.
 */
export async function invoke(cmd, args = {}, options = {}) {
  // Frame commands go through the web-process extension once it has mapped this page's frame ring (a page
  // script without the frame path calls everything over the scheme).
  const i = typeof window !== 'undefined' ? window.__KIV_INTERNALS__ : undefined;
  if (!isBytes(args) && !options.headers && i && i.frameCall) {
    const call = i.frameCall(cmd, args ?? {});
    if (call) return call;
  }
  const headers = new Headers(options.headers || {});
  let body;
  if (isBytes(args)) {
    headers.set('Content-Type', 'application/octet-stream');
    body = args;
  } else {
    headers.set('Content-Type', 'application/json');
    body = JSON.stringify(args ?? {});
  }
  let res;
  try {
    res = await fetch(IPC_BASE + encodeURIComponent(cmd), { method: 'POST', body, headers, cache: 'no-store' });
  } catch (e) {
    throw String(e && e.message ? e.message : e);
  }
  const type = res.headers.get('Content-Type') || '';
  if (!res.ok) {
    const text = await res.text();
    try {
      throw JSON.parse(text);
    } catch (e) {
      if (typeof e === 'string') throw e;
      throw text;
    }
  }
  if (type.startsWith(FRAME_SLOT_TYPE)) {
    const token = Number(await res.text());
    replyCounts.ring++;
    return internals().takeFrame(token);
  }
  if (type.startsWith('application/octet-stream')) {
    replyCounts.scheme++;
    return res.arrayBuffer();
  }
  const text = await res.text();
  return text.length ? JSON.parse(text) : null;
}

/** Listens to an application event; resolves with a function that stops listening. */
export async function listen(event, handler) {
  const channel = new Channel((msg) => handler({ event: msg.event, id: msg.id, payload: msg.payload }));
  const eventId = await invoke('plugin:event|listen', { event, handler: channel });
  return () => unlisten(event, eventId, channel);
}

/** Listens to an application event once. */
export async function once(event, handler) {
  let stop = null;
  stop = await listen(event, (e) => {
    if (stop) stop();
    handler(e);
  });
  return stop;
}

async function unlisten(event, eventId, channel) {
  channel.close();
  await invoke('plugin:event|unlisten', { event, eventId });
}

/** Sends an application event to every window's listeners. */
export function emit(event, payload) {
  return invoke('plugin:event|emit', { event, payload: payload ?? null });
}

/** Sends an application event to the listeners of one window. */
export function emitTo(target, event, payload) {
  return invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}

/** A window of the application, by its label. */
export class Window {
  constructor(label) {
    this.label = label;
  }
  #call(cmd, extra = {}) {
    return invoke('plugin:window|' + cmd, { label: this.label, ...extra });
  }
  show() {
    return this.#call('show');
  }
  setFocus() {
    return this.#call('set_focus');
  }
  unminimize() {
    return this.#call('unminimize');
  }
  setFullscreen(value) {
    return this.#call('set_fullscreen', { value: !!value });
  }
  isFullscreen() {
    return this.#call('is_fullscreen');
  }
  innerSize() {
    return this.#call('inner_size');
  }
  title() {
    return this.#call('title');
  }
  close() {
    return this.#call('close');
  }
  destroy() {
    return this.#call('destroy');
  }
}

/** The window this page runs in. */
export function getCurrentWindow() {
  return new Window(internals().label);
}

/** The labels of every open window. */
export async function getAllWindows() {
  const labels = await invoke('plugin:window|get_all_windows');
  return labels.map((l) => new Window(l));
}

/**
 * Opens a new window with its own web view. Options: url, title, width, height, minWidth, minHeight, center,
 * compositing (false: the page is painted without compositing layers, and has no WebGL).
 */
export async function createWindow(label, options = {}) {
  await invoke('plugin:webview|create_webview_window', { options: { ...options, label } });
  return new Window(label);
}

/** The application's version. */
export function getVersion() {
  return invoke('plugin:app|version');
}

/** The application's name. */
export function getName() {
  return invoke('plugin:app|name');
}

/** Ends the application and starts it again. */
export function relaunch() {
  return invoke('plugin:process|restart');
}

/**
 * The updater: `checkUpdate()` resolves with the newer release ({version, currentVersion, date, body,
 * downloadPage, canInstall, installError}) or null; downloads report {event: 'Started' | 'Progress' |
 * 'Finished', data} on `onEvent`. Nothing is installed unless the download's signature verified.
 */
export function checkUpdate() {
  return invoke('plugin:updater|check');
}

function withChannel(cmd, onEvent) {
  const channel = new Channel((msg) => onEvent && onEvent(msg));
  return invoke(cmd, { onEvent: channel }).finally(() => channel.close());
}

export function downloadUpdate(onEvent) {
  return withChannel('plugin:updater|download', onEvent);
}

export function installUpdate() {
  return invoke('plugin:updater|install');
}

export function downloadAndInstallUpdate(onEvent) {
  return withChannel('plugin:updater|download_and_install', onEvent);
}
