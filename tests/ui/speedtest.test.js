// The speed test screen in Chromium against a scripted native side: the gauges follow "speedtest-progress"
// phase by phase, the result and the server are shown, cancelling gives its own notice, failures show their
// text, and the results of the run stay listed when the screen is left and opened again.
import { join } from 'node:path';
import { ScriptedBridge, artefactDir, launch, openUi, until } from './support/harness.js';
import { status } from './support/fixtures.js';

let browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  if (browser) await browser.close();
});

/** A native side whose speedtest_run stays open until the test settles it, with the page's event listeners. */
function speedBridge() {
  const listeners = new Map();
  let nextEvent = 1;
  let pending = null;
  const bridge = new ScriptedBridge({
    get_agent_status: () => status(),
    'plugin:event|listen': ({ event, handler }) => {
      const id = nextEvent++;
      listeners.set(id, { event, channel: Number(String(handler).split(':')[1]) });
      return id;
    },
    'plugin:event|unlisten': ({ eventId }) => {
      listeners.delete(eventId);
      return null;
    },
    speedtest_run: () => new Promise((resolve, reject) => { pending = { resolve, reject }; }),
    speedtest_cancel: () => {
      if (pending) pending.reject('cancelled');
      pending = null;
      return null;
    },
  });
  return {
    bridge,
    listening: () => [...listeners.values()].filter((l) => l.event === 'speedtest-progress').length,
    running: () => pending !== null,
    finish(v) { pending.resolve(v); pending = null; },
    fail(text) { pending.reject(text); pending = null; },
    /** Delivers one progress event to every listener of the page, as the shell does. */
    async emit(page, payload) {
      const batch = [...listeners.entries()].filter(([, l]) => l.event === 'speedtest-progress')
        .map(([id, l]) => [l.channel, JSON.stringify({ event: 'speedtest-progress', id, payload })]);
      await page.evaluate((b) => window.__KIV_INTERNALS__.deliver(b), batch);
    },
  };
}

const RESULT = {
  pingMs: 11.234567, jitterMs: 1.5, downloadMbps: 94.87654321, uploadMbps: 41.25,
  server: { ip: '192.0.2.7', city: 'Amsterdam', country: 'NL', colo: 'AMS', asn: '64500' },
};

async function openSpeedTest(sb, opts) {
  const ui = await openUi(browser, sb.bridge, opts);
  await ui.page.locator('#tab-tools').click();
  await ui.page.locator('#tools-group-network').click();
  await ui.page.locator('#tool-speedtest').click();
  await ui.page.locator('#speedtest-start').waitFor();
  return ui;
}

const gauge = (page, phase) => page.locator(`#gauge-${phase}`);
const gaugeIs = async (page, phase, state, value) =>
  (await gauge(page, phase).getAttribute('data-state')) === state && (await gauge(page, phase).locator('[data-value]').innerText()) === value;
const callsOf = (sb, name) => sb.bridge.callsOf(name).length;
// Only a guard against a hang: the machine may be busy.
const HANG = 60000;

test('a test runs through its phases, shows its result and keeps it when the screen is opened again', async () => {
  const sb = speedBridge();
  const { page, context, errors } = await openSpeedTest(sb);
  try {
    await page.locator('#speedtest-start').click();
    await until(() => sb.running() && sb.listening() === 1, 'the run and its listener', HANG);
    await page.locator('#speedtest-cancel').waitFor();

    await sb.emit(page, { phase: 'ping', fraction: 1 / 12, value: 14.25 });
    await until(() => gaugeIs(page, 'ping', 'active', '14.3'), 'the ping gauge', HANG);
    await sb.emit(page, { phase: 'ping', fraction: 1, value: 11.234567 });
    await sb.emit(page, { phase: 'download', fraction: 0.5, value: 88.04 });
    await until(() => gaugeIs(page, 'download', 'active', '88.0'), 'the download gauge', HANG);
    expect(await gauge(page, 'ping').getAttribute('data-state')).toBe('done');
    expect(await gauge(page, 'upload').getAttribute('data-state')).toBe('waiting');
    expect(await page.locator('#speedtest-status').innerText()).toContain('Measuring download');
    await sb.emit(page, { phase: 'download', fraction: 1, value: 94.87654321 });
    await sb.emit(page, { phase: 'upload', fraction: 0.25, value: 39.5 });
    await until(() => gaugeIs(page, 'upload', 'active', '39.5'), 'the upload gauge', HANG);
    expect(await gauge(page, 'download').getAttribute('data-state')).toBe('done');
    expect(Number(await gauge(page, 'upload').locator('[data-fraction]').getAttribute('data-fraction'))).toBe(0.25);
    await page.screenshot({ path: join(artefactDir(), 'speedtest-running.png'), fullPage: true });

    sb.finish(RESULT);
    await page.locator('#speedtest-result').waitFor();
    const shown = Object.fromEntries(await Promise.all(['ping', 'jitter', 'download', 'upload'].map(async (k) =>
      [k, await page.locator(`[data-result="${k}"]`).innerText()])));
    expect(shown).toEqual({ ping: '11.2 ms', jitter: '1.5 ms', download: '94.9 Mbps', upload: '41.3 Mbps' });
    expect(await page.locator('#speedtest-server').innerText()).toBe('Server: Amsterdam, NL · data centre AMS · AS64500 · your address 192.0.2.7');
    await until(() => sb.listening() === 0, 'the listener to be removed', HANG);
    await page.screenshot({ path: join(artefactDir(), 'speedtest-result.png'), fullPage: true });

    // Away and back: the result of this run is still there.
    await page.locator('#tool-back').click();
    await page.locator('#tool-speedtest').click();
    await page.locator('#speedtest-result').waitFor();
    expect(await page.locator('#speedtest-history tbody tr').count()).toBe(1);
    expect(await page.locator('#speedtest-start').innerText()).toBe('Run again');
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 120000);

test('cancel stops the run with its own notice; a failure shows its text; earlier results stay', async () => {
  const sb = speedBridge();
  const { page, context, errors } = await openSpeedTest(sb);
  try {
    await page.locator('#speedtest-start').click();
    await until(() => sb.running(), 'the first run', HANG);
    sb.finish(RESULT);
    await page.locator('#speedtest-result').waitFor();

    await page.locator('#speedtest-start').click();
    await until(() => sb.running() && sb.listening() === 1, 'the second run', HANG);
    await sb.emit(page, { phase: 'download', fraction: 0.3, value: 50 });
    await page.locator('#speedtest-cancel').click();
    await page.locator('#speedtest-cancelled').waitFor();
    expect(callsOf(sb, 'speedtest_cancel')).toBe(1);
    expect(await page.locator('#speedtest-cancelled [data-notice-text]').innerText()).toBe('The test was cancelled.');
    await page.locator('#speedtest-start').waitFor();

    const text = "Can't reach the speed test server. Check your internet connection. (Could not resolve host: speed.kiv.test)";
    await page.locator('#speedtest-start').click();
    await until(() => sb.running(), 'the third run', HANG);
    sb.fail(text);
    await page.locator('#speedtest-error').waitFor();
    expect(await page.locator('#speedtest-error [data-notice-text]').innerText()).toBe(text);
    expect(await page.locator('#speedtest-history tbody tr').count()).toBe(1);
    await page.screenshot({ path: join(artefactDir(), 'speedtest-error.png'), fullPage: true });
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 120000);

test('the screen in the dark scheme and the smallest window', async () => {
  const sb = speedBridge();
  const { page, context, errors } = await openSpeedTest(sb, { colorScheme: 'dark', viewport: { width: 720, height: 560 } });
  try {
    await page.locator('#speedtest-start').click();
    await until(() => sb.running() && sb.listening() === 1, 'the run', HANG);
    await sb.emit(page, { phase: 'ping', fraction: 1, value: 9.5 });
    await sb.emit(page, { phase: 'download', fraction: 0.6, value: 512.25 });
    await until(() => gaugeIs(page, 'download', 'active', '512.3'), 'the download gauge', HANG);
    // Nothing of the screen is wider than the window.
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(720);
    await page.screenshot({ path: join(artefactDir(), 'speedtest-dark-720x560.png'), fullPage: true });
    sb.finish(RESULT);
    await page.locator('#speedtest-result').waitFor();
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 120000);
