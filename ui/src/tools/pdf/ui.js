// The shared PDF layer of the PDF tools: the PDF reader (its parsing worker and all its data come from this
// bundle's own files), the PDF writer, and small helpers on bytes.
import './streams.js';
import * as pdfjs from 'pdfjs-dist';
import workerUrl from './pdfWorker.js?worker&url';

export { PDFDocument, StandardFonts, rgb } from '@cantoo/pdf-lib';

// Character maps, standard fonts and decoders are emitted as hashed files of the bundle; the reader asks
// for them by their original names, which are mapped here.
const dataFiles = {
  ...import.meta.glob('/node_modules/pdfjs-dist/cmaps/*.bcmap', { query: '?url', import: 'default', eager: true }),
  ...import.meta.glob('/node_modules/pdfjs-dist/standard_fonts/*.{pfb,ttf}', { query: '?url', import: 'default', eager: true }),
  ...import.meta.glob('/node_modules/pdfjs-dist/wasm/*.wasm', { query: '?url', import: 'default', eager: true }),
};
const byName = {};
for (const [path, url] of Object.entries(dataFiles)) {
  const parts = path.split('/');
  byName[`${parts[parts.length - 2]}/${parts[parts.length - 1]}`] = url;
}
const folderOf = { cMapUrl: 'cmaps', standardFontDataUrl: 'standard_fonts', wasmUrl: 'wasm' };

class BundledData {
  async fetch({ kind, filename }) {
    const url = byName[`${folderOf[kind]}/${filename}`];
    if (!url) throw new Error(`no bundled file ${filename}`);
    const r = await fetch(url);
    if (!r.ok) throw new Error(`could not load ${filename}`);
    return new Uint8Array(await r.arrayBuffer());
  }
}

let worker = null;
function pdfWorker() {
  // A module worker started from the bundle's own file, shared by every document.
  if (!worker) worker = new pdfjs.PDFWorker({ port: new Worker(workerUrl, { type: 'module' }) });
  return worker;
}

/** What every tool says of a PDF that needs its password (`name` when it is known). */
export const protectedText = (name) => `${name || 'This PDF'} is protected with a password; remove it with Security first`;

/**
 * Opens a PDF from bytes (a copy is handed to the worker, the caller keeps its own); a file that needs its
 * password fails with `protectedText` and `protected` set.
 */
export async function openPdf(bytes, name) {
  try {
    return await openPdfAsIs(bytes);
  } catch (e) {
    if (e && e.name === 'PasswordException') throw Object.assign(new Error(protectedText(name)), { protected: true });
    throw e;
  }
}

function openPdfAsIs(bytes) {
  return pdfjs.getDocument({
    data: bytes.slice(),
    worker: pdfWorker(),
    BinaryDataFactory: BundledData,
    useWorkerFetch: false,
    cMapUrl: 'cmaps/',
    cMapPacked: true,
    standardFontDataUrl: 'standard_fonts/',
    wasmUrl: 'wasm/',
    isEvalSupported: false,
    enableXfa: false,
  }).promise;
}

/** Renders one page (1-based) into a new canvas `width` pixels wide (or at `scale`). */
export async function renderPage(doc, number, { width, scale } = {}) {
  const page = await doc.getPage(number);
  const base = page.getViewport({ scale: 1 });
  const viewport = page.getViewport({ scale: scale || width / base.width });
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(viewport.width));
  canvas.height = Math.max(1, Math.round(viewport.height));
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  await page.render({ canvas, canvasContext: ctx, viewport }).promise;
  return { canvas, pageWidth: base.width, pageHeight: base.height };
}

/**
 * The text of each page as lines: items on one baseline joined, and split into cells where a gap is wider
 * than about two characters (so columns of a table stay apart).
 */
export async function pageLines(doc) {
  const pages = [];
  for (let n = 1; n <= doc.numPages; n++) {
    const page = await doc.getPage(n);
    const content = await page.getTextContent();
    const rows = new Map();
    for (const it of content.items) {
      if (typeof it.str !== 'string' || it.str.trim() === '') continue;
      const y = Math.round(it.transform[5]);
      let key = [...rows.keys()].find((k) => Math.abs(k - y) <= 2);
      if (key === undefined) { key = y; rows.set(key, []); }
      rows.get(key).push({ x: it.transform[4], w: it.width, h: Math.abs(it.transform[3]) || 10, s: it.str });
    }
    const lines = [...rows.entries()].sort((a, b) => b[0] - a[0]).map(([, items]) => {
      items.sort((a, b) => a.x - b.x);
      const cells = [];
      let end = null;
      for (const it of items) {
        if (end === null || it.x - end > it.h * 1.2) cells.push(it.s.trim());
        else cells[cells.length - 1] = `${cells[cells.length - 1]}${it.x - end > it.h * 0.15 ? ' ' : ''}${it.s.trim()}`;
        end = it.x + it.w;
      }
      return cells;
    });
    pages.push(lines);
  }
  return pages;
}

export function canvasToPng(canvas) {
  return new Promise((resolve, reject) => canvas.toBlob(async (b) => {
    if (!b) return reject(new Error('the page could not be drawn'));
    resolve(new Uint8Array(await b.arrayBuffer()));
  }, 'image/png'));
}

export function formatSize(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(2)} MB`;
}

/** The name with its extension replaced: "report.docx" → "report.pdf". */
export function renameTo(name, ext) {
  const base = String(name || 'document').replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '') || 'document';
  return `${base}.${ext}`;
}
