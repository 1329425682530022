// Organize in Chromium against a scripted native side: merge in a chosen order, split by ranges and every N
// pages, the page editor (drag to reorder, rotate, delete, insert a blank page, extract), and files that
// cannot be read shown as their error with no result. Results are judged by poppler.
import { launch, until } from './support/harness.js';
import { bridgeWith, foreign, openTool, pdfinfo, pdftotext, pickFiles, saveResult, shot, shownError, textPdf, waitThumbs } from './support/pdfs.js';

let browser;
beforeAll(async () => { browser = await launch(); });
afterAll(async () => { if (browser) await browser.close(); });

const pageTexts = (bytes) => {
  const n = Number(pdfinfo(bytes).Pages);
  return Array.from({ length: n }, (_, i) => pdftotext(bytes, { page: i + 1 }).trim());
};

test('merge puts the files together in the order chosen', async () => {
  const bridge = bridgeWith();
  const { page, context, requests, errors } = await openTool(browser, bridge, 'organize');
  try {
    await pickFiles(page, [['alpha.pdf', await textPdf('Alpha', 2)], ['bravo.pdf', await textPdf('Bravo', 1, [612, 792])]]);
    await page.locator('#merge-order li').nth(1).waitFor();
    await page.getByRole('button', { name: 'Move bravo.pdf up' }).click();
    expect(await page.locator('[data-merge-name]').allInnerTexts()).toEqual(['bravo.pdf', 'alpha.pdf']);
    await page.locator('#organize-run').click();
    await waitThumbs(page, 'Result', 3);
    const [saved] = await saveResult(page, bridge);
    expect(saved.name).toBe('bravo-merged.pdf');
    expect(pageTexts(saved.bytes)).toEqual(['Bravo page 1', 'Alpha page 1', 'Alpha page 2']);
    expect(pdfinfo(saved.bytes, { pages: true }).pageList.map((p) => p.size)).toEqual([[612, 792], [595, 842], [595, 842]]);
    await shot(page, 'pdf-organize-merge');
    expect(foreign(requests)).toEqual([]);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test('split by ranges and every N pages; a range outside the document is refused', async () => {
  const bridge = bridgeWith();
  const { page, context } = await openTool(browser, bridge, 'organize');
  try {
    await page.locator('#op-split').click();
    await pickFiles(page, [['report.pdf', await textPdf('Report', 5)]]);
    await waitThumbs(page, 'Document', 5);
    for (const [text, error] of [['1-2, 7', '"7" is outside the document\'s 5 pages'], ['3-1', '"3-1" runs backwards'], ['two', '"two" is not a page or a range of pages']]) {
      await page.locator('#split-range-text').fill(text);
      await page.locator('#organize-run').click();
      expect(await shownError(page)).toBe(error);
    }
    await page.locator('#split-range-text').fill('1-2, 4, 5-');
    await page.locator('#organize-run').click();
    await page.locator('#pdf-result-summary').getByText('3 files').waitFor();
    let saved = await saveResult(page, bridge);
    expect(saved.map((f) => f.name)).toEqual(['report-pages-1-2.pdf', 'report-pages-4.pdf', 'report-pages-5.pdf']);
    expect(saved.map((f) => pageTexts(f.bytes))).toEqual([['Report page 1', 'Report page 2'], ['Report page 4'], ['Report page 5']]);

    await page.locator('#split-every').click();
    await page.locator('#split-n').fill('2');
    await page.locator('#organize-run').click();
    await page.locator('#pdf-result-summary').getByText('3 files').waitFor();
    saved = await saveResult(page, bridge);
    expect(saved.map((f) => f.name)).toEqual(['report-pages-1-2.pdf', 'report-pages-3-4.pdf', 'report-pages-5.pdf']);
    expect(saved.map((f) => Number(pdfinfo(f.bytes).Pages))).toEqual([2, 2, 1]);
  } finally {
    await context.close();
  }
});

test('the page editor reorders by dragging, rotates, deletes, inserts a blank page and extracts', async () => {
  const bridge = bridgeWith();
  const { page, context, errors } = await openTool(browser, bridge, 'organize');
  try {
    await page.locator('#op-pages').click();
    await pickFiles(page, [['deck.pdf', await textPdf('Deck', 4, [400, 600])]]);
    const items = page.locator('[data-page-item]');
    await until(async () => (await items.count()) === 4 && (await page.locator('[data-page-item] img').count()) === 4, 'four page thumbnails', 60000);
    // Page 4 dragged onto the first place.
    await items.nth(3).dragTo(items.nth(0));
    await until(async () => (await items.evaluateAll((els) => els.map((e) => e.dataset.pageItem).join())) === '4,1,2,3', 'the new order');
    await page.getByRole('button', { name: 'Rotate page 2 right' }).click();
    await page.getByRole('button', { name: 'Delete page 3' }).click();
    await page.locator('#page-select-0').check();
    await page.locator('#pages-blank').click();
    expect(await items.evaluateAll((els) => els.map((e) => e.dataset.pageItem).join())).toBe('4,blank,1,3');
    await shot(page, 'pdf-organize-pages');
    await page.locator('#organize-run').click();
    await waitThumbs(page, 'Result', 4);
    const [saved] = await saveResult(page, bridge);
    expect(saved.name).toBe('deck-organized.pdf');
    expect(pageTexts(saved.bytes)).toEqual(['Deck page 4', '', 'Deck page 1', 'Deck page 3']);
    const info = pdfinfo(saved.bytes, { pages: true }).pageList;
    expect(info.map((p) => p.rot)).toEqual([0, 0, 90, 0]);
    expect(info[1].size).toEqual([400, 600]);

    // Extract: the selected pages alone, in the editor's order.
    await page.locator('#page-select-3').check();
    await page.locator('#pages-extract').click();
    await waitThumbs(page, 'Result', 2);
    const [extracted] = await saveResult(page, bridge);
    expect(extracted.name).toBe('deck-extract.pdf');
    expect(pageTexts(extracted.bytes)).toEqual(['Deck page 4', 'Deck page 3']);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test('a file that is not a PDF is named in the error and nothing is produced', async () => {
  const bridge = bridgeWith();
  const { page, context } = await openTool(browser, bridge, 'organize');
  try {
    await pickFiles(page, [['good.pdf', await textPdf('Good', 1)], ['broken.pdf', Buffer.from('%PDF-1.7\nthis is not a PDF at all')]]);
    await page.locator('#merge-order li').nth(1).waitFor();
    await page.locator('#organize-run').click();
    expect(await shownError(page)).toMatch(/^broken\.pdf could not be read as a PDF \(.+\)$/);
    expect(bridge.callsOf('save_to_downloads')).toEqual([]);
  } finally {
    await context.close();
  }
});
