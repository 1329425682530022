// PDF fixtures made at test time with the PDF writer, the tool pages opened against a scripted bridge, and the
// poppler programs that judge the results.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ORIGIN, ScriptedBridge, artefactDir, openUi, until, uiDir } from './harness.js';
import { status } from './fixtures.js';

export const pdfLib = createRequire(join(uiDir, 'package.json'))('@cantoo/pdf-lib');
const { PDFDocument, StandardFonts, rgb } = pdfLib;

/** A PDF of `pages` pages of `size`, each with the line `${label} page ${n}` near its top. */
export async function textPdf(label, pages = 1, size = [595, 842], extra = null) {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (let n = 1; n <= pages; n++) {
    const page = doc.addPage(size);
    page.drawText(`${label} page ${n}`, { x: 50, y: size[1] - 80, size: 20, font, color: rgb(0, 0, 0) });
    if (extra) await extra(page, n, font, doc);
  }
  return Buffer.from(await doc.save());
}

function tempFile(bytes, name = 'in.pdf') {
  const f = join(mkdtempSync(join(tmpdir(), 'kiv-pdfmods-')), name);
  writeFileSync(f, bytes);
  return f;
}

/** pdftotext of the whole file or of one page. */
export function pdftotext(bytes, { page, password } = {}) {
  const args = [];
  if (page) args.push('-f', String(page), '-l', String(page));
  if (password) args.push('-upw', password);
  return execFileSync('pdftotext', [...args, tempFile(bytes), '-'], { encoding: 'utf8' });
}

/** pdfinfo's fields; for each page with `pages`. Throws (with poppler's message) when it refuses the file. */
export function pdfinfo(bytes, { password, pages = false } = {}) {
  const args = [];
  if (password) args.push('-upw', password);
  if (pages) args.push('-f', '1', '-l', '9999');
  const out = execFileSync('pdfinfo', [...args, tempFile(bytes)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const info = { pageList: [] };
  for (const line of out.split('\n')) {
    const m = /^([^:]+):\s*(.*)$/.exec(line);
    if (!m) continue;
    const pm = /^Page\s+(\d+)\s+(size|rot)$/.exec(m[1]);
    if (pm) {
      const n = Number(pm[1]) - 1;
      info.pageList[n] = info.pageList[n] || {};
      if (pm[2] === 'size') {
        const s = /([\d.]+) x ([\d.]+)/.exec(m[2]);
        info.pageList[n].size = [Math.round(Number(s[1])), Math.round(Number(s[2]))];
      } else info.pageList[n].rot = Number(m[2]);
    } else info[m[1]] = m[2];
  }
  return info;
}

/** The RGB pixels of a page rendered by poppler at `dpi`: { width, height, at(x, y) → [r, g, b] }. */
export function renderedPage(bytes, page = 1, dpi = 36) {
  const ppm = execFileSync('pdftoppm', ['-cropbox', '-r', String(dpi), '-f', String(page), '-l', String(page), tempFile(bytes)], { maxBuffer: 256 << 20 });
  // Binary PPM: "P6\n<w> <h>\n255\n" then RGB bytes.
  let pos = 0;
  const fields = [];
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(ppm[pos]))) pos++;
    let start = pos;
    while (!/\s/.test(String.fromCharCode(ppm[pos]))) pos++;
    fields.push(ppm.subarray(start, pos).toString('latin1'));
  }
  pos++;
  const width = Number(fields[1]);
  const height = Number(fields[2]);
  const data = ppm.subarray(pos);
  return { width, height, at: (x, y) => { const i = (y * width + x) * 3; return [data[i], data[i + 1], data[i + 2]]; } };
}

export function bridgeWith(handlers = {}) {
  return new ScriptedBridge({
    get_agent_status: () => status(),
    pdf_capabilities: () => ({ libreOffice: false, ghostscript: false, browser: false }),
    save_to_downloads: ({ name }) => `/home/user/Downloads/${name}`,
    ...handlers,
  });
}

/** Opens the UI with every request recorded and the tool `id` opened from the catalogue. */
export async function openTool(browser, bridge, id, opts = {}) {
  const ui = await openUi(browser, bridge, opts);
  const requests = [];
  ui.context.on('request', (r) => requests.push(r.url()));
  await ui.page.locator('#tab-tools').click();
  await ui.page.locator('#tool-catalogue').waitFor();
  if (id) await ui.page.locator(`#tool-${id}`).click();
  return { ...ui, requests };
}

export const foreign = (requests) => requests.filter((u) => !u.startsWith(`${ORIGIN}/`) && !u.startsWith('blob:') && !u.startsWith('data:'));
export const shot = (page, name) => page.screenshot({ path: join(artefactDir(), `${name}.png`), fullPage: true });
export const b64 = (buf) => Buffer.from(buf).toString('base64');

/** Picks files into the tool's file input. */
export function pickFiles(page, files) {
  return page.locator('#pdf-file-input').setInputFiles(files.map(([name, buffer]) => ({ name, mimeType: 'application/pdf', buffer })));
}

export async function waitThumbs(page, label, count) {
  await until(() => page.locator(`[data-thumbs="${label}"] canvas`).count().then((c) => c === count), `${count} ${label} thumbnails`, 60000);
}

/** Saves the shown result and returns the saved files as { name, bytes }, in saving order. */
export async function saveResult(page, bridge) {
  const before = bridge.callsOf('save_to_downloads').length;
  await page.locator('#pdf-save').click();
  await page.locator('#pdf-saved').waitFor();
  return bridge.callsOf('save_to_downloads').slice(before).map((c) => ({ name: c.name, bytes: Buffer.from(c.base64, 'base64') }));
}

/** The error the tool shows, after waiting for it; the tool shows no result then. */
export async function shownError(page) {
  await page.locator('#pdf-error [data-notice-text]').waitFor({ timeout: 30000 });
  expect(await page.locator('#pdf-result').count()).toBe(0);
  return page.locator('#pdf-error [data-notice-text]').innerText();
}

/** pdffonts' table of the fonts a file uses. */
export function pdffonts(bytes) {
  return execFileSync('pdffonts', [tempFile(bytes)], { encoding: 'utf8' });
}
