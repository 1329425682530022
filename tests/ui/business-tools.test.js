// The twelve business tools in Chromium against a scripted native side: each is filled in as a user would,
// its figures are read off the screen, the document tools' PDFs (made by the page's converter and saved
// through save_to_downloads) are read back with pdftotext, typed markup stays text, inputs survive switching
// tools, and every tool is photographed.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ScriptedBridge, artefactDir, launch, openUi, uiDir, until } from './support/harness.js';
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
  const file = join(artefactDir(), name);
  writeFileSync(file, bytes);
  return { name, file, text: pdftotext(bytes) };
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
    // A logo must be a PNG or JPEG; the product's own icon is one.
    await page.locator('#logo-input').setInputFiles({ name: 'logo.svg', mimeType: 'image/svg+xml', buffer: Buffer.from('<svg onload="alert(1)"/>') });
    await page.getByText('The logo must be a PNG or JPEG image.').waitFor();
    await page.locator('#logo-input').setInputFiles(join(uiDir, 'src/assets/kiv-icon.png'));
    await page.locator('#logo-preview').waitFor();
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
    expect(await page.locator('[data-field-error]').first().innerText()).toBe('Enter a number, like 12.50, with no thousands separators');
    // "1,000" in an English locale is refused, never read as 1.
    await page.locator('#items-0-qty').fill('1,000');
    expect(await page.locator('#items-0-qty').getAttribute('aria-invalid')).toBe('true');
    await page.locator('#items-0-qty').fill('3');

    const { name, text, file } = await exportPdf(page, bridge);
    expect(name).toBe('invoice-INV-2026-042.pdf');
    expect(execFileSync('pdfimages', ['-list', file], { encoding: 'utf8' }).trim().split('\n').length).toBe(3);
    const flat = squash(text);
    for (const want of ['Invoice', 'INV-2026-042', 'Mar 2, 2026', 'Apr 1, 2026', '<b>Acme & Sons</b>', 'Northwind Ltd <script>alert(1)</script>',
      'Cable, per metre', '$178.20', '-$8.91', 'Tax 20% on $56.97 $11.39', 'Tax 5% on $17.32 $0.87', 'Total due $181.55', 'Payment within 30 days']) {
      expect(flat).toContain(want);
    }
    // The preview is the same document in a frame that runs nothing.
    expect(await page.locator('#doc-preview').getAttribute('sandbox')).toBe('');
    const preview = page.frameLocator('#doc-preview');
    expect(await preview.locator('h1').innerText()).toBe('Invoice');
    expect(await preview.locator('.party .name').innerText()).toBe('Northwind Ltd <script>alert(1)</script>');
    expect(await preview.locator('script').count()).toBe(0);
    await page.screenshot({ path: join(artefactDir(), 'business-invoice.png'), fullPage: true });
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 120000);

const fill = (sel) => async (page) => {
  for (const [id, value] of Object.entries(sel)) await page.locator(`#${id}`).fill(value);
};

// Each tool filled with the hand-worked figures of the formula table; the document tools also export.
const TOOLS = [
  {
    id: 'estimate',
    steps: [fill({ 'doc-number': 'EST-7', 'doc-date': '2026-05-04', 'doc-valid': '2026-06-03', 'seller-name': 'Acme', 'buyer-name': 'Globex' }),
      (page) => fillRows(page, 'items', [{ description: 'Design work', qty: '1', price: '0.1' }, { description: 'Review', qty: '1', price: '0.2' }])],
    figures: { subtotal: '$0.30', total: '$0.30' },
    pdf: ['Estimate', 'EST-7', 'Valid until Jun 3, 2026', 'Design work', 'Estimated total $0.30', 'Accepted by'],
  },
  {
    id: 'receipt',
    steps: [fill({ 'doc-number': 'R-1', 'doc-date': '2026-01-15', 'doc-method': 'Cash', 'seller-name': 'Corner Café', 'buyer-name': 'J. Doe', 'doc-paid': '20' }),
      (page) => fillRows(page, 'items', [{ description: 'Sandwich', qty: '2', price: '4.75', tax: '8' }])],
    figures: { total: '$10.26', change: '$9.74' },
    pdf: ['Receipt', 'Paid by Cash', 'Corner Caf', 'Tax 8% on $9.50 $0.76', 'Total $10.26', 'Paid $20.00', 'Change $9.74'],
  },
  {
    id: 'payslip',
    steps: [fill({ 'employer-name': 'Acme Payroll', 'employee-name': 'Ana Silva', 'employee-id': 'E-104', 'period-start': '2026-02-01', 'period-end': '2026-02-28', 'pay-date': '2026-03-01' }),
      (page) => fillRows(page, 'earnings', [{ label: 'Regular', qty: '160', rate: '25.50' }, { label: 'Overtime', qty: '10', rate: '38.25' }]),
      (page) => fillRows(page, 'pct', [{ label: 'Income tax', percent: '18' }, { label: 'Social security', percent: '7.65' }, { label: 'Pension', percent: '5' }]),
      (page) => fillRows(page, 'fixed', [{ label: 'Health plan', amount: '120' }])],
    figures: { gross: '$4,462.50', deductions: '$1,487.76', net: '$2,974.74' },
    pdf: ['Payslip', 'Ana Silva', 'Employee no. E-104', 'Feb 1, 2026 – Feb 28, 2026', 'Overtime 10 $38.25 $382.50', 'Social security 7.65% $341.38',
      'Pension 5% $223.13', 'Health plan $120.00', 'Net pay $2,974.74'],
  },
  {
    id: 'expenses',
    steps: [fill({ employee: 'Sam Lee', purpose: 'Client visit', 'period-start': '2026-04-01', 'period-end': '2026-04-30', advance: '100' }),
      (page) => fillRows(page, 'expenses', [
        { date: '2026-04-02', category: 'Travel', description: 'Train', amount: '120.40' },
        { date: '2026-04-02', category: 'Meals', description: 'Lunch', amount: '18.90' },
        { date: '2026-04-03', category: 'Travel', description: 'Taxi', amount: '35.10' },
        { date: '2026-04-03', category: 'Lodging', description: 'Hotel (company card)', amount: '289', reimbursable: false },
      ])],
    figures: { total: '$463.40', reimbursable: '$174.40', due: '$74.40' },
    pdf: ['Expense report', 'Sam Lee', 'Hotel (company card) No $289.00', 'Travel $155.50', 'Advance received -$100.00', 'Due to the employee $74.40'],
  },
  {
    id: 'income',
    steps: [fill({ company: 'Initech', 'period-start': '2026-01-01', 'period-end': '2026-12-31', 'tax-rate': '21' }),
      (page) => fillRows(page, 'revenue', [{ label: 'Product sales', amount: '120000' }, { label: 'Services', amount: '5000.50' }]),
      (page) => fillRows(page, 'cogs', [{ label: 'Materials', amount: '50000' }, { label: 'Freight', amount: '2500.25' }]),
      (page) => fillRows(page, 'opex', [{ label: 'Salaries', amount: '30000' }, { label: 'Rent', amount: '12000' }, { label: 'Marketing', amount: '4500.75' }]),
      (page) => fillRows(page, 'other', [{ label: 'Interest', amount: '-1200' }])],
    figures: { 'gross-profit': '$72,500.25', 'operating-income': '$25,999.50', 'pre-tax': '$24,799.50', tax: '$5,207.90', 'net-income': '$19,591.60' },
    pdf: ['Income statement', 'Initech', 'Total revenue $125,000.50', 'Gross margin 58%', 'Income tax (21%) $5,207.90', 'Net income $19,591.60', 'Net margin 15.67%'],
  },
  {
    id: 'planner',
    steps: [fill({ 'plan-name': 'Household', savings: '5000', goal: '20000', return: '6' }),
      (page) => fillRows(page, 'income', [{ label: 'Salary', amount: '4200' }, { label: 'Side work', amount: '300' }]),
      (page) => fillRows(page, 'expenses', [{ label: 'Rent', amount: '1500' }, { label: 'Food', amount: '400' }, { label: 'Transport', amount: '250' }, { label: 'Other', amount: '350' }])],
    figures: { surplus: '$2,000.00', 'savings-rate': '44.44%', reached: '8 months (0 y 8 m)', balance: '$21,486.35' },
    pdf: ['Financial plan', 'Household', 'Monthly surplus $2,000.00', 'Goal reached after 8 months', '8 $96.95 $21,486.35'],
  },
  {
    id: 'tasks',
    steps: [fill({ company: 'Acme', project: 'Web shop', rate: '85' }),
      (page) => fillRows(page, 'tasks', [{ name: 'Design', optimistic: '4', likely: '6', pessimistic: '14' }, { name: 'Review', optimistic: '2', likely: '3', pessimistic: '4' },
        { name: 'Build', optimistic: '8', likely: '12', pessimistic: '20' }])],
    figures: { expected: '22.67 h', sigma: '2.62 h', buffered: '25.29 h', cost: '$1,926.95' },
    pdf: ['Task estimate', 'Web shop', 'Build 8 12 20 12.67 2', 'Expected cost $1,926.95', 'Cost with buffer $2,149.65'],
  },
  {
    id: 'forecast',
    steps: [fill({ start: '10000', growth: '5', churn: '2', months: '5' })],
    figures: { total: '$53,091.36', last: '$11,255.09' },
  },
  {
    id: 'project-cost',
    steps: [(page) => fillRows(page, 'labour', [{ role: 'Developer', hours: '40', rate: '75' }, { role: 'Designer', hours: '12.5', rate: '60' }]),
      (page) => fillRows(page, 'costs', [{ label: 'Hardware', amount: '1200' }, { label: 'Licences', amount: '349.99' }]),
      fill({ overhead: '15', contingency: '10', margin: '20' })],
    figures: { direct: '$5,299.99', overhead: '$795.00', contingency: '$609.50', 'total-cost': '$6,704.49', price: '$8,380.61' },
  },
  {
    id: 'discount',
    steps: [fill({ price: '80', first: '25', second: '10', tax: '8' })],
    figures: { 'after-first': '$60.00', sale: '$54.00', savings: '$26.00', tax: '$4.32', final: '$58.32' },
  },
  {
    id: 'markup',
    steps: [fill({ cost: '10' }), async (page) => { await page.locator('#choice-margin').click(); await page.locator('#margin').fill('40'); }],
    figures: { price: '$16.67', profit: '$6.67', markup: '66.7%', margin: '40.01%' },
  },
];

test.each(TOOLS.map((t) => [t.id, t]))('%s: its figures, its PDF read back with pdftotext, and a screenshot', async (_id, tool) => {
  const bridge = bizBridge();
  const { page, context, errors } = await openBusiness(bridge);
  try {
    await openTool(page, tool.id);
    for (const step of tool.steps) await step(page);
    const got = {};
    for (const id of Object.keys(tool.figures)) got[id] = await figure(page, id);
    expect(got).toEqual(tool.figures);
    if (tool.pdf) {
      const { text } = await exportPdf(page, bridge);
      const flat = squash(text);
      for (const want of tool.pdf) expect(flat, want).toContain(want);
    } else {
      expect(await page.locator('#doc-export').count()).toBe(0);
    }
    await page.screenshot({ path: join(artefactDir(), `business-${tool.id}.png`), fullPage: true });
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 120000);

test('inputs survive switching tools and tabs; a bad number is marked until it is mended', async () => {
  const bridge = bizBridge();
  const { page, context, errors } = await openBusiness(bridge);
  const requests = [];
  context.on('request', (r) => requests.push(new URL(r.url()).pathname));
  try {
    expect(await page.locator('#tool-catalogue li').count()).toBe(12);
    await page.screenshot({ path: join(artefactDir(), 'business-catalogue.png'), fullPage: true });
    await openTool(page, 'discount');
    await page.locator('#price').fill('199.99');
    await page.locator('#first').fill('150');
    expect(await page.locator('[data-field-error]').innerText()).toBe('Must be at most 100');
    expect(await page.locator('#first').getAttribute('aria-invalid')).toBe('true');
    await page.locator('#tool-input-error').waitFor();
    await page.locator('#first').fill('15');
    await openTool(page, 'invoice');
    await page.locator('#buyer-name').fill('Kept Customer');
    await page.locator('#tab-home').click();
    await page.locator('#tab-tools').click();
    await openTool(page, 'discount');
    expect(await page.locator('#price').inputValue()).toBe('199.99');
    expect(await figure(page, 'sale')).toBe('$169.99');
    await openTool(page, 'invoice');
    expect(await page.locator('#buyer-name').inputValue()).toBe('Kept Customer');
    // Tool after tool, each file is fetched once; the PDF converter only when a document is exported.
    const scripts = requests.filter((u) => u.endsWith('.js'));
    expect(scripts.length).toBeGreaterThan(0);
    expect(new Set(scripts).size).toBe(scripts.length);
    expect(scripts.filter((u) => u.includes('/htmlToPdf-'))).toEqual([]);
    await page.locator('#doc-export').click();
    await page.locator('#doc-saved').waitFor();
    expect(requests.filter((u) => u.includes('/htmlToPdf-'))).toHaveLength(1);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 120000);

test('a calculator in the dark colour scheme', async () => {
  const { page, context, errors } = await openBusiness(bizBridge(), { colorScheme: 'dark' });
  try {
    await openTool(page, 'project-cost');
    await page.screenshot({ path: join(artefactDir(), 'business-project-cost-dark.png'), fullPage: true });
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 120000);

test('a German user gets German money and dates in the screen and the PDF', async () => {
  const bridge = bizBridge();
  const ui = await openUi(browser, bridge, { locale: 'de-DE' });
  const { page, context } = ui;
  try {
    await page.locator('#tab-tools').click();
    await page.locator('#tools-group-business').click();
    await openTool(page, 'invoice');
    await page.locator('#doc-currency').selectOption('EUR');
    await page.locator('#doc-date').fill('2026-03-02');
    // The PDF's font writes Latin, Greek and Cyrillic letters; one beyond it is marked, not dropped or fatal.
    await page.locator('#seller-name').fill('Müller Łódź Ωmega Жук 東 GmbH');
    await fillRows(page, 'items', [{ description: 'Beratung', qty: '2', price: '1234.5', tax: '19' }]);
    expect(await page.locator('#items-0-price').getAttribute('aria-invalid')).toBe('true');
    await page.locator('#items-0-price').fill('1234,5');
    expect(await figure(page, 'total')).toBe('2.938,11\u00a0€');
    const { text } = await exportPdf(page, bridge);
    expect(squash(text)).toContain('2.938,11 €');
    expect(squash(text)).toContain('02.03.2026');
    expect(squash(text)).toContain('Müller Łódź Ωmega Жук ? GmbH');
  } finally {
    await context.close();
  }
}, 120000);

test('a long invoice flows onto further pages: no row is cut and nothing runs into the page margins', async () => {
  const bridge = bizBridge();
  const { page, context, errors } = await openBusiness(bridge);
  try {
    await openTool(page, 'invoice');
    await page.locator('#doc-number').fill('LONG-1');
    const rows = Array.from({ length: 45 }, (_, i) => ({ description: `Item ${i + 1}`, qty: '1', price: '1.10' }));
    await fillRows(page, 'items', rows);
    expect(await figure(page, 'total')).toBe('$49.50');
    const before = bridge.callsOf('save_to_downloads').length;
    await page.locator('#doc-export').click();
    await until(() => bridge.callsOf('save_to_downloads').length === before + 1, 'the PDF to be saved', 60000);
    const bytes = Buffer.from(bridge.callsOf('save_to_downloads')[before].base64, 'base64');
    const f = join(mkdtempSync(join(tmpdir(), 'kiv-biz-test-')), 'long.pdf');
    writeFileSync(f, bytes);
    const pages = Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [f], { encoding: 'utf8' }))[1]);
    expect(pages).toBe(2);
    // Word boxes of every page: inside the page with room at the top and bottom, and each item exactly once.
    const html = execFileSync('pdftotext', ['-bbox', f, '-'], { encoding: 'utf8' });
    const words = [...html.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)]
      .map((m) => ({ yMin: +m[2], yMax: +m[4], text: m[5] }));
    for (const w of words) {
      expect(w.yMin, w.text).toBeGreaterThan(30);
      expect(w.yMax, w.text).toBeLessThan(841.89 - 30);
    }
    const text = squash(pdftotext(bytes, false));
    for (let i = 1; i <= 45; i++) expect(text.split(`Item ${i} `).length - 1, `Item ${i}`).toBe(1);
    expect(squash(execFileSync('pdftotext', ['-f', '2', '-l', '2', '-layout', f, '-'], { encoding: 'utf8' }))).toContain('Total due $49.50');
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 120000);
