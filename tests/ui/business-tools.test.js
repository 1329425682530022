// The twelve business tools in Chromium against a scripted native side: each is filled in as a user would,
// its figures are read off the screen, the document tools' PDFs (made by the page's converter and saved
// through save_to_downloads) are read back with pdftotext, typed markup stays text, inputs survive switching
// tools, and every tool is photographed.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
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

const pdftotext = (bytes, layout = true) => {
  const f = join(mkdtempSync(join(tmpdir(), 'kiv-biz-test-')), 'out.pdf');
  writeFileSync(f, bytes);
  return execFileSync('pdftotext', [...(layout ? ['-layout'] : []), f, '-'], { encoding: 'utf8' });
};
const squash = (t) => t.replace(/\s+/g, ' ');

function bizBridge() {
  return new ScriptedBridge({
    get_agent_status: () => status(),
    save_to_downloads: ({ name }) => `/home/user/Downloads/${name}`,
  });
}

async function openBusiness(bridge, opts) {
  const ui = await openUi(browser, bridge, opts);
  await ui.page.locator('#tab-tools').click();
  await ui.page.locator('#tools-group-business').click();
  return ui;
}

async function openTool(page, id) {
  if (await page.locator('#tool-back').count()) await page.locator('#tool-back').click();
  await page.locator('#tools-group-business').click();
  await page.locator(`#tool-${id}`).click();
  await page.locator('[id^="free-tool-"]').waitFor();
}

/** Fills rows of a RowsEditor: `rows` of { column: text }, adding rows as needed. */
async function fillRows(page, id, rows) {
  for (let i = 0; i < rows.length; i++) {
    if ((await page.locator(`#${id} tr[data-row]`).count()) <= i) await page.locator(`#${id}-add`).click();
    for (const [key, value] of Object.entries(rows[i])) {
      const cell = page.locator(`#${id}-${i}-${key}`);
      if (typeof value === 'boolean') await cell.setChecked(value);
      else await cell.fill(value);
    }
  }
}

const figure = (page, id) => page.locator(`[data-figure="${id}"]`).innerText();

async function exportPdf(page, bridge) {
  const before = bridge.callsOf('save_to_downloads').length;
  await page.locator('#doc-export').click();
  await until(() => bridge.callsOf('save_to_downloads').length === before + 1, 'the PDF to be saved', 60000);
  await page.locator('#doc-saved').waitFor();
  const { name, base64 } = bridge.callsOf('save_to_downloads')[before];
  const bytes = Buffer.from(base64, 'base64');
  expect(bytes.subarray(0, 5).toString()).toBe('%PDF-');
  writeFileSync(join(artefactDir(), name), bytes);
  return { name, text: pdftotext(bytes) };
}

test('invoice: mixed tax rates and a discount, exported as a PDF whose text is the document', async () => {
  const bridge = bizBridge();
  const { page, context, errors } = await openBusiness(bridge);
  try {
    await openTool(page, 'invoice');
    await page.locator('#doc-number').fill('INV-2026-042');
    await page.locator('#doc-date').fill('2026-03-02');
    await page.locator('#doc-due').fill('2026-04-01');
    await page.locator('#seller-name').fill('<b>Acme & Sons</b>');
    await page.locator('#seller-details').fill('12 Harbour Road\nPortsmouth');
    await page.locator('#buyer-name').fill('Northwind Ltd <script>alert(1)</script>');
    await page.locator('#buyer-details').fill('1 Main Street');
    await fillRows(page, 'items', [
      { description: 'Widgets', qty: '3', price: '19.99', tax: '20' },
      { description: 'Cable, per metre', qty: '2.5', price: '8.10', discount: '10', tax: '5' },
      { description: 'Installation', qty: '1', price: '100.00', tax: '0' },
    ]);
    await page.locator('#doc-discount').fill('5');
    expect(await figure(page, 'subtotal')).toBe('$178.20');
    expect(await figure(page, 'discount')).toBe('$8.91');
    expect(await figure(page, 'tax')).toBe('$12.26');
    expect(await figure(page, 'total')).toBe('$181.55');
    await page.locator('#doc-rounding').selectOption('half-even');
    expect(await figure(page, 'total')).toBe('$181.54');
    await page.locator('#doc-rounding').selectOption('half-up');

    // A wrong number is marked and blocks the figures.
    await page.locator('#items-0-qty').fill('3,x');
    await page.locator('#tool-input-error').waitFor();
    expect(await page.locator('[data-field-error]').first().innerText()).toBe('Enter a number, like 12.50');
    await page.locator('#items-0-qty').fill('3');

    const { name, text } = await exportPdf(page, bridge);
    expect(name).toBe('invoice-INV-2026-042.pdf');
    const flat = squash(text);
    for (const want of ['Invoice', 'INV-2026-042', 'Mar 2, 2026', 'Apr 1, 2026', '<b>Acme & Sons</b>', 'Northwind Ltd <script>alert(1)</script>',
      'Cable, per metre', '$178.20', '-$8.91', 'Tax 20% on $56.97 $11.39', 'Tax 5% on $17.32 $0.87', 'Total due $181.55', 'Payment within 30 days']) {
      expect(flat).toContain(want);
    }
    // The preview is the same document in a frame that runs nothing.
    expect(await page.locator('#doc-preview').getAttribute('sandbox')).toBe('');
    await page.screenshot({ path: join(artefactDir(), 'business-invoice.png'), fullPage: true });
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});
