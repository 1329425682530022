// Edit in Chromium against a scripted native side: a drawn signature and a diagonal watermark are found by
// poppler where they were put on the preview, also on a page turned a quarter and cropped; page numbers,
// header and footer, text the standard font cannot write, and filling and flattening a form.
import { launch, until } from './support/harness.js';
import { bridgeWith, foreign, openTool, pdfLib, pdffonts, pdftotext, pickFiles, renderedPage, saveResult, shot, shownError, textPdf } from './support/pdfs.js';

const { PDFDocument, StandardFonts, degrees } = pdfLib;

let browser;
beforeAll(async () => { browser = await launch(); });
afterAll(async () => { if (browser) await browser.close(); });

/** Page 1: media box 600 x 800, crop box 20 30 420 630, turned 90°; page 2: plain A4. */
const turnedPdf = () => textPdf('Sig', 2, [600, 800], (page, n) => {
  if (n === 1) {
    page.setCropBox(20, 30, 400, 600);
    page.setRotation(degrees(90));
  }
});

async function clickPreview(page, fx, fy) {
  const canvas = page.locator('#page-preview canvas');
  await canvas.waitFor({ timeout: 30000 });
  const preview = page.locator('#page-preview');
  await preview.scrollIntoViewIfNeeded();
  const b = await preview.boundingBox();
  await preview.click({ position: { x: fx * b.width, y: fy * b.height } });
}

/** The bounding box and centre of the pixels of a page that `match` picks, as fractions of the page. */
function inkOf(bytes, pageNo, match) {
  const img = renderedPage(bytes, pageNo, 36);
  let n = 0; let sx = 0; let sy = 0; let x0 = Infinity; let y0 = Infinity; let x1 = -1; let y1 = -1;
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      if (!match(img.at(x, y))) continue;
      n++; sx += x; sy += y;
      x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
    }
  }
  return { n, cx: sx / n / img.width, cy: sy / n / img.height, w: (x1 - x0 + 1) / img.width, h: (y1 - y0 + 1) / img.height, width: img.width, height: img.height };
}
const blue = ([r, g, b]) => b - r > 40 && r < 200;
const red = ([r, g, b]) => r - b > 40 && r - g > 40;

test('a drawn signature lands where it was clicked, upright, on a turned and cropped page', async () => {
  const bridge = bridgeWith();
  const { page, context, requests, errors } = await openTool(browser, bridge, 'edit');
  try {
    await page.locator('#op-signature').click();
    await pickFiles(page, [['contract.pdf', await turnedPdf()]]);
    const pad = await page.locator('#sig-canvas').boundingBox();
    await page.mouse.move(pad.x + 20, pad.y + 60);
    await page.mouse.down();
    for (let i = 1; i <= 16; i++) await page.mouse.move(pad.x + 20 + i * 20, pad.y + (i % 2 ? 30 : 90), { steps: 3 });
    await page.mouse.up();
    await clickPreview(page, 0.25, 0.3);
    await page.locator('#edit-run:not([disabled])').click();
    await page.locator('#pdf-result').waitFor();
    await shot(page, 'pdf-edit-signature');
    const [saved] = await saveResult(page, bridge);
    expect(saved.name).toBe('contract-edited.pdf');
    const ink = inkOf(saved.bytes, 1, blue);
    // The shown page is 600 x 400 points (the crop box turned); the signature 160 points wide, 53 high.
    expect(ink.width / ink.height).toBeCloseTo(1.5, 1);
    expect(ink.n).toBeGreaterThan(100);
    expect(Math.abs(ink.cx - 0.25)).toBeLessThan(0.04);
    expect(Math.abs(ink.cy - 0.3)).toBeLessThan(0.06);
    expect(ink.w).toBeGreaterThan(ink.h);
    expect(ink.w).toBeLessThanOrEqual(160 / 600 + 0.01);
    expect(inkOf(saved.bytes, 2, blue).n).toBe(0);
    expect(foreign(requests)).toEqual([]);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test('a diagonal text watermark is put at the picked place on every page', async () => {
  const bridge = bridgeWith();
  const { page, context } = await openTool(browser, bridge, 'edit');
  try {
    await page.locator('#op-watermark').click();
    await pickFiles(page, [['contract.pdf', await turnedPdf()]]);
    await page.locator('#edit-wm-text').fill('DRAFT');
    await page.locator('#edit-size').fill('60');
    await page.locator('#edit-colour').selectOption('#b91c1c');
    await page.locator('#edit-opacity').fill('60');
    await clickPreview(page, 0.6, 0.5);
    await page.locator('#edit-run:not([disabled])').click();
    await page.locator('#pdf-result').waitFor();
    await shot(page, 'pdf-edit-watermark');
    const [saved] = await saveResult(page, bridge);
    for (const n of [1, 2]) {
      const ink = inkOf(saved.bytes, n, red);
      expect(ink.n).toBeGreaterThan(100);
      expect(Math.abs(ink.cx - 0.6)).toBeLessThan(0.04);
      expect(Math.abs(ink.cy - 0.5)).toBeLessThan(0.04);
      // Diagonal: the ink is about as tall as it is wide in points.
      expect((ink.h * ink.height) / (ink.w * ink.width)).toBeGreaterThan(0.6);
    }
    expect(pdftotext(saved.bytes, { page: 2 }).replace(/\s/g, '')).toContain('DRAFT');
  } finally {
    await context.close();
  }
});

test('page numbers, header and footer on every page; text in other scripts, and a letter no font here has', async () => {
  const bridge = bridgeWith();
  const { page, context } = await openTool(browser, bridge, 'edit');
  try {
    await page.locator('#op-numbers').click();
    await pickFiles(page, [['book.pdf', await textPdf('Book', 3)]]);
    await page.locator('#edit-position').selectOption('bottom-right');
    await page.locator('#edit-run:not([disabled])').click();
    await page.locator('#pdf-result').waitFor();
    let [saved] = await saveResult(page, bridge);
    for (const n of [1, 2, 3]) expect(pdftotext(saved.bytes, { page: n })).toContain(`Page ${n} of 3`);

    await page.locator('#op-header').click();
    await page.locator('#edit-header').fill('Confidential');
    await page.locator('#edit-footer').fill('Sheet {n}');
    await page.locator('#edit-run:not([disabled])').click();
    await page.locator('#pdf-result').waitFor();
    [saved] = await saveResult(page, bridge);
    for (const n of [1, 2, 3]) expect(pdftotext(saved.bytes, { page: n }).split('\n').map((l) => l.trim()).filter(Boolean)).toEqual(['Confidential', `Book page ${n}`, `Sheet ${n}`]);

    // Letters beyond Helvetica's are written in the bundled Liberation Sans; a letter it lacks is refused.
    await page.locator('#op-text').click();
    await page.locator('#edit-text').fill('Ωmega Łódź Привет');
    await clickPreview(page, 0.5, 0.5);
    await page.locator('#edit-run:not([disabled])').click();
    await page.locator('#pdf-result').waitFor();
    [saved] = await saveResult(page, bridge);
    expect(pdftotext(saved.bytes, { page: 1 })).toContain('Ωmega Łódź Привет');
    // Embedded, and only the letters used (the whole font is about 400 KB).
    expect(pdffonts(saved.bytes)).toMatch(/LiberationSans\S*\s+CID TrueType\s+Identity-H\s+yes/);
    expect(saved.bytes.length).toBeLessThan(60_000);
    await page.locator('#edit-text').fill('漢字');
    await page.locator('#edit-run:not([disabled])').click();
    expect(await shownError(page)).toBe('The font cannot write "漢"; use Latin, Greek or Cyrillic letters');
  } finally {
    await context.close();
  }
}, 90000);

test('form fields are filled in and flattened; their names are shown as text', async () => {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  const p = doc.addPage([595, 842]);
  p.drawText('Application', { x: 50, y: 780, size: 20, font });
  const form = doc.getForm();
  form.createTextField('<b>name</b>').addToPage(p, { x: 50, y: 700, width: 300, height: 24 });
  form.createCheckBox('agree').addToPage(p, { x: 50, y: 650, width: 16, height: 16 });
  const dd = form.createDropdown('colour');
  dd.addOptions(['Red', 'Green']);
  dd.addToPage(p, { x: 50, y: 600, width: 120, height: 24 });
  const bytes = Buffer.from(await doc.save());

  const bridge = bridgeWith();
  const { page, context } = await openTool(browser, bridge, 'edit');
  try {
    await page.locator('#op-forms').click();
    await pickFiles(page, [['form.pdf', bytes]]);
    await page.locator('#form-fields').waitFor({ timeout: 30000 });
    expect(await page.locator('#form-fields b').count()).toBe(0);
    await page.getByLabel('<b>name</b>').fill('Ada Lovelace');
    await page.getByLabel('agree').check();
    await page.getByLabel('colour').selectOption('Green');
    await page.locator('#form-flatten').check();
    await shot(page, 'pdf-edit-forms');
    await page.locator('#edit-run').click();
    await page.locator('#pdf-result').waitFor();
    const [saved] = await saveResult(page, bridge);
    expect(saved.name).toBe('form-flattened.pdf');
    const text = pdftotext(saved.bytes);
    expect(text).toContain('Ada Lovelace');
    expect(text).toContain('Green');
    expect((await PDFDocument.load(saved.bytes)).getForm().getFields()).toHaveLength(0);
  } finally {
    await context.close();
  }
});

test('an image placed on a page, then page numbers added to that result', async () => {
  const bridge = bridgeWith();
  const { page, context, errors } = await openTool(browser, bridge, 'edit');
  try {
    const png = Buffer.from(await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 200; c.height = 100;
      const g = c.getContext('2d');
      g.fillStyle = '#d01010'; g.fillRect(0, 0, 200, 100);
      return c.toDataURL('image/png').split(',')[1];
    }), 'base64');
    await page.locator('#op-image').click();
    await pickFiles(page, [['pic.pdf', await textPdf('Pic', 2)]]);
    await page.locator('#edit-image').setInputFiles({ name: 'stamp.png', mimeType: 'image/png', buffer: png });
    await page.locator('#edit-width').fill('200');
    await clickPreview(page, 0.5, 0.5);
    await page.locator('#edit-run:not([disabled])').click();
    await page.locator('#edit-continue').click();
    await page.locator('#pdf-input-name').getByText('pic-edited.pdf').waitFor();
    await page.locator('#op-numbers').click();
    await page.locator('#edit-run:not([disabled])').click();
    await page.locator('#pdf-result').waitFor();
    const [saved] = await saveResult(page, bridge);
    expect(saved.name).toBe('pic-edited.pdf');
    for (const n of [1, 2]) expect(pdftotext(saved.bytes, { page: n })).toContain(`Page ${n} of 2`);
    const ink = inkOf(saved.bytes, 1, red);
    expect(Math.abs(ink.cx - 0.5)).toBeLessThan(0.02);
    expect(Math.abs(ink.cy - 0.5)).toBeLessThan(0.02);
    expect(ink.w * 595).toBeGreaterThan(190);
    expect(ink.w * 595).toBeLessThan(210);
    expect(inkOf(saved.bytes, 2, red).n).toBe(0);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test('an image watermark is put half transparent at the picked place on every page', async () => {
  const bridge = bridgeWith();
  const { page, context, errors } = await openTool(browser, bridge, 'edit');
  try {
    const png = Buffer.from(await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 100; c.height = 100;
      const g = c.getContext('2d');
      g.fillStyle = '#108040'; g.fillRect(0, 0, 100, 100);
      return c.toDataURL('image/png').split(',')[1];
    }), 'base64');
    await page.locator('#op-watermark').click();
    await pickFiles(page, [['report.pdf', await textPdf('Report', 2)]]);
    await page.locator('#wm-image').check();
    await page.locator('#edit-wm-image').setInputFiles({ name: 'seal.png', mimeType: 'image/png', buffer: png });
    await page.locator('#edit-width').fill('120');
    await page.locator('#edit-opacity').fill('50');
    await clickPreview(page, 0.3, 0.7);
    await page.locator('#edit-run:not([disabled])').click();
    await page.locator('#pdf-result').waitFor();
    const [saved] = await saveResult(page, bridge);
    const green = ([r, g, b]) => g - r > 40 && g - b > 20;
    for (const n of [1, 2]) {
      const ink = inkOf(saved.bytes, n, green);
      expect(Math.abs(ink.cx - 0.3)).toBeLessThan(0.02);
      expect(Math.abs(ink.cy - 0.7)).toBeLessThan(0.02);
      // Half transparent over white: lighter than the image itself.
      const img = renderedPage(saved.bytes, n, 36);
      const [r, g] = img.at(Math.round(img.width * 0.3), Math.round(img.height * 0.7));
      expect(r).toBeGreaterThan(100);
      expect(g).toBeGreaterThan(160);
    }
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});
