// The customer's screens as a new user meets them, in Chromium against a scripted native side: a long file name
// leaves no horizontal overflow and keeps its extension in sight, the session screen holds nothing that moves or
// repaints by itself, the consent prompt's expiry, wrapping, focus trap and huge reasons, a request that goes away
// while its prompt is open, the offline support chat, the restart of an update during a session, and the tabs'
// names in narrow windows.
import { join } from 'node:path';
import { ScriptedBridge, artefactDir, launch, openUi, until } from './support/harness.js';
import { request, session, status } from './support/fixtures.js';

let browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  if (browser) await browser.close();
});

function agent(initial, handlers = {}) {
  const state = { current: initial };
  const bridge = new ScriptedBridge({ get_agent_status: () => state.current, take_call_signals: () => [], ...handlers });
  return { state, bridge };
}

const shot = (page, name) => page.screenshot({ path: join(artefactDir(), `${name}.png`) });
const noOverflow = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth
  && [...document.querySelectorAll('.h-screen.overflow-y-auto')].every((el) => el.scrollWidth <= el.clientWidth));

const LONG_NAME = `${'Quarterly-customer-report-with-appendix-'.repeat(5)}.pdf`;
const offered = (name) => ({
  transferId: 't-long', fileName: name, fileSizeBytes: 48213, mimeType: 'application/pdf', status: 'pending_approval', receivedBytes: 0,
});

test.each([
  ['main', 560], ['main', 720], ['main', 1024], ['main', 1920], ['session-s1', 560], ['session-s1', 720],
])('a 200-character file name in the %s window at %i px: no horizontal overflow, the extension and every control in sight', async (label, width) => {
  expect(LONG_NAME.length).toBe(204);
  const { bridge } = agent(status({ connectionState: 'in_session', activeSession: session(), pendingFiles: [offered(LONG_NAME)] }));
  const { page, context, errors } = await openUi(browser, bridge, { label, viewport: { width, height: 900 } });
  try {
    await page.locator('[data-transfer-id="t-long"]').waitFor();
    expect(await noOverflow(page)).toBe(true);
    const right = async (sel) => {
      const b = await page.locator(sel).first().boundingBox();
      return b && b.x >= 0 && b.x + b.width <= width;
    };
    for (const sel of ['#clipboard-switch', '[data-action="accept"]', '[data-action="decline"]', '#end-session']) {
      expect(await right(sel), sel).toBe(true);
    }
    const parts = page.locator('[data-transfer-id="t-long"] [data-field="file-name"] span');
    expect(await parts.nth(1).innerText()).toBe('.pdf');
    expect(await right('[data-transfer-id="t-long"] [data-field="file-name"] span >> nth=1')).toBe(true);
    expect(await page.locator('[data-transfer-id="t-long"] [data-field="file-name"]').getAttribute('title')).toBe(LONG_NAME);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test('the session screen holds nothing that moves and does not repaint for figures that change every second', async () => {
  let fps = 0;
  const { bridge } = agent(null);
  // Every poll answers other live figures, as a running stream does.
  bridge.on('get_agent_status', () => status({ connectionState: 'in_session', activeSession: session({ fps: fps++ % 30, bitrateKbps: 100 + fps }) }));
  const { page, context } = await openUi(browser, bridge, { viewport: { width: 1024, height: 700 } });
  try {
    await page.locator('#session-screen').waitFor();
    await page.locator('#connection-chip').getByText('In session', { exact: true }).waitFor();
    // No CSS animation or transition runs anywhere on the screen (the harness's reduced motion aside: these count
    // every animation the page declares).
    // A change that was just shown may still fade in; none runs for ever, and once they are done none is left.
    const running = () => page.evaluate(() => document.getAnimations()
      .map((a) => `${a.animationName || a.transitionProperty} on ${a.effect?.target?.outerHTML?.slice(0, 200)}`));
    expect(await page.evaluate(() => document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations === Infinity).length)).toBe(0);
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
    expect(await running()).toEqual([]);
    const mutations = await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const o = new MutationObserver((list) => { n += list.length; });
      o.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      setTimeout(() => { o.disconnect(); resolve(n); }, 3000);
    }));
    const polls = bridge.callsOf('get_agent_status').length;
    expect(polls).toBeGreaterThan(3);
    expect(mutations).toBe(0);
    // Asked for, the figures are shown and follow the stream.
    await page.locator('#stream-details-toggle').click();
    const first = await page.locator('#session-fps').innerText();
    await until(async () => (await page.locator('#session-fps').innerText()) !== first, 'a newer figure');
  } finally {
    await context.close();
  }
});

test('consent: an expired request cannot be allowed; long texts wrap inside the dialog; Tab stays in it; a huge reason is cut', async () => {
  const email = `${'a-very-long-mailbox-name.'.repeat(6)}support@${'subdomain.'.repeat(5)}tadel.example`;
  const name = `Maria-Antonia ${'Lindqvist-Oyelaran-'.repeat(4)}Santos`;
  const reason = `Printer driver reinstall requested by phone. ${'x'.repeat(10 * 1024 * 1024)}`;
  const req = request({ agentEmail: email, agentName: name, reason, expiresAt: new Date(Date.now() + 3000).toISOString() });
  const { bridge } = agent(status({ connectionState: 'pending_consent', pendingRequest: req }));
  const { page, context } = await openUi(browser, bridge, { viewport: { width: 720, height: 700 } });
  try {
    const dialog = page.locator('#consent-prompt');
    await dialog.waitFor();
    const box = await dialog.boundingBox();
    for (const sel of ['[data-field="agentEmail"]', '[data-field="agentName"]']) {
      const b = await dialog.locator(sel).boundingBox();
      expect(b.x + b.width, sel).toBeLessThanOrEqual(box.x + box.width);
      // Wrapped, not cut: the whole text is laid out.
      expect(await dialog.locator(sel).evaluate((el) => el.scrollWidth <= el.clientWidth), sel).toBe(true);
    }
    const shown = await page.locator('#consent-reason').innerText();
    expect(shown.startsWith('Printer driver reinstall requested by phone.')).toBe(true);
    expect(shown.length).toBeLessThanOrEqual(501);
    expect(await page.locator('#consent-reason-cut').innerText()).toMatch(/^The reason was cut: it is 10.485.805 characters long\.$/u);
    await shot(page, 'consent-long-texts');

    // Tab and Shift+Tab go round the dialog's own controls.
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      expect(await page.evaluate(() => document.getElementById('consent-prompt').contains(document.activeElement))).toBe(true);
    }

    // The request expires while the prompt is open: it says so, and Allow is gone.
    await dialog.locator('#consent-expiry').getByText('Expired').waitFor({ timeout: 10000 });
    await page.locator('#consent-expired').waitFor();
    expect(await page.locator('#consent-allow').isDisabled()).toBe(true);
    await shot(page, 'consent-expired');
    expect(bridge.callsOf('respond_to_consent')).toEqual([]);
  } finally {
    await context.close();
  }
});

test('a request that goes away while its prompt is open is explained: withdrawn, or expired', async () => {
  const { state, bridge } = agent(status({ connectionState: 'pending_consent', pendingRequest: request() }));
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.locator('#consent-prompt').waitFor();
    state.current = status();
    await page.locator('#request-ended').getByText('The request from Maria Lindqvist was withdrawn.').waitFor();

    state.current = status({ connectionState: 'pending_consent', pendingRequest: request({ sessionId: 's2', expiresAt: new Date(Date.now() - 1000).toISOString() }) });
    await page.locator('#consent-prompt').waitFor();
    expect(await page.locator('#request-ended').count()).toBe(0);
    state.current = status();
    await page.locator('#request-ended').getByText(/^The request from Maria Lindqvist expired before it was answered\./u).waitFor();

    // One the customer answered goes without a word.
    state.current = status({ connectionState: 'pending_consent', pendingRequest: request({ sessionId: 's3' }) });
    bridge.on('respond_to_consent', () => { state.current = status(); });
    await page.locator('#consent-decline').click();
    await page.locator('#consent-prompt').waitFor({ state: 'detached' });
    await new Promise((r) => setTimeout(r, 1500));
    expect(await page.locator('#request-ended').count()).toBe(0);
  } finally {
    await context.close();
  }
});

test('support chat while offline says that it is offline and why', async () => {
  const { bridge } = agent(status({ kivId: null, connectionState: 'offline', lastError: 'Could not resolve host: support.tadel.example' }));
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.locator('#tab-chat').click();
    await page.locator('#chat-offline').getByText(
      'Kiv Connect is offline, so the support chat cannot be reached: Could not resolve host: support.tadel.example', { exact: false }).waitFor();
    expect(await page.locator('#chat-registering').count()).toBe(0);
    expect(await page.locator('#chat-send').isDisabled()).toBe(true);
  } finally {
    await context.close();
  }
});

test('"Install and restart" during a session says that restarting ends it and asks first', async () => {
  const update = { version: '1.0.8', currentVersion: '1.0.7', date: null, body: '', downloadPage: 'https://updates.tadel.example/r', canInstall: true, installError: null };
  const { bridge } = agent(status({ connectionState: 'in_session', activeSession: session() }), {
    'plugin:updater|check': () => update,
    'plugin:updater|download': () => null,
    'plugin:updater|install': () => null,
    'plugin:process|restart': () => null,
  });
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.locator('#update-install').click();
    await page.locator('#update-session-warning').getByText(/Restarting Kiv Connect to install the update ends it/u).waitFor();
    await page.locator('#update-install-later').click();
    await page.locator('#update-install').waitFor();
    expect(bridge.callsOf('plugin:updater|download')).toEqual([]);
    await page.locator('#update-install').click();
    await page.locator('#update-install-confirm').click();
    await until(() => bridge.callsOf('plugin:process|restart').length === 1, 'the restart');
  } finally {
    await context.close();
  }
});

test('sections shown by their icons alone are named by a tooltip', async () => {
  const { bridge } = agent(status());
  const { page, context } = await openUi(browser, bridge, { viewport: { width: 720, height: 560 } });
  try {
    await page.locator('#tab-home').waitFor();
    for (const [id, label] of [['chat', 'Support chat'], ['tools', 'Tools'], ['help', 'Help someone'], ['settings', 'Settings']]) {
      const tab = page.locator(`#tab-${id}`);
      expect(await tab.getAttribute('title')).toBe(label);
      // Its name is there for screen readers only (one pixel, clipped).
      const named = await tab.getByText(label).boundingBox();
      expect(named.width).toBeLessThanOrEqual(1);
    }
  } finally {
    await context.close();
  }
});
