// Runs the built UI in Debian's Chromium with a scripted bridge in place of the native side: every command
// the page invokes is answered by the test's handlers, and every call is recorded.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';

export const uiDir = fileURLToPath(new URL('../../../ui', import.meta.url));
const requireUi = createRequire(join(uiDir, 'package.json'));
const { chromium } = requireUi('playwright-core');

export const ORIGIN = 'http://kiv.test';

let distPromise = null;
/** The built UI: KIV_UI_DIST_DIR when given (the build tree's output), else a fresh build. */
export function distDir() {
  if (!distPromise) {
    distPromise = (async () => {
      const given = process.env.KIV_UI_DIST_DIR;
      if (given && existsSync(join(given, 'index.html'))) return given;
      const out = mkdtempSync(join(tmpdir(), 'kiv-ui-dist-'));
      const vite = await import(requireUi.resolve('vite'));
      await vite.build({ root: uiDir, logLevel: 'warn', build: { outDir: out, emptyOutDir: true } });
      return out;
    })();
  }
  return distPromise;
}

export function artefactDir() {
  const dir = process.env.KIV_UI_ARTIFACTS || join(tmpdir(), 'kiv-ui-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Chromium for the tests; `extraArgs` add switches (the fake capture devices of the call tests). */
export async function launch({ extraArgs = [] } = {}) {
  // The shell registers its kiv scheme as secure; the test origin gets the same standing, for Web Crypto.
  // The technician's page talks to the fake backend on loopback, as the real one talks to its backend.
  const args = [`--unsafely-treat-insecure-origin-as-secure=${ORIGIN}`,
    '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights'];
  // Chromium refuses to run as root with its sandbox; only tests pass this.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  args.push(...extraArgs);
  return chromium.launch({ executablePath: process.env.KIV_CHROMIUM || '/usr/bin/chromium', args, headless: true });
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

/** A scripted native side: handlers by command name; a handler's thrown text becomes the failure text. */
export class ScriptedBridge {
  constructor(handlers = {}) {
    this.handlers = { ...handlers };
    this.calls = [];
  }
  on(name, fn) {
    this.handlers[name] = fn;
    return this;
  }
  callsOf(name) {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
  async answer(name, args) {
    this.calls.push({ name, args });
    const fn = this.handlers[name];
    if (!fn) return { ok: false, value: `Command ${name} not found` };
    try {
      const v = await fn(args);
      // Bytes (a raw reply such as a frame packet) cross into the page as Base64.
      if (v instanceof Uint8Array) return { ok: true, bytes: Buffer.from(v.buffer, v.byteOffset, v.byteLength).toString('base64') };
      return { ok: true, value: v === undefined ? null : v };
    } catch (e) {
      return { ok: false, value: typeof e === 'string' ? e : String(e && e.message ? e.message : e) };
    }
  }
}

/** Opens the UI in a new page of its own context: window label, colour scheme, viewport, locale and query as given. */
export async function openUi(browser, bridge, { label = 'main', colorScheme = 'light', viewport = { width: 1000, height: 700 }, locale, query = '' } = {}) {
  const dist = await distDir();
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion: 'reduce', ...(locale ? { locale } : {}) });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    let path = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = normalize(join(dist, path));
    if (!file.startsWith(resolve(dist)) || !existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({ status: 200, contentType: TYPES[extname(file)] || 'application/octet-stream', body: readFileSync(file) });
  });
  // A raw-body command (bytes with request headers) reaches its handler as { body: Buffer, headers }.
  await context.exposeBinding('__kivBridge', async (_source, name, body, raw) =>
    bridge.answer(name, raw ? { body: Buffer.from(raw.base64, 'base64'), headers: raw.headers } : body ? JSON.parse(body) : {}));
  await context.addInitScript(({ label }) => {
    // As the shell does, only the top frame gets the bridge (documents shown in frames get nothing).
    if (window !== window.top) return;
    const cbs = new Map();
    let next = 1;
    Object.defineProperty(window, '__KIV_INTERNALS__', {
      value: Object.freeze({
        label,
        version: '1.0.7',
        register(fn) { const id = next++; cbs.set(id, fn); return id; },
        unregister(id) { cbs.delete(id); },
        deliver(batch) { for (const [id, text] of batch) { const fn = cbs.get(id); if (fn) fn(JSON.parse(text)); } },
      }),
    });
    const realFetch = window.fetch.bind(window);
    const base = 'kiv://localhost/__ipc/';
    window.fetch = async (input, init = {}) => {
      const url = typeof input === 'string' ? input : input.url;
      if (!url.startsWith(base)) return realFetch(input, init);
      const name = decodeURIComponent(url.slice(base.length));
      let raw = null;
      if (init.body instanceof ArrayBuffer || ArrayBuffer.isView(init.body)) {
        const b = init.body instanceof ArrayBuffer ? new Uint8Array(init.body) : new Uint8Array(init.body.buffer, init.body.byteOffset, init.body.byteLength);
        let bin = '';
        for (let i = 0; i < b.length; i += 0x8000) bin += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
        const headers = {};
        new Headers(init.headers || {}).forEach((v, k) => { headers[k] = v; });
        raw = { base64: btoa(bin), headers };
      }
      const r = await window.__kivBridge(name, typeof init.body === 'string' ? init.body : null, raw);
      if (r.bytes !== undefined) {
        const bin = atob(r.bytes);
        const out = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
        return new Response(out, { status: 200, headers: { 'Content-Type': 'application/octet-stream' } });
      }
      return new Response(JSON.stringify(r.value), {
        status: r.ok ? 200 : 400,
        headers: { 'Content-Type': 'application/json' },
      });
    };
  }, { label });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${ORIGIN}/index.html${query}`);
  return { page, context, errors };
}

/** Waits until `fn` is true (polling), or fails with `what`. */
export async function until(fn, what, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}
