// The WhatsApp tool in Chromium. The scripted bridge answers wa_start, wa_send and wa_save_file as the native
// side does, in front of the real host program (wa-host/host.mjs), whose library socket and clock are the
// stand-in of tests/whatsapp: the QR code shown, the login with the account report, a .csv and an .xlsx with
// good and bad rows, placeholders, paced sending with progress and results, a stop, the export through
// wa_save_file, a job cut short by a host restart, and the `wap-root` theme tokens in light and dark.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ScriptedBridge, artefactDir, launch, openUi, uiDir, until } from './support/harness.js';
import { status } from './support/fixtures.js';

const ExcelJS = createRequire(join(uiDir, 'package.json'))('exceljs');
const repo = join(uiDir, '..');

let browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  if (browser) await browser.close();
});

const shot = (page, name) => page.screenshot({ path: join(artefactDir(), `${name}.png`), fullPage: true });

/** The native side of the tool: the host process started by wa_start / wa_send, its pushes relayed as "wa-msg". */
class HostBridge {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'kiv-wa-ui-'));
    this.key = randomBytes(32).toString('base64');
    this.control = join(this.dir, 'standin.sock');
    this.queries = [];
    this.saved = [];
    this.events = [];
    this.listeners = new Map();
    this.page = null;
    this.child = null;
    this.bridge = new ScriptedBridge({
      get_agent_status: () => status(),
      'plugin:event|listen': ({ event, handler }) => {
        const id = this.listeners.size + 1;
        this.listeners.set(id, { event, channel: Number(String(handler).split(':')[1]) });
        return id;
      },
      'plugin:event|unlisten': ({ eventId }) => { this.listeners.delete(eventId); },
      wa_start: () => {
        const was = this.child !== null;
        this.start();
        return !was;
      },
      wa_send: ({ line }) => {
        if (line.length > 4_000_000 || line.includes('\n')) throw 'invalid message';
        this.start();
        this.child.stdin.write(line + '\n');
        return null;
      },
      wa_save_file: ({ name, base64 }) => {
        if (!/\.(xlsx|csv)$/.test(name)) throw 'invalid file';
        const path = join(this.dir, name);
        writeFileSync(path, Buffer.from(base64, 'base64'));
        this.saved.push(path);
        return `/home/user/Downloads/${name}`;
      },
    });
  }

  start() {
    if (this.child) return;
    const child = spawn(process.execPath, [join(repo, 'wa-host/host.mjs')], {
      cwd: join(repo, 'wa-host'),
      env: { ...process.env, KIV_WA_TEST_SEAM: join(repo, 'tests/whatsapp/stand-in-socket.mjs'), KIV_WA_TEST_CONTROL: this.control },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.child = child;
    this.standin = null;
    child.stdin.on('error', () => {});
    child.stdin.write(JSON.stringify({ dataDir: this.dir, key: this.key, packaged: true, type: 'init', version: '1.0.7' }) + '\n');
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d.toString('utf8');
      for (let i; (i = buf.indexOf('\n')) !== -1; buf = buf.slice(i + 1)) this.line(buf.slice(0, i));
    });
    child.on('exit', () => {
      if (this.child === child) this.child = null;
      this.emit('{"event":"exit"}');
    });
  }

  line(l) {
    if (l.startsWith('\x1eWAQ ')) this.queries.push(JSON.parse(l.slice(5)));
    else if (l.startsWith('\x1eWAP ')) this.emit(l.slice(5));
  }

  emit(payload) {
    if (!this.page) return;
    for (const [id, { event, channel }] of this.listeners) {
      if (event !== 'wa-msg') continue;
      const text = JSON.stringify({ event, id, payload });
      this.page.evaluate(([c, t]) => window.__KIV_INTERNALS__.deliver([[c, t]]), [channel, text]).catch(() => {});
    }
  }

  /** The stand-in of the running host: tell() sends it a command, wait() waits for what it reported. */
  async standIn() {
    if (this.standin) return this.standin;
    // A host that was just started may not listen yet (the file can be its predecessor's).
    let sock = null;
    await until(async () => {
      if (!existsSync(this.control)) return false;
      sock = await new Promise((resolve) => {
        const s = connect(this.control, () => resolve(s));
        s.on('error', () => resolve(null));
      });
      return sock !== null;
    }, 'the stand-in socket', 20000);
    const seen = [];
    let buf = '';
    sock.on('data', (d) => {
      buf += d.toString('utf8');
      for (let i; (i = buf.indexOf('\n')) !== -1; buf = buf.slice(i + 1)) seen.push(JSON.parse(buf.slice(0, i)));
    });
    this.standin = {
      seen,
      tell: (cmd) => sock.write(JSON.stringify(cmd) + '\n'),
      count: (ev) => seen.filter((e) => e.ev === ev).length,
      wait: async (ev, n = 1) => {
        await until(() => seen.filter((e) => e.ev === ev).length >= n, `${n} stand-in ${ev}`, 20000);
        return seen.filter((e) => e.ev === ev)[n - 1];
      },
      close: () => sock.destroy(),
    };
    return this.standin;
  }

  kill() {
    const c = this.child;
    this.child = null;
    if (this.standin) this.standin.close();
    this.standin = null;
    c.kill('SIGKILL');
    return new Promise((resolve) => c.once('exit', resolve));
  }

  stop() {
    if (this.standin) this.standin.close();
    if (this.child) this.child.stdin.end('{"method":"shutdown"}\n');
  }
}

async function openTool(host, opts = {}) {
  const ui = await openUi(browser, host.bridge, opts);
  host.page = ui.page;
  await ui.page.locator('#tab-tools').click();
  await ui.page.locator('#tools-group-messaging').click();
  await ui.page.locator('#tool-whatsapp').click();
  await ui.page.locator('#wap-root').waitFor();
  return ui;
}

async function logIn(host, page, qrShot) {
  await until(() => page.locator('#wap-login-qr').isEnabled(), 'the login button', 20000);
  await page.locator('#wap-login-qr').click();
  await until(async () => (await page.locator('#wap-qr').getAttribute('data-qr').catch(() => null)) === 'stand-in-qr-1', 'the QR code', 20000);
  // The code is drawn: dark modules on white.
  await until(() => page.locator('#wap-qr').evaluate((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let dark = 0;
    let light = 0;
    for (let i = 0; i < d.length; i += 4) d[i] < 60 ? dark++ : d[i] > 200 && light++;
    return dark > 1000 && light > 1000;
  }), 'a drawn QR code');
  if (qrShot) await shot(page, qrShot);
  const standin = await host.standIn();
  standin.tell({ do: 'scan', id: '4915112345678:7@s.whatsapp.net', name: 'Front desk' });
  await until(async () => (await page.locator('#wap-state').getAttribute('data-state')) === 'open', 'the login', 20000);
  return standin;
}

const TOKENS = ['--wap-bg', '--wap-surface', '--wap-surface-2', '--wap-line', '--wap-text', '--wap-muted', '--wap-accent',
  '--wap-accent-hover', '--wap-accent-fg', '--wap-ok', '--wap-warn', '--wap-err', '--wap-ring'];
const LIGHT = ['#f4f6fb', '#ffffff', '#eef2f8', '#e2e7ef', '#0f172a', '#5b6678', '#1d63ff', '#1552db', '#ffffff', '#12985f',
  '#b97c06', '#d23a48', 'rgb(29 99 255 / .35)'];
const DARK = ['#0b111c', '#111827', '#172033', '#243049', '#e7ebf2', '#8b96aa', '#5b8cff', '#7aa2ff', '#0b111c', '#3dd68c',
  '#f5b841', '#f0616d', 'rgb(91 140 255 / .4)'];

/** The tokens and colour scheme computed on an element: its own, or a fresh .wap-root with `theme`. */
function tokens(page, theme) {
  return page.evaluate(([names, theme]) => {
    let el = document.querySelector('#wap-root');
    if (theme !== undefined) {
      el = document.createElement('div');
      el.className = 'wap-root';
      if (theme !== null) el.setAttribute('data-theme', theme);
      document.body.append(el);
    }
    const cs = getComputedStyle(el);
    const out = { values: names.map((n) => cs.getPropertyValue(n).trim()), scheme: cs.colorScheme, fontSize: cs.fontSize };
    if (theme !== undefined) el.remove();
    return out;
  }, [TOKENS, theme]);
}

function csvFile() {
  const text = 'Phone;Name;City\n+49 151 1111111;Ana;Berlin\n0151 2222222;Ben;Bonn\nnot a number;Cy;Köln\n'
    + '+49 (151) 111-1111;Ana again;Berlin\n';
  return { name: 'customers.csv', mimeType: 'text/csv', buffer: Buffer.from(text) };
}

async function xlsxFile() {
  const book = new ExcelJS.Workbook();
  const sheet = book.addWorksheet('Orders');
  sheet.addRow(['Name', 'Mobile', 'Order']);
  sheet.addRow(['Dora', 4915133333333, 'A-17']); // a numeric cell, as spreadsheets keep numbers
  sheet.addRow(['Eli', '+44 20 7946 0958', 'B-2']);
  sheet.addRow(['Fay', '12345', 'C-9']);
  sheet.addRow(['Gus', 491513333.5, 'D-1']);
  sheet.addRow(['Hal', null, 'E-4']);
  return { name: 'orders.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
    buffer: Buffer.from(await book.xlsx.writeBuffer()) };
}

const rejectedRows = (page) => page.locator('#wap-rejected li').allInnerTexts();

test('QR login, sheets with good and bad rows, placeholders, paced sending, results and export', async () => {
  const host = new HostBridge();
  const { page, context, errors } = await openTool(host);
  try {
    // The light theme: the tokens exactly as the stylesheet gives them.
    const light = await tokens(page);
    expect(light.values).toEqual(LIGHT);
    expect(light.scheme).toBe('light');
    expect(light.fontSize).toBe('14px');
    await shot(page, 'whatsapp-login-light');

    const standin = await logIn(host, page, 'whatsapp-qr-light');
    await shot(page, 'whatsapp-logged-in');
    expect(await page.locator('#wap-account').innerText()).toContain('+4915112345678');
    await until(() => host.queries.length === 1, 'the account report');
    expect(host.queries[0]).toEqual({ type: 'isp', account: '4915112345678' });

    // A .csv: a national number without a country code, text, and a repeat are reported, not sent.
    await page.locator('#wap-import').setInputFiles(csvFile());
    await until(() => page.locator('#wap-rejected li').count().then((n) => n === 3), 'three rejected csv rows');
    expect(await rejectedRows(page)).toEqual([
      'Row 3: “0151 2222222” has no country code',
      'Row 4: “not a number” is not a phone number',
      'Row 5: “+49 (151) 111-1111” repeats row 2',
    ]);
    expect(await page.locator('#wap-recipient-count').innerText()).toBe('1 recipient');
    // With the country code the national number is read.
    await page.locator('#wap-country').fill('49');
    await until(() => page.locator('#wap-rejected li').count().then((n) => n === 2), 'two rejected csv rows');
    expect(await page.locator('#wap-recipient-count').innerText()).toBe('2 recipients');
    await shot(page, 'whatsapp-csv-import');

    // An .xlsx: the phone column found by its name, numeric cells read exactly, bad rows reported.
    await page.locator('#wap-country').fill('');
    await page.locator('#wap-import').setInputFiles(await xlsxFile());
    await until(async () => (await page.locator('#wap-sheet').innerText()).includes('orders.xlsx'), 'the sheet', 20000);
    expect(await page.locator('#wap-sheet').innerText()).toContain('"Mobile"');
    await until(() => page.locator('#wap-rejected li').count().then((n) => n === 3), 'three rejected xlsx rows');
    expect(await rejectedRows(page)).toEqual([
      'Row 4: “12345” is too short',
      'Row 5: “491513333.5” is not a phone number',
      'Row 6: no phone number',
    ]);
    expect(await page.locator('#wap-recipient-count').innerText()).toBe('2 recipients');
    expect(await page.locator('#wap-recipient-list tbody tr').allInnerTexts()).toEqual([
      expect.stringMatching(/^2\s+\+4915133333333\s+Dora\s+A-17$/), expect.stringMatching(/^3\s+\+442079460958\s+Eli\s+B-2$/),
    ]);

    // Placeholders from the sheet's columns; an unknown one holds the send back.
    await page.locator('#wap-message').fill('Hello {{Name}}, order {{Colour}}');
    expect(await page.locator('#wap-unknown').innerText()).toContain('{{Colour}}');
    expect(await page.locator('#wap-send').isDisabled()).toBe(true);
    await page.locator('#wap-message').fill('Hello {{Name}}, your order ');
    await page.locator('#wap-placeholders button', { hasText: '{{Order}}' }).click();
    await page.locator('#wap-message').press('End');
    await page.locator('#wap-message').pressSequentially(' is ready');
    await until(async () => (await page.locator('#wap-preview').innerText()).includes('Hello Dora, your order A-17 is ready'), 'the preview');
    await shot(page, 'whatsapp-compose');

    // Send with a 10 s pause: one message at once, then the host waits on its clock.
    standin.tell({ do: 'fail', number: '442079460958' });
    await page.locator('#wap-pause').selectOption('10');
    await page.locator('#wap-send').click();
    const first = await standin.wait('send');
    expect(first).toEqual({ ev: 'send', jid: '4915133333333@s.whatsapp.net', content: { text: 'Hello Dora, your order A-17 is ready' } });
    expect((await standin.wait('sleep')).ms).toBe(10000);
    await until(async () => (await page.locator('#wap-progress-text').innerText()).startsWith('1 of 2 done'), 'progress 1 of 2');
    expect(await page.locator('#wap-results tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.status))).toEqual(['sent', 'pending']);
    await shot(page, 'whatsapp-progress');

    standin.tell({ do: 'advance', ms: 10000 });
    await until(() => page.locator('#wap-job').getAttribute('data-state').then((s) => s === 'done'), 'the job to finish');
    expect(await page.locator('#wap-results tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.status))).toEqual(['sent', 'failed']);
    expect(await page.locator('#wap-results tbody tr').nth(1).innerText()).toContain('stand-in refused the message');
    expect(standin.count('send')).toBe(2);
    // The finished job stays until "New message": the same list is not sent again by another click.
    expect(await page.locator('#wap-send').isDisabled()).toBe(true);
    await shot(page, 'whatsapp-results');

    // Export: the results as .xlsx and .csv through wa_save_file.
    await page.locator('#wap-export-xlsx').click();
    await until(() => host.saved.length === 1, 'the xlsx export');
    expect(await page.locator('#wap-saved').innerText()).toMatch(/Saved to \/home\/user\/Downloads\/whatsapp-results-\d{4}-\d\d-\d\d\.xlsx/);
    const book = new ExcelJS.Workbook();
    await book.xlsx.load(readFileSync(host.saved[0]));
    const rows = [];
    book.worksheets[0].eachRow((r) => rows.push(r.values.slice(1)));
    expect(rows).toEqual([
      ['Row', 'Phone', 'Status', 'Detail', 'Message'],
      [2, '4915133333333', 'Sent', 'msg-2-4915133333333', 'Hello Dora, your order A-17 is ready'],
      [3, '442079460958', 'Failed', 'stand-in refused the message', 'Hello Eli, your order B-2 is ready'],
    ]);
    await page.locator('#wap-export-csv').click();
    await until(() => host.saved.length === 2, 'the csv export');
    expect(readFileSync(host.saved[1], 'utf8')).toBe('Row,Phone,Status,Detail,Message\r\n'
      + '2,4915133333333,Sent,msg-2-4915133333333,"Hello Dora, your order A-17 is ready"\r\n'
      + '3,442079460958,Failed,stand-in refused the message,"Hello Eli, your order B-2 is ready"\r\n');
    expect(host.bridge.callsOf('wa_save_file').map((a) => a.name)).toEqual([
      expect.stringMatching(/\.xlsx$/), expect.stringMatching(/\.csv$/),
    ]);

    // Dark: the other set of tokens, and the colour scheme with it.
    await page.locator('#wap-theme').click();
    const dark = await tokens(page);
    expect(dark.values).toEqual(DARK);
    expect(dark.scheme).toBe('dark');
    await shot(page, 'whatsapp-results-dark');
    // A root without the attribute has the light tokens.
    expect((await tokens(page, null)).values).toEqual(LIGHT);
    expect((await tokens(page, 'dark')).values).toEqual(DARK);
    expect(errors).toEqual([]);
  } finally {
    host.stop();
    await context.close();
  }
});

test('a stop ends the job at once; a host restart during a job is reported, nothing sent again', async () => {
  const host = new HostBridge();
  const { page, context, errors } = await openTool(host, { colorScheme: 'dark' });
  try {
    // The system's dark preference picks the dark theme.
    expect((await tokens(page)).values).toEqual(DARK);
    let standin = await logIn(host, page);
    await page.locator('#wap-recipients-text').fill('+49 151 4444444, Ida\n+49 151 5555555, Jo\n+49 151 6666666, Kim\n0151 77, Lu');
    expect(await rejectedRows(page)).toEqual(['Row 4: “0151 77” has no country code']);
    await page.locator('#wap-message').fill('Hi {{Name}}');
    await page.locator('#wap-pause').selectOption('60');
    await page.locator('#wap-send').click();
    await standin.wait('sleep');
    await page.locator('#wap-stop').click();
    await until(() => page.locator('#wap-job').getAttribute('data-state').then((s) => s === 'stopped'), 'the stop');
    expect(await page.locator('#wap-results tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.status))).toEqual(['sent', 'pending', 'pending']);
    expect(standin.count('send')).toBe(1);
    await shot(page, 'whatsapp-stopped-dark');

    // A new job, and the host ends hard while it waits: the restarted host reports it stopped.
    await page.locator('#wap-new').click();
    await page.locator('#wap-send').click();
    await standin.wait('send', 2);
    await standin.wait('sleep', 2);
    await host.kill();
    await until(() => page.locator('#wap-notice').isVisible(), 'the restart notice');
    // The native side starts the host again; the tool asks it for its state.
    host.start();
    standin = await host.standIn();
    await until(() => page.locator('#wap-report').isVisible(), 'the restart report', 20000);
    expect(await page.locator('#wap-report').innerText()).toContain('Stopped: the WhatsApp component restarted during the job. Nothing was sent again. Sent 1 of 3, 2 not sent.');
    await until(async () => (await page.locator('#wap-state').getAttribute('data-state')) === 'open', 'the login from the store');
    standin.tell({ do: 'advance', ms: 600000 });
    await page.locator('#wap-report-dismiss').click();
    await until(() => page.locator('#wap-report').count().then((n) => n === 0), 'the dismissed report');
    expect(standin.count('send')).toBe(0);
    await shot(page, 'whatsapp-after-restart-dark');
    expect(errors).toEqual([]);
  } finally {
    host.stop();
    await context.close();
  }
});

test('an installation without the host shows one steady state: not available, no retry, no notice coming back', async () => {
  const missing = 'The WhatsApp component is missing from this installation.';
  const bridge = new ScriptedBridge({
    get_agent_status: () => status(),
    'plugin:event|listen': () => 1,
    'plugin:event|unlisten': () => null,
    wa_start: () => { throw missing; },
    wa_send: () => { throw missing; },
  });
  const { page, context, errors } = await openTool({ bridge });
  try {
    await page.locator('#wap-unavailable').waitFor();
    expect(await page.locator('#wap-state').innerText()).toBe('Not available in this installation');
    expect(await page.locator('#wap-unavailable').innerText()).toContain(missing);
    // The screen used to ask again every 1.5 s and put the notice back; it stays as it is.
    await page.waitForTimeout(3500);
    expect(bridge.callsOf('wa_send')).toHaveLength(0);
    expect(bridge.callsOf('wa_start')).toHaveLength(1);
    expect(await page.locator('#wap-notice').count()).toBe(0);
    expect(await page.locator('#wap-login').count()).toBe(0);
    expect(await page.locator('#wap-state').innerText()).toBe('Not available in this installation');
    await shot(page, 'whatsapp-unavailable');
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 60000);
