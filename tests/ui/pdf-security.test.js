// Security in Chromium against a scripted native side: a protected file that poppler refuses without its
// password and opens with it, a wrong password refused with no result, the password removed, metadata shown
// as text and removed from the file, and redaction that takes the covered text out of the file itself.
import { inflateSync } from 'node:zlib';
import { launch } from './support/harness.js';
import { bridgeWith, foreign, openTool, pdfLib, pdfinfo, pdftotext, pickFiles, renderedPage, saveResult, shot, shownError, textPdf, waitThumbs } from './support/pdfs.js';

const { PDFDocument, PDFName, StandardFonts } = pdfLib;

let browser;
beforeAll(async () => { browser = await launch(); });
afterAll(async () => { if (browser) await browser.close(); });

/** pdfinfo's refusal text, or null when it opened the file. */
function refusal(bytes, password) {
  try {
    pdfinfo(bytes, { password });
    return null;
  } catch (e) {
    return String(e.stderr);
  }
}

/** Every stream of the file, inflated where it is compressed, and the file itself, as Latin-1 text. */
function allText(bytes) {
  const raw = Buffer.from(bytes).toString('latin1');
  const parts = [raw];
  const re = /stream\r?\n/g;
  let m;
  while ((m = re.exec(raw))) {
    const start = m.index + m[0].length;
    const end = raw.indexOf('endstream', start);
    if (end < 0) break;
    const body = Buffer.from(raw.slice(start, end), 'latin1');
    try { parts.push(inflateSync(body).toString('latin1')); } catch { /* not deflated */ }
  }
  return parts.join('\n');
}
const hexOf = (s) => Buffer.from(s, 'latin1').toString('hex').toUpperCase();

test('protect: poppler refuses the file without its password and opens it with it; then the password is removed', async () => {
  const bridge = bridgeWith();
  const { page, context, requests, errors } = await openTool(browser, bridge, 'security');
  let locked;
  try {
    await pickFiles(page, [['ledger.pdf', await textPdf('Ledger', 2)]]);
    await waitThumbs(page, 'Document', 2);
    await page.locator('#protect-password').fill('open sesame');
    await page.locator('#protect-again').fill('open sesamE');
    await page.locator('#protect-mismatch').waitFor();
    expect(await page.locator('#security-run').isDisabled()).toBe(true);
    await page.locator('#protect-again').fill('open sesame');
    await page.locator('#protect-owner').fill('open sesame');
    await page.locator('#protect-same-owner').waitFor();
    expect(await page.locator('#security-run').isDisabled()).toBe(true);
    await page.locator('#protect-owner').fill('');
    await page.locator('#security-run').click();
    await page.locator('#pdf-result-note').waitFor();
    await shot(page, 'pdf-security-protect');
    [locked] = await saveResult(page, bridge);
    expect(locked.name).toBe('ledger-protected.pdf');
    expect(refusal(locked.bytes)).toMatch(/Incorrect password/);
    expect(refusal(locked.bytes, 'wrong')).toMatch(/Incorrect password/);
    const info = pdfinfo(locked.bytes, { password: 'open sesame' });
    expect(info.Pages).toBe('2');
    expect(info.Encrypted).toMatch(/^yes \(print:yes copy:no change:no addNotes:no algorithm:AES-256\)$/);
    expect(pdftotext(locked.bytes, { password: 'open sesame', page: 2 }).trim()).toBe('Ledger page 2');
    expect(allText(locked.bytes)).not.toContain(hexOf('Ledger'));
    expect(foreign(requests)).toEqual([]);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }

  const again = await openTool(browser, bridge, 'security');
  try {
    await again.page.locator('#op-unprotect').click();
    await pickFiles(again.page, [['ledger-protected.pdf', locked.bytes]]);
    await again.page.locator('#unprotect-password').fill('open sesam');
    await again.page.locator('#security-run').click();
    expect(await shownError(again.page)).toBe('The password is wrong');
    await again.page.locator('#unprotect-password').fill('open sesame');
    await again.page.locator('#security-run').click();
    await waitThumbs(again.page, 'Result', 2);
    const [open] = await saveResult(again.page, bridge);
    expect(open.name).toBe('ledger-protected-unlocked.pdf');
    expect(pdfinfo(open.bytes).Encrypted).toBe('no');
    // Nothing of the encryption is left behind for a reader to stumble on.
    expect(open.bytes.toString('latin1')).not.toContain('/Encrypt');
    expect(pdftotext(open.bytes, { page: 1 }).trim()).toBe('Ledger page 1');
    // A file without a password says so.
    await pickFiles(again.page, [['plain.pdf', open.bytes]]);
    await again.page.locator('#security-run').click();
    expect(await shownError(again.page)).toBe('plain.pdf is not protected with a password');
  } finally {
    await again.context.close();
  }
});

test('metadata is shown as text, never as markup, and removed from the file', async () => {
  const doc = await PDFDocument.create({ updateMetadata: false });
  const font = await doc.embedFont(StandardFonts.Helvetica);
  doc.addPage([595, 842]).drawText('Budget 2027', { x: 50, y: 760, size: 20, font });
  const title = '<img src="x" onerror="window.__injected = 1">Budget plan';
  doc.setTitle(title);
  doc.setAuthor('Eve <b>Mallory</b>');
  doc.setKeywords(['internal-keyword']);
  doc.setProducer('Producer-Tag');
  doc.catalog.set(PDFName.of('Metadata'), doc.context.register(doc.context.stream('<x:xmpmeta>xmp-secret-marker</x:xmpmeta>', { Type: 'Metadata', Subtype: 'XML' })));
  const bytes = Buffer.from(await doc.save({ useObjectStreams: false }));
  expect(pdfinfo(bytes)['Metadata Stream']).toBe('yes');

  const bridge = bridgeWith();
  const { page, context, errors } = await openTool(browser, bridge, 'security');
  try {
    await page.locator('#op-metadata').click();
    await pickFiles(page, [['plan.pdf', bytes]]);
    await page.locator('#metadata-table').waitFor({ timeout: 30000 });
    expect(await page.locator('[data-meta="Title"]').innerText()).toBe(title);
    expect(await page.locator('[data-meta="Author"]').innerText()).toBe('Eve <b>Mallory</b>');
    expect(await page.locator('#metadata-table img, #metadata-table b').count()).toBe(0);
    expect(await page.evaluate(() => window.__injected)).toBeUndefined();
    await shot(page, 'pdf-security-metadata');
    await page.locator('#security-run').click();
    await waitThumbs(page, 'Result', 1);
    const [clean] = await saveResult(page, bridge);
    const info = pdfinfo(clean.bytes);
    for (const k of ['Title', 'Author', 'Keywords', 'Producer', 'Creator', 'CreationDate', 'ModDate']) expect(info[k]).toBeUndefined();
    expect(info['Metadata Stream']).toBe('no');
    const all = allText(clean.bytes);
    for (const s of ['Budget plan', 'Mallory', 'internal-keyword', 'Producer-Tag', 'xmp-secret-marker']) expect(all).not.toContain(s);
    expect(pdftotext(clean.bytes).trim()).toBe('Budget 2027');
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test('redaction takes the covered text out of the file; the rest stays searchable', async () => {
  // The secret line's baseline is at x 50, y 500 of an A4 page; each box covers it with room, as shown:
  // upright, and turned a quarter (where the line runs downwards near 0.6 of the shown width).
  const cases = [
    [0, [0.05, 0.37], [0.7, 0.42], [0.3, 0.395]],
    [90, [0.58, 0.06], [0.63, 0.6], [0.605, 0.25]],
  ];
  for (const [rotate, from, to, inside] of cases) {
    const bridge = bridgeWith();
    const { page, context, errors } = await openTool(browser, bridge, 'security');
    try {
      // An image (a green stamp) under the box as well, made by the browser's canvas.
      const png = Buffer.from(await page.evaluate(() => {
        const c = document.createElement('canvas');
        c.width = 60; c.height = 20;
        const g = c.getContext('2d');
        g.fillStyle = '#10a040'; g.fillRect(0, 0, 60, 20);
        return c.toDataURL('image/png').split(',')[1];
      }), 'base64');
      const fixture = await textPdf('Memo', 2, [595, 842], async (p, n, font, doc) => {
        if (n !== 1) return;
        p.drawImage(await doc.embedPng(png), { x: 280, y: 498, width: 60, height: 20 });
        p.drawText('Secret account 123456', { x: 50, y: 500, size: 20, font });
        p.drawText('Closing line', { x: 50, y: 200, size: 20, font });
        p.setRotation(pdfLib.degrees(rotate));
      });
      expect(Buffer.from(fixture).toString('latin1').match(/\/Subtype \/Image/g)).toHaveLength(1);
      await page.locator('#op-redact').click();
      await pickFiles(page, [['memo.pdf', fixture]]);
      const preview = page.locator('#page-preview');
      await page.locator('#page-preview canvas').waitFor({ timeout: 30000 });
      await preview.scrollIntoViewIfNeeded();
      const b = await preview.boundingBox();
      await page.mouse.move(b.x + from[0] * b.width, b.y + from[1] * b.height);
      await page.mouse.down();
      await page.mouse.move(b.x + to[0] * b.width, b.y + to[1] * b.height, { steps: 5 });
      await page.mouse.up();
      await page.locator('#redact-boxes li').waitFor();
      await shot(page, `pdf-security-redact-${rotate}`);
      await page.locator('#security-run').click();
      await waitThumbs(page, 'Result', 2);
      const [saved] = await saveResult(page, bridge);
      expect(saved.name).toBe('memo-redacted.pdf');
      const text = pdftotext(saved.bytes, { page: 1 });
      expect(text).toContain('Memo page 1');
      expect(text).toContain('Closing line');
      expect(text).not.toMatch(/Secret|123456|account/);
      expect(pdftotext(saved.bytes, { page: 2 }).trim()).toBe('Memo page 2');
      const all = allText(saved.bytes);
      for (const s of ['Secret', '123456']) {
        expect(all).not.toContain(s);
        expect(all).not.toContain(hexOf(s));
      }
      // The only image left is the picture of the redacted page; the stamp under the box is gone.
      expect(all.match(/\/Subtype \/Image/g)).toHaveLength(1);
      expect(all).toMatch(/\/Filter \/DCTDecode/);
      // The box is burnt in: black where the secret was.
      const img = renderedPage(saved.bytes, 1, 36);
      const [r, g, bl] = img.at(Math.round(img.width * inside[0]), Math.round(img.height * inside[1]));
      expect(Math.max(r, g, bl)).toBeLessThan(40);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  }
}, 90000);
