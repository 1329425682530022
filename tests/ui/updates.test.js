// The update screen parts in Chromium against a scripted updater: the banner with the notes, the download's
// progress, install and restart in that order, every failure shown as its text, the installation that cannot
// update itself, and Settings' "Check for updates".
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

const update = (over = {}) => ({
  version: '1.0.8',
  currentVersion: '1.0.7',
  date: '2026-12-26T12:00:00Z',
  body: 'Sharper screen sharing on slow links.',
  downloadPage: 'https://updates.tadel.example/releases/tag/v1.0.8',
  canInstall: true,
  installError: null,
  ...over,
});

const shot = (page, name) => page.screenshot({ path: join(artefactDir(), `${name}.png`) });

/** Sends one updater event to the page's channel named in `args.onEvent`. */
function deliver(page, args, msg) {
  const id = Number(String(args.onEvent).split(':')[1]);
  return page.evaluate(([i, text]) => window.__KIV_INTERNALS__.deliver([[i, text]]), [id, JSON.stringify(msg)]);
}

test('the banner downloads with progress, installs and restarts, in that order', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const bridge = new ScriptedBridge({ get_agent_status: () => status(), 'plugin:updater|check': () => update() });
  const { page, errors } = await openUi(browser, bridge);
  bridge.on('plugin:updater|download', async (args) => {
    await deliver(page, args, { event: 'Started', data: { contentLength: 2000 } });
    await deliver(page, args, { event: 'Progress', data: { chunkLength: 900, downloaded: 900, contentLength: 2000 } });
    await held;
    await deliver(page, args, { event: 'Finished' });
    return null;
  });
  bridge.on('plugin:updater|install', () => null);
  bridge.on('plugin:process|restart', () => null);

  const banner = page.locator('#update-banner');
  await banner.getByText('Kiv Connect 1.0.8 is available (you have 1.0.7).').waitFor();
  await banner.getByText('Sharper screen sharing on slow links.').waitFor();
  await shot(page, 'update-banner');
  await page.locator('#update-install').click();
  await page.getByText('Downloading… 45%').waitFor();
  expect(await page.locator('#update-progress [role=progressbar]').getAttribute('aria-valuenow')).toBe('45');
  await shot(page, 'update-progress');
  expect(bridge.callsOf('plugin:updater|install')).toHaveLength(0);
  release();
  await until(() => bridge.callsOf('plugin:process|restart').length === 1, 'the restart');
  const order = bridge.calls.map((c) => c.name).filter((n) => n.startsWith('plugin:updater|') || n === 'plugin:process|restart');
  expect(order).toEqual(['plugin:updater|check', 'plugin:updater|download', 'plugin:updater|install', 'plugin:process|restart']);
  expect(errors).toEqual([]);
});

test('a failed download or install is shown as its text and nothing further is called', async () => {
  for (const [failing, text] of [
    ['plugin:updater|download', "the update's signature does not match the file"],
    ['plugin:updater|install', 'the update could not be unpacked: gzip: stdin: unexpected end of file'],
  ]) {
    const bridge = new ScriptedBridge({
      get_agent_status: () => status(),
      'plugin:updater|check': () => update(),
      'plugin:updater|download': () => null,
      'plugin:updater|install': () => null,
      'plugin:process|restart': () => null,
    });
    bridge.on(failing, () => { throw text; });
    const { page, context } = await openUi(browser, bridge);
    await page.locator('#update-install').click();
    await page.locator('#update-banner-error').getByText(text, { exact: true }).waitFor();
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(0);
    if (failing.endsWith('download')) expect(bridge.callsOf('plugin:updater|install')).toHaveLength(0);
    // The install can be tried again.
    expect(await page.locator('#update-install').isEnabled()).toBe(true);
    await context.close();
  }
});

test('an installation the program cannot change offers the download page', async () => {
  const why = 'Kiv Connect is installed in /usr, a system location this user cannot change';
  const bridge = new ScriptedBridge({
    get_agent_status: () => status(),
    'plugin:updater|check': () => update({ canInstall: false, installError: why }),
    open_external: () => null,
  });
  const { page } = await openUi(browser, bridge);
  await page.locator('#update-cannot-install').getByText(why, { exact: false }).waitFor();
  expect(await page.locator('#update-install').count()).toBe(0);
  await shot(page, 'update-system-install');
  await page.locator('#update-download-page').click();
  await until(() => bridge.callsOf('open_external').length === 1, 'the download page');
  expect(bridge.callsOf('open_external')[0]).toEqual({ url: 'https://updates.tadel.example/releases/tag/v1.0.8' });
});

test('Settings: "Check for updates" says up to date, shows a failure as its text, and finds a release', async () => {
  const answers = [null, 'could not read the update feed: Could not resolve host: updates.example', update()];
  let n = 0;
  const bridge = new ScriptedBridge({
    get_agent_status: () => status(),
    'plugin:updater|check': () => {
      const a = answers[Math.min(n++, answers.length - 1)];
      if (typeof a === 'string') throw a;
      return a;
    },
  });
  const { page } = await openUi(browser, bridge);
  await page.locator('#tab-settings').click();
  // The quiet check at start found nothing newer.
  await page.locator('#update-current').getByText('Kiv Connect is up to date.').waitFor();
  await page.locator('#update-check').click();
  await page.locator('#update-error').getByText(answers[1], { exact: true }).waitFor();
  await page.locator('#update-check').click();
  await page.locator('#update-notes').getByText('Sharper screen sharing on slow links.').waitFor();
  await page.locator('#update-banner').waitFor();
  await shot(page, 'update-settings');
});
