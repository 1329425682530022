// Intelligence in Chromium against a scripted native side: the text of a PDF with a scanned page read by
// OCR and exported to Word, a side-by-side comparison, search shown as text, and translation through the
// translation command in pieces within its limit, put back together in order, with its errors shown.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { launch, uiDir } from './support/harness.js';
import { bridgeWith, foreign, openTool, pdfLib, pickFiles, saveResult, shot, textPdf } from './support/pdfs.js';

const { PDFDocument, StandardFonts } = pdfLib;

let browser;
beforeAll(async () => { browser = await launch(); });
afterAll(async () => { if (browser) await browser.close(); });

/** A PDF of text lines, one page per list. */
async function linesPdf(pages) {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (const lines of pages) {
    const page = doc.addPage([595, 842]);
    lines.forEach((l, i) => page.drawText(l, { x: 40, y: 800 - i * 16, size: 11, font }));
  }
  return Buffer.from(await doc.save());
}

test('the text of every page, a scanned one read by OCR, saved as text and exported to Word', async () => {
  const bridge = bridgeWith();
  const { page, context, requests, errors } = await openTool(browser, bridge, 'intelligence');
  try {
    const png = Buffer.from(await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 900; c.height = 300;
      const g = c.getContext('2d');
      g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
      g.fillStyle = '#111'; g.font = 'bold 110px DejaVu Sans, sans-serif'; g.textBaseline = 'middle';
      g.fillText('Harbour', 60, 150);
      return c.toDataURL('image/png').split(',')[1];
    }), 'base64');
    const pdf = await textPdf('Alpha', 2, [595, 842], async (p, n, font, doc) => {
      if (n === 2) {
        const scan = doc.addPage([450, 150]);
        scan.drawImage(await doc.embedPng(png), { x: 0, y: 0, width: 450, height: 150 });
      }
    });
    await pickFiles(page, [['scan.pdf', pdf]]);
    await page.locator('#text-output').waitFor({ timeout: 150000 });
    expect(await page.locator('#text-summary').innerText()).toBe('3 pages, 1 read by text recognition');
    const text = await page.locator('#text-output').inputValue();
    expect(text).toMatch(/^Alpha page 1\n\nAlpha page 2\n\n.*Harbour/s);
    await shot(page, 'pdf-intelligence-text');
    await page.locator('#text-save').click();
    let [saved] = await saveResult(page, bridge);
    expect(saved.name).toBe('scan.txt');
    expect(saved.bytes.toString('utf8')).toBe(text);
    await page.locator('#text-docx').click();
    [saved] = await saveResult(page, bridge);
    expect(saved.name).toBe('scan.docx');
    const f = join(mkdtempSync(join(tmpdir(), 'kiv-docx-')), 'out.docx');
    writeFileSync(f, saved.bytes);
    const xml = execFileSync('unzip', ['-p', f, 'word/document.xml'], { encoding: 'utf8' });
    expect(xml).toContain('Alpha page 2');
    expect(xml).toContain('Harbour');
    expect(foreign(requests)).toEqual([]);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 200000);

test('two PDFs side by side, and search; document text is shown as text, never as markup', async () => {
  const bridge = bridgeWith();
  const { page, context, errors } = await openTool(browser, bridge, 'intelligence');
  try {
    await page.locator('#op-compare').click();
    await pickFiles(page, [['v1.pdf', await linesPdf([['One', 'Two', 'Three <b>bold</b>', 'Five']])]]);
    await page.locator('#compare-file-input').setInputFiles({ name: 'v2.pdf', mimeType: 'application/pdf',
      buffer: await linesPdf([['Zero', 'One', 'Two changed'], ['Three <b>bold</b>', 'Four']]) });
    await page.locator('#compare-summary').waitFor({ timeout: 30000 });
    expect(await page.locator('#compare-summary').innerText()).toBe('3 lines differ.');
    const rows = await page.locator('#compare-table tr').evaluateAll((trs) => trs.map((tr) => [tr.dataset.kind, ...[...tr.cells].map((c) => c.textContent)]));
    expect(rows).toEqual([
      ['added', '', 'Zero'], ['same', 'One', 'One'], ['changed', 'Two', 'Two changed'], ['same', 'Three <b>bold</b>', 'Three <b>bold</b>'], ['changed', 'Five', 'Four'],
    ]);
    expect(await page.locator('#compare-table b').count()).toBe(0);
    await shot(page, 'pdf-intelligence-compare');

    await page.locator('#op-search').click();
    await pickFiles(page, [['v2.pdf', await linesPdf([['Zero', 'Bold One <b>bold</b>'], ['Three bold']])]]);
    await page.locator('#search-query:not([disabled])').fill('bold', { timeout: 30000 });
    await page.locator('#search-summary').getByText('3 matches').waitFor();
    expect(await page.locator('#search-hits li').evaluateAll((lis) => lis.map((l) => l.dataset.page))).toEqual(['1', '1', '2']);
    expect(await page.locator('#search-hits mark').allInnerTexts()).toEqual(['Bold', 'bold', 'bold']);
    expect(await page.locator('#search-hits b').count()).toBe(0);
    await shot(page, 'pdf-intelligence-search');
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

const paragraph = (k) => Array.from({ length: 12 }, (_, i) => `Paragraph ${k} line ${i}: the shipment left the harbour on time.`);

test('translation goes through the command in pieces of at most 500 characters, put back in order', async () => {
  let n = 0;
  const bridge = bridgeWith({ translate_text: ({ text }) => `«${++n}»${text.toUpperCase()}` });
  const { page, context, requests, errors } = await openTool(browser, bridge, 'intelligence');
  try {
    await page.locator('#op-translate').click();
    await pickFiles(page, [['letter.pdf', await linesPdf([paragraph(1), paragraph(2)])]]);
    await page.locator('#translate-source').waitFor({ timeout: 30000 });
    const source = await page.locator('#translate-source').inputValue();
    expect(Array.from(source).length).toBeGreaterThan(1200);
    await page.locator('#translate-run').click();
    await page.locator('#translate-save').waitFor();
    const calls = bridge.callsOf('translate_text');
    expect(calls.length).toBeGreaterThanOrEqual(3);
    for (const c of calls) {
      expect([c.from, c.to]).toEqual(['en', 'de']);
      expect(Array.from(c.text).length).toBeLessThanOrEqual(500);
      expect(c.text.trim()).toBe(c.text);
      expect(c.text).not.toBe('');
    }
    const squash = (s) => s.replace(/\s+/g, '');
    expect(squash(calls.map((c) => c.text).join(''))).toBe(squash(source));
    const output = await page.locator('#translate-output').inputValue();
    expect([...output.matchAll(/«(\d+)»/g)].map((m) => Number(m[1]))).toEqual(calls.map((_, i) => i + 1));
    expect(output.replace(/«\d+»/g, '')).toBe(source.toUpperCase());
    expect(await page.locator('#translate-status').innerText()).toBe(`Translated ${calls.length} pieces.`);
    await shot(page, 'pdf-intelligence-translate');
    await page.locator('#translate-save').click();
    const [saved] = await saveResult(page, bridge);
    expect(saved.name).toBe('letter-de.txt');
    expect(saved.bytes.toString('utf8')).toBe(output);

    // A selection alone, in other languages.
    await page.locator('#translate-from').fill('de');
    await page.locator('#translate-to').fill('pt-BR');
    await page.locator('#translate-selection').check();
    await page.locator('#translate-source').evaluate((t) => {
      const at = t.value.indexOf('Paragraph 2 line 3');
      t.focus();
      t.setSelectionRange(at, at + 'Paragraph 2 line 3'.length);
      t.dispatchEvent(new Event('select', { bubbles: true }));
    });
    await page.locator('#translate-selected').getByText('18 characters selected').waitFor();
    await page.locator('#translate-run').click();
    await page.locator('#translate-status').getByText('Translated 1 piece.').waitFor();
    expect(bridge.callsOf('translate_text').at(-1)).toEqual({ text: 'Paragraph 2 line 3', from: 'de', to: 'pt-BR' });
    expect(foreign(requests)).toEqual([]);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test("the translation service's error is shown as it came, and nothing is offered for saving", async () => {
  let n = 0;
  const bridge = bridgeWith({
    translate_text: ({ text }) => {
      n++;
      if (n === 2) throw 'translation service: MYMEMORY WARNING: YOU USED ALL AVAILABLE FREE TRANSLATIONS FOR TODAY';
      return text;
    },
  });
  const { page, context } = await openTool(browser, bridge, 'intelligence');
  try {
    await page.locator('#op-translate').click();
    await pickFiles(page, [['letter.pdf', await linesPdf([paragraph(1), paragraph(2)])]]);
    await page.locator('#translate-source').waitFor({ timeout: 30000 });
    await page.locator('#translate-run').click();
    await page.locator('#translate-error').waitFor();
    expect(await page.locator('#translate-error [data-notice-text]').innerText())
      .toBe('translation service: MYMEMORY WARNING: YOU USED ALL AVAILABLE FREE TRANSLATIONS FOR TODAY');
    expect(await page.locator('#translate-error').innerText()).toContain('Piece 2 of ');
    expect(bridge.callsOf('translate_text')).toHaveLength(2);
    expect(await page.locator('#translate-save').count()).toBe(0);
    expect(await page.locator('#pdf-result').count()).toBe(0);
    await shot(page, 'pdf-intelligence-translate-error');
  } finally {
    await context.close();
  }
});

test('a protected or damaged file is shown as its error in Intelligence and Edit, with no result', async () => {
  const { PDFDocument: Writer, StandardFonts: Fonts } = createRequire(join(uiDir, 'package.json'))('@cantoo/pdf-lib');
  const doc = await Writer.create();
  doc.addPage().drawText('Locked', { font: await doc.embedFont(Fonts.Helvetica) });
  doc.encrypt({ userPassword: 'pw', ownerPassword: 'owner' });
  const locked = Buffer.from(await doc.save());
  const damaged = Buffer.from('%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\ntrailer << >>\n%%EOF');
  for (const [file, bytes, intelligence, edit] of [
    ['locked.pdf', locked, 'This PDF is protected with a password; remove it with Security first', 'locked.pdf is protected with a password; remove it with Security first'],
    ['damaged.pdf', damaged, /^The PDF could not be read \(.+\)$/, /^damaged\.pdf could not be read as a PDF \(.+\)$/],
  ]) {
    const bridge = bridgeWith();
    const { page, context } = await openTool(browser, bridge, 'intelligence');
    try {
      await pickFiles(page, [[file, bytes]]);
      await page.locator('#text-error').waitFor({ timeout: 30000 });
      const shown = await page.locator('#text-error [data-notice-text]').innerText();
      if (typeof intelligence === 'string') expect(shown).toBe(intelligence); else expect(shown).toMatch(intelligence);
      expect(await page.locator('#text-output, #pdf-result').count()).toBe(0);
      await page.locator('#tool-back').click();
      await page.locator('#tool-edit').click();
      await page.locator('#op-forms').click();
      await pickFiles(page, [[file, bytes]]);
      const notice = page.locator('#edit-options [data-notice-text]').filter({ hasText: file });
      await notice.first().waitFor({ timeout: 30000 });
      const text = await notice.first().innerText();
      if (typeof edit === 'string') expect(text).toBe(edit); else expect(text).toMatch(edit);
      expect(await page.locator('#pdf-result').count()).toBe(0);
      expect(bridge.callsOf('save_to_downloads')).toEqual([]);
    } finally {
      await context.close();
    }
  }
});
