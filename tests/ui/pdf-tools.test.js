// The PDF tools in Chromium against a scripted native side: the catalogue, thumbnails of a PDF made here,
// conversions through the native commands and in the page, results saved, failures shown as their text, OCR
// with the shipped English data, and no request to any origin but the page's own.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ORIGIN, ScriptedBridge, artefactDir, distDir, launch, openUi, uiDir, until } from './support/harness.js';
import { status } from './support/fixtures.js';

const { PDFDocument, StandardFonts, rgb } = createRequire(join(uiDir, 'package.json'))('@cantoo/pdf-lib');

let browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  if (browser) await browser.close();
});

async function fixturePdf(pages = 3) {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (let n = 1; n <= pages; n++) {
    const page = doc.addPage([595, 842]);
    page.drawRectangle({ x: 40, y: 700, width: 515, height: 100, color: rgb(0.15, 0.35, 0.85) });
    page.drawText(`Quarterly report page ${n}`, { x: 50, y: 650, size: 24, font });
    page.drawText('Region', { x: 50, y: 600, size: 12, font });
    page.drawText('Total', { x: 300, y: 600, size: 12, font });
  }
  return Buffer.from(await doc.save());
}

const b64 = (buf) => Buffer.from(buf).toString('base64');
const pdftotext = (bytes) => {
  const f = join(mkdtempSync(join(tmpdir(), 'kiv-pdf-test-')), 'out.pdf');
  writeFileSync(f, bytes);
  return execFileSync('pdftotext', [f, '-'], { encoding: 'utf8' });
};

/** Opens the UI with every request recorded, and the tool `id` opened from the catalogue. */
async function openTool(bridge, id, opts = {}) {
  const ui = await openUi(browser, bridge, opts);
  const requests = [];
  ui.context.on('request', (r) => requests.push(r.url()));
  await ui.page.locator('#tab-tools').click();
  await ui.page.locator('#tool-catalogue').waitFor();
  if (id) await ui.page.locator(`#tool-${id}`).click();
  return { ...ui, requests };
}

function bridgeWith(caps, handlers = {}) {
  return new ScriptedBridge({
    get_agent_status: () => status(),
    pdf_capabilities: () => caps,
    save_to_downloads: ({ name }) => `/home/user/Downloads/${name}`,
    ...handlers,
  });
}

const ALL = { libreOffice: true, ghostscript: true, browser: true };
const NONE = { libreOffice: false, ghostscript: false, browser: false };
const own = (requests) => requests.filter((u) => !u.startsWith(`${ORIGIN}/`) && !u.startsWith('blob:') && !u.startsWith('data:'));
const shot = (page, name) => page.screenshot({ path: join(artefactDir(), `${name}.png`), fullPage: true });

async function waitThumbs(page, label, count) {
  await until(() => page.locator(`[data-thumbs="${label}"] canvas`).count().then((c) => c === count), `${count} ${label} thumbnails`, 30000);
}

test('the catalogue lists the tools; a tool loads its files only when opened', async () => {
  const bridge = bridgeWith(ALL);
  const { page, context, requests, errors } = await openTool(bridge, null);
  try {
    expect(await page.locator('#tool-catalogue li').allInnerTexts()).toEqual([
      expect.stringContaining('Convert'), expect.stringContaining('Optimize'), expect.stringContaining('Organize'), expect.stringContaining('Edit'),
      expect.stringContaining('Security'), expect.stringContaining('Intelligence'),
    ]);
    const scripts = () => requests.filter((u) => /\.(js|mjs)$/.test(u)).map((u) => new URL(u).pathname.replace(/-[A-Za-z0-9_-]{8}\.m?js$/, ''));
    expect(scripts()).toEqual([]);
    await page.locator('#tool-convert').click();
    await page.locator('#convert-options').waitFor();
    expect(scripts()).toEqual(expect.arrayContaining(['/assets/convert', '/assets/PdfToolScreen', '/assets/ui']));
    expect(scripts().some((s) => /tesseract|exceljs|pptxgen/.test(s))).toBe(false);
    await page.locator('#tool-back').click();
    await page.locator('#tool-optimize').waitFor();
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test('the entry script carries none of the document libraries', async () => {
  const assets = join(await distDir(), 'assets');
  const entry = readFileSync(join(assets, readdirSync(assets).find((f) => /^index-.*\.js$/.test(f))), 'utf8');
  // The production build's entry was about 283 KB before the tools; the catalogue of twenty tools with their tabs
  // and icons brings it to about 300 KB. (A build made by the tests themselves runs in the test mode, with the
  // framework's larger development build.)
  if (process.env.KIV_UI_DIST_DIR) expect(entry.length).toBeLessThan(320_000);
  for (const marker of ['GlobalWorkerOptions', 'PDFDocument', 'traineddata', 'Packer', 'Workbook']) expect(entry).not.toContain(marker);
});

test('a PDF made here shows its page thumbnails, rendered in the module worker from /assets/', async () => {
  const bridge = bridgeWith(NONE);
  const { page, context, requests, errors } = await openTool(bridge, 'convert');
  try {
    await page.locator('#op-pdf-images').click();
    await page.locator('#pdf-file-input').setInputFiles({ name: 'report.pdf', mimeType: 'application/pdf', buffer: await fixturePdf(3) });
    await waitThumbs(page, 'Document', 3);
    // The drawn page is not blank: the blue band at its top has blue pixels.
    const blue = await page.locator('[data-thumbs="Document"] canvas').first().evaluate((c) => {
      const d = c.getContext('2d').getImageData(Math.floor(c.width / 2), Math.floor(c.height * 0.12), 1, 1).data;
      return d[2] > 150 && d[0] < 100;
    });
    expect(blue).toBe(true);
    expect(requests.some((u) => /\/assets\/pdfWorker-[^/]+\.js$/.test(u))).toBe(true);
    expect(own(requests)).toEqual([]);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test('the native conversions are hidden when no program is found, offered when it is', async () => {
  for (const [caps, shown] of [
    [NONE, []],
    [{ ...NONE, libreOffice: true }, ['office']],
    [{ ...NONE, browser: true }, ['web']],
    [ALL, ['office', 'web']],
  ]) {
    const { page, context } = await openTool(bridgeWith(caps), 'convert');
    try {
      await page.locator('#op-images').waitFor();
      const present = [];
      for (const id of ['office', 'web']) if (await page.locator(`#op-${id}`).count()) present.push(id);
      expect(present).toEqual(shown);
    } finally {
      await context.close();
    }
  }
});

test('an office document converted by the native side is previewed and saved', async () => {
  const pdf = await fixturePdf(2);
  const bridge = bridgeWith(ALL, { office_to_pdf: () => b64(pdf) });
  const { page, context, requests } = await openTool(bridge, 'convert');
  try {
    await page.locator('#op-office[aria-checked="true"]').waitFor();
    const docx = Buffer.from('PK\x03\x04 not really a document');
    await page.locator('#pdf-file-input').setInputFiles({ name: 'Minutes.DOCX', mimeType: 'application/octet-stream', buffer: docx });
    await page.locator('#convert-run').click();
    await waitThumbs(page, 'Result', 2);
    expect(bridge.callsOf('office_to_pdf')).toEqual([{ name: 'Minutes.DOCX', data: b64(docx) }]);
    await page.locator('#pdf-save').click();
    await page.locator('#pdf-saved').getByText('Saved to /home/user/Downloads/Minutes.pdf').waitFor();
    expect(bridge.callsOf('save_to_downloads')).toEqual([{ name: 'Minutes.pdf', base64: b64(pdf) }]);
    expect(own(requests)).toEqual([]);
  } finally {
    await context.close();
  }
});

test('failures of the native side and of saving are shown as their text', async () => {
  const cases = [
    ['office', 'office_to_pdf', 'LibreOffice could not process the file', { name: 'a.odt', buffer: Buffer.from('x') }],
    ['web', 'html_to_pdf', 'enter a full web address, like https://example.com/', null],
  ];
  for (const [op, command, text, file] of cases) {
    const bridge = bridgeWith(ALL, { [command]: () => { throw text; } });
    const { page, context } = await openTool(bridge, 'convert');
    try {
      await page.locator(`#op-${op}`).click();
      if (file) await page.locator('#pdf-file-input').setInputFiles({ ...file, mimeType: 'application/octet-stream' });
      else await page.locator('#web-url').fill('example.com');
      await page.locator('#convert-run').click();
      await until(async () => (await page.locator('#pdf-error [data-notice-text]').count()) === 1, 'the failure');
      expect(await page.locator('#pdf-error [data-notice-text]').innerText()).toBe(text);
    } finally {
      await context.close();
    }
  }
  // Optimize: Ghostscript's failure, then a refused save.
  const bridge = bridgeWith(ALL, {
    ghostscript_pdf: ({ mode }) => { if (mode === 'repair') throw 'Ghostscript failed: **** Error: file damaged'; return b64(Buffer.from('%PDF-1.5\n%%EOF')); },
    save_to_downloads: () => { throw 'invalid file'; },
  });
  const { page, context } = await openTool(bridge, 'optimize');
  try {
    await page.locator('#op-repair').click();
    await page.locator('#pdf-file-input').setInputFiles({ name: 'scan.pdf', mimeType: 'application/pdf', buffer: await fixturePdf(1) });
    await page.locator('#optimize-run').click();
    await page.locator('#pdf-error').getByText('Ghostscript failed: **** Error: file damaged', { exact: true }).waitFor();
  } finally {
    await context.close();
  }
});

test('Optimize compresses through Ghostscript and shows the size before and after', async () => {
  const input = await fixturePdf(3);
  // One blank page: under a kilobyte, so the note gives the result in bytes.
  const blank = await PDFDocument.create();
  blank.addPage([595, 842]);
  const smaller = Buffer.from(await blank.save());
  const bridge = bridgeWith(ALL, { ghostscript_pdf: () => b64(smaller) });
  const { page, context } = await openTool(bridge, 'optimize');
  try {
    await page.locator('#op-compress-extreme').click();
    await page.locator('#pdf-file-input').setInputFiles({ name: 'report.pdf', mimeType: 'application/pdf', buffer: input });
    await waitThumbs(page, 'Document', 3);
    await page.locator('#optimize-run').click();
    await waitThumbs(page, 'Result', 1);
    expect(bridge.callsOf('ghostscript_pdf')).toEqual([{ data: b64(input), mode: 'compress-extreme' }]);
    const note = await page.locator('#pdf-result-note').innerText();
    expect(note).toMatch(/^Before: [\d.]+ KB · After: \d+ B \(-\d+%\)$/);
    await page.locator('#pdf-save').click();
    await page.locator('#pdf-saved').waitFor();
    expect(bridge.callsOf('save_to_downloads')[0].name).toBe('report-compressed.pdf');
  } finally {
    await context.close();
  }
  // Without Ghostscript only OCR is offered.
  const none = await openTool(bridgeWith(NONE), 'optimize');
  try {
    await none.page.locator('#gs-missing').waitFor();
    expect(await none.page.locator('[role="radio"]').allInnerTexts()).toEqual(['Make searchable (OCR)']);
  } finally {
    await none.context.close();
  }
});

test('PDF to Word, PowerPoint and Excel carry the extracted text', async () => {
  const bridge = bridgeWith(NONE);
  const { page, context, requests } = await openTool(bridge, 'convert');
  try {
    const pdf = await fixturePdf(2);
    for (const [op, ext] of [['pdf-docx', 'docx'], ['pdf-pptx', 'pptx'], ['pdf-xlsx', 'xlsx']]) {
      await page.locator(`#op-${op}`).click();
      await page.locator('#pdf-file-input').setInputFiles({ name: 'report.pdf', mimeType: 'application/pdf', buffer: pdf });
      await page.locator('#convert-run').click();
      await page.locator('#pdf-result-summary').getByText(`report.${ext}`, { exact: false }).waitFor({ timeout: 30000 });
      await page.locator('#pdf-save').click();
      await page.locator('#pdf-saved').waitFor();
      const saved = bridge.callsOf('save_to_downloads').at(-1);
      expect(saved.name).toBe(`report.${ext}`);
      const zip = Buffer.from(saved.base64, 'base64');
      expect(zip.subarray(0, 2).toString('latin1')).toBe('PK');
      // The text sits in the (deflated) parts of the package; its presence is checked through unzip.
      const f = join(mkdtempSync(join(tmpdir(), 'kiv-office-')), `out.${ext}`);
      writeFileSync(f, zip);
      const xml = execFileSync('unzip', ['-p', f], { encoding: 'utf8', maxBuffer: 64 << 20 });
      expect(xml).toContain('Quarterly report page 2');
    }
    expect(own(requests)).toEqual([]);
  } finally {
    await context.close();
  }
});

test('OCR recognises a word of a scanned page with the shipped English data', async () => {
  const bridge = bridgeWith(NONE);
  const { page, context, requests, errors } = await openTool(bridge, 'optimize');
  try {
    // The "scan": a word drawn to a PNG in the browser, put on a page as an image only.
    const png = Buffer.from(await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 900; c.height = 300;
      const g = c.getContext('2d');
      g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
      g.fillStyle = '#111'; g.font = 'bold 110px DejaVu Sans, sans-serif'; g.textBaseline = 'middle';
      g.fillText('Harbour', 60, 150);
      return c.toDataURL('image/png').split(',')[1];
    }), 'base64');
    const doc = await PDFDocument.create();
    const img = await doc.embedPng(png);
    doc.addPage([450, 150]).drawImage(img, { x: 0, y: 0, width: 450, height: 150 });
    const scan = Buffer.from(await doc.save());
    expect(pdftotext(scan).trim()).toBe('');

    await page.locator('#pdf-file-input').setInputFiles({ name: 'scan.pdf', mimeType: 'application/pdf', buffer: scan });
    await waitThumbs(page, 'Document', 1);
    await page.locator('#optimize-run').click();
    await page.locator('#pdf-result-note, #pdf-error').first().waitFor({ timeout: 120000 });
    expect(await page.locator('#pdf-error').count()).toBe(0);
    expect(await page.locator('#pdf-result-note').innerText()).toMatch(/Harbour/);
    await page.locator('#pdf-save').click();
    await page.locator('#pdf-saved').waitFor();
    const saved = bridge.callsOf('save_to_downloads')[0];
    expect(saved.name).toBe('scan-searchable.pdf');
    expect(pdftotext(Buffer.from(saved.base64, 'base64'))).toMatch(/Harbour/);
    expect(requests.some((u) => /\/assets\/eng\.traineddata-[^/]+\.gz$/.test(u))).toBe(true);
    expect(requests.some((u) => /\/assets\/tesseract-core-simd-lstm\.wasm-[^/]+\.js$/.test(u))).toBe(true);
    expect(own(requests)).toEqual([]);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 180000);

// The colour of the band drawn across the top of every page of fixturePdf.
const BAND = [38, 89, 217];

/** A screenshot decoded in a blank page of its own: its mean luminance (0 to 1) and its pixels of `rgb`. */
async function shotPixels(png, rgb) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    return await page.evaluate(async ({ src, rgb }) => {
      const img = new Image();
      img.src = src;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      let luminance = 0;
      let matching = 0;
      for (let i = 0; i < d.length; i += 4) {
        luminance += (0.2126 * d[i] + 0.7152 * d[i + 1] + 0.0722 * d[i + 2]) / 255;
        if (rgb.every((v, k) => Math.abs(d[i + k] - v) <= 8)) matching++;
      }
      return { luminance: luminance / (d.length / 4), matching };
    }, { src: `data:image/png;base64,${png.toString('base64')}`, rgb });
  } finally {
    await context.close();
  }
}

test('the catalogue, Convert and Optimize show in both colour schemes, with the pages drawn', async () => {
  const pdf = await fixturePdf(4);
  for (const scheme of ['light', 'dark']) {
    const bridge = bridgeWith(ALL, { ghostscript_pdf: () => b64(pdf) });
    const { page, context, errors } = await openTool(bridge, null, { colorScheme: scheme, viewport: { width: 1000, height: 760 } });
    // Each shot is mostly the scheme's background; every thumbnail shows its page's blue band (some 1700 pixels
    // at this size), and the catalogue shows none.
    const check = async (name, thumbnails) => {
      const got = await shotPixels(await shot(page, `pdf-${name}-${scheme}`), BAND);
      if (scheme === 'dark') expect(got.luminance, name).toBeLessThan(0.35);
      else expect(got.luminance, name).toBeGreaterThan(0.6);
      if (thumbnails) expect(got.matching, name).toBeGreaterThan(thumbnails * 1000);
      else expect(got.matching, name).toBeLessThan(50);
    };
    try {
      expect(await page.locator('#tool-catalogue li').count()).toBe(6);
      await check('catalogue', 0);
      await page.locator('#tool-convert').click();
      await page.locator('#op-pdf-docx').click();
      await page.locator('#pdf-file-input').setInputFiles({ name: 'report.pdf', mimeType: 'application/pdf', buffer: pdf });
      await waitThumbs(page, 'Document', 4);
      await page.locator('#op-pdf-docx[aria-checked="true"]').waitFor();
      await check('convert', 4);
      await page.locator('#tool-back').click();
      await page.locator('#tool-optimize').click();
      await page.locator('#pdf-file-input').setInputFiles({ name: 'report.pdf', mimeType: 'application/pdf', buffer: pdf });
      await waitThumbs(page, 'Document', 4);
      await page.locator('#optimize-run').click();
      await waitThumbs(page, 'Result', 4);
      // The same document back from Ghostscript: nothing smaller, and the note says the original is kept.
      expect(await page.locator('#pdf-result-note').innerText()).toMatch(/\(Before: [\d.]+ KB · After: [\d.]+ KB \(0%\)\), so the original is kept\.$/);
      await check('optimize', 8);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  }
}, 120000);
