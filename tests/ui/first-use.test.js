// The customer's window as a new user meets it: what the consent prompt promises, the support chat before the
// device has registered, the connection chip in narrow windows and the device-ID placeholder in both schemes.
import { join } from 'node:path';
import { ScriptedBridge, artefactDir, launch, openUi } from './support/harness.js';
import { request, status } from './support/fixtures.js';

let browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  if (browser) await browser.close();
});

function agent(initial, handlers = {}) {
  const state = { current: initial };
  const bridge = new ScriptedBridge({ get_agent_status: () => state.current, ...handlers });
  return { state, bridge };
}

const shot = (page, name) => page.screenshot({ path: join(artefactDir(), `${name}.png`) });

// WCAG's contrast ratio of two computed "rgb(...)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test.each([
  ['clipboard and files', request()],
  ['nothing optional', request({ requestClipboard: false, requestFileTransfer: false })],
])('the consent prompt promises no control the request may not hold (%s)', async (name, r) => {
  // The status never says whether remote control was asked for.
  const { bridge } = agent(status({ connectionState: 'pending_consent', pendingRequest: r }));
  const { page, context } = await openUi(browser, bridge);
  try {
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    const said = await dialog.innerText();
    expect(said).not.toMatch(/control your screen/i);
    await dialog.getByText('See your screen', { exact: true }).waitFor();
    await dialog.getByText(
      'Everything on your displays, until you end the session. If their request includes remote control, they can also use your mouse and keyboard.',
      { exact: true }).waitFor();
    await shot(page, `consent-wording-${name.replace(/ /g, '-')}`);
  } finally {
    await context.close();
  }
});

test('support chat before registration says what is happening and cannot send, then works once registered', async () => {
  let registered = false;
  const { state, bridge } = agent(status({ kivId: null, connectionState: 'connecting' }), {
    support_messages: () => {
      if (!registered) throw 'not registered yet';
      return { messages: [{ id: 'm1', body: 'Welcome! How can we help?', from: 'support', authorName: 'Tadel Support' }] };
    },
    send_support_message: () => {
      throw 'Could not send: not registered yet';
    },
  });
  const { page, context, errors } = await openUi(browser, bridge);
  try {
    await page.getByText('Connecting to the support service…').waitFor();
    await page.locator('#tab-chat').click();
    await page.locator('#chat-registering').getByText(/^Kiv Connect is still registering with the support service…/).waitFor();
    expect(await page.locator('#support-chat').innerText()).not.toContain('not registered yet');
    await page.locator('#chat-body').fill('My printer stopped working');
    expect(await page.locator('#chat-send').isDisabled()).toBe(true);
    // Not even the keyboard's submit sends.
    await page.locator('#chat-contact').press('Enter');
    await shot(page, 'chat-before-registration');
    expect(bridge.callsOf('send_support_message')).toEqual([]);

    registered = true;
    state.current = status();
    await page.getByText('Welcome! How can we help?').waitFor();
    expect(await page.locator('#chat-registering').count()).toBe(0);
    expect(await page.locator('#chat-send').isDisabled()).toBe(false);
    expect(await page.locator('#chat-body').inputValue()).toBe('My printer stopped working');

    // Should the native side still say so (the registration was just dropped), the user is told the same.
    await page.locator('#chat-send').click();
    await page.locator('#chat-send-error').getByText('Kiv Connect is still registering with the support service…',
      { exact: true }).waitFor();
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test.each([
  [720, 'connecting', 'Connecting'],
  // Approved, but no technician has connected yet.
  [720, 'in_session', 'Starting…'],
  [760, 'offline', 'Offline'],
  [819, 'connecting', 'Connecting'],
  [820, 'online', 'Online'],
  [1000, 'connecting', 'Connecting'],
])('the connection chip stays visible beside the tabs at %i px (%s)', async (width, connectionState, chipText) => {
  const { bridge } = agent(status({ connectionState }));
  const { page, context } = await openUi(browser, bridge, { viewport: { width, height: 560 } });
  try {
    const chip = page.locator('#connection-chip');
    await chip.getByText(chipText, { exact: true }).waitFor();
    expect(await chip.isVisible()).toBe(true);
    const [c, nav, logo] = await Promise.all([chip, page.locator('nav ul'), page.locator('header img')].map((l) => l.boundingBox()));
    expect(c.x + c.width).toBeLessThanOrEqual(width);
    expect(c.x).toBeGreaterThanOrEqual(nav.x + nav.width);
    // On the first row, with the name and the tabs.
    expect(c.y + c.height / 2).toBeGreaterThan(logo.y);
    expect(c.y + c.height / 2).toBeLessThan(logo.y + logo.height);
    expect(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)).toBe(true);
    if (width === 720 || width === 819) await shot(page, `header-${width}-${connectionState}`);
  } finally {
    await context.close();
  }
});

test.each(['light', 'dark'])('the device-ID placeholder can be seen in the %s scheme', async (scheme) => {
  const { bridge } = agent(status({ kivId: null, connectionState: 'connecting' }));
  const { page, context } = await openUi(browser, bridge, { colorScheme: scheme });
  try {
    const dots = page.locator('#kiv-id');
    await dots.getByText('••• ••• •••').waitFor();
    const [fg, bg] = await dots.evaluate((el) => {
      let card = el;
      while (card && getComputedStyle(card).backgroundColor === 'rgba(0, 0, 0, 0)') card = card.parentElement;
      return [getComputedStyle(el).color, getComputedStyle(card || document.body).backgroundColor];
    });
    // What a placeholder graphic needs to be made out (WCAG's 3:1 for non-text content).
    expect(contrast(fg, bg)).toBeGreaterThanOrEqual(3);
    await shot(page, `device-id-placeholder-${scheme}`);
  } finally {
    await context.close();
  }
});
