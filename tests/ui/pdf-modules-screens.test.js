// Screenshots of Organize, Edit, Security and Intelligence with a document open, in the dark colour scheme
// (the light ones are taken by each module's own tests), and the catalogue with all six tools.
import { launch } from './support/harness.js';
import { bridgeWith, openTool, pickFiles, shot, textPdf, waitThumbs } from './support/pdfs.js';

let browser;
beforeAll(async () => { browser = await launch(); });
afterAll(async () => { if (browser) await browser.close(); });

test('each module in the dark scheme', async () => {
  const pdf = await textPdf('Quarterly report', 3);
  const steps = {
    organize: async (page) => { await page.locator('#op-pages').click(); await pickFiles(page, [['report.pdf', pdf]]); await page.locator('[data-page-item] img').nth(2).waitFor({ timeout: 30000 }); },
    edit: async (page) => { await page.locator('#op-signature').click(); await pickFiles(page, [['report.pdf', pdf]]); await page.locator('#page-preview canvas').waitFor({ timeout: 30000 }); },
    security: async (page) => { await pickFiles(page, [['report.pdf', pdf]]); await waitThumbs(page, 'Document', 3); },
    intelligence: async (page) => { await pickFiles(page, [['report.pdf', pdf]]); await page.locator('#text-output').waitFor({ timeout: 30000 }); },
  };
  const { page, context, errors } = await openTool(browser, bridgeWith(), null, { colorScheme: 'dark', viewport: { width: 1000, height: 760 } });
  try {
    expect(await page.locator('#tool-catalogue li').count()).toBe(6);
    await shot(page, 'pdf-catalogue-six-dark');
    for (const [id, step] of Object.entries(steps)) {
      await page.locator(`#tool-${id}`).click();
      await step(page);
      await shot(page, `pdf-${id}-dark`);
      await page.locator('#tool-back').click();
      await page.locator('#tool-catalogue').waitFor();
    }
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
}, 120000);
