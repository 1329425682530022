// The page's HTML-to-PDF converter for the business documents. The document is laid out by the web view
// itself in a hidden frame one A4 page wide, where no script runs; its boxes, rules, images and text runs are
// then written with the PDF writer as real text (so the PDF can be searched and copied), page by page. Rows
// and blocks marked data-keep are moved to the next page rather than cut or run into the bottom margin.
import fontkit from '@cantoo/fontkit';
import { PDFDocument, rgb } from '@cantoo/pdf-lib';
// Liberation Sans (the sans-serif face the PDF reader already ships, metric-compatible with Helvetica and
// Arial) is embedded as a subset, so Latin, Greek and Cyrillic text of any language keeps its letters.
import regularUrl from 'pdfjs-dist/standard_fonts/LiberationSans-Regular.ttf?url';
import boldUrl from 'pdfjs-dist/standard_fonts/LiberationSans-Bold.ttf?url';
import italicUrl from 'pdfjs-dist/standard_fonts/LiberationSans-Italic.ttf?url';
import boldItalicUrl from 'pdfjs-dist/standard_fonts/LiberationSans-BoldItalic.ttf?url';

const PAGE_W_PX = 794; // A4 at 96 px per inch
const PAGE_H_PX = 1123;
const PAGE_W_PT = 595.28;
const PAGE_H_PT = 841.89;
const K = PAGE_W_PT / PAGE_W_PX;
const TOP_MARGIN_PX = 56; // room left above content continued on a new page
const BOTTOM_MARGIN_PX = 48; // and below the content of a page

function parseColor(text) {
  const m = /rgba?\(([\d.]+)[ ,]+([\d.]+)[ ,]+([\d.]+)(?:[ ,/]+([\d.]+%?))?\)/.exec(text || '');
  if (!m) return null;
  let a = m[4] === undefined ? 1 : m[4].endsWith('%') ? parseFloat(m[4]) / 100 : parseFloat(m[4]);
  if (!(a > 0)) return null;
  return { color: rgb(+m[1] / 255, +m[2] / 255, +m[3] / 255), opacity: Math.min(1, a) };
}

async function layout(html) {
  const frame = document.createElement('iframe');
  // Same origin so that the layout can be read; no allow-scripts, so nothing in the document runs.
  frame.setAttribute('sandbox', 'allow-same-origin');
  frame.setAttribute('aria-hidden', 'true');
  frame.tabIndex = -1;
  Object.assign(frame.style, { position: 'fixed', left: '-20000px', top: '0', width: `${PAGE_W_PX}px`, height: `${PAGE_H_PX}px`, border: '0', opacity: '0', pointerEvents: 'none' });
  const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
  frame.srcdoc = html;
  document.body.append(frame);
  await loaded;
  const doc = frame.contentDocument;
  if (doc.fonts && doc.fonts.ready) await doc.fonts.ready;
  await Promise.all([...doc.images].map((img) => (img.complete ? null : new Promise((r) => { img.onload = r; img.onerror = r; }))));
  return { frame, doc };
}

/** Moves each data-keep element that would straddle a page boundary to the top of the next page. */
function breakPages(doc) {
  for (const el of doc.querySelectorAll('[data-keep]')) {
    const r = el.getBoundingClientRect();
    const top = r.top + doc.defaultView.scrollY;
    const bottom = top + r.height;
    const page = Math.floor(top / PAGE_H_PX);
    if (r.height >= PAGE_H_PX - TOP_MARGIN_PX - BOTTOM_MARGIN_PX || bottom <= (page + 1) * PAGE_H_PX - BOTTOM_MARGIN_PX) continue;
    const push = (page + 1) * PAGE_H_PX + TOP_MARGIN_PX - top;
    if (el.tagName === 'TR') {
      const spacer = doc.createElement('tr');
      spacer.setAttribute('aria-hidden', 'true');
      const td = doc.createElement('td');
      td.colSpan = 99;
      td.style.cssText = `height:${push}px;padding:0;border:0;background:transparent`;
      spacer.append(td);
      el.before(spacer);
    } else {
      const cs = doc.defaultView.getComputedStyle(el);
      el.style.marginTop = `${parseFloat(cs.marginTop) + push}px`;
    }
  }
}

/** Text that the font can write: spaces of every width become spaces, a letter it lacks becomes "?". */
function encodable(font, text) {
  const set = encodable.sets.get(font) || new Set(font.getCharacterSet());
  encodable.sets.set(font, set);
  let out = '';
  for (const ch of text.replace(/[\u00a0\u2000-\u200a\u202f\u205f\u3000]/g, ' ').replace(/\u2212/g, '-')) {
    out += set.has(ch.codePointAt(0)) ? ch : '?';
  }
  return out;
}
encodable.sets = new WeakMap();

/** The text runs of a text node: one per line box it occupies, with its rectangle. */
function textRuns(doc, node) {
  const runs = [];
  const range = doc.createRange();
  const re = /\S+/g;
  let m;
  let cur = null;
  while ((m = re.exec(node.data))) {
    range.setStart(node, m.index);
    range.setEnd(node, m.index + m[0].length);
    const r = range.getClientRects()[0];
    if (!r || r.width === 0) continue;
    if (cur && Math.abs(r.top - cur.top) < 2) {
      cur.words.push(m[0]);
      cur.right = r.right;
      cur.bottom = Math.max(cur.bottom, r.bottom);
    } else {
      cur = { words: [m[0]], left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      runs.push(cur);
    }
  }
  return runs;
}

const fontCache = new Map();
function fontBytes(url) {
  if (!fontCache.has(url)) {
    fontCache.set(url, fetch(url).then((r) => {
      if (!r.ok) throw new Error(`the PDF font could not be loaded (${r.status})`);
      return r.arrayBuffer();
    }).catch((e) => {
      fontCache.delete(url);
      throw e;
    }));
  }
  return fontCache.get(url);
}

async function imageBytes(img) {
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  canvas.getContext('2d').drawImage(img, 0, 0);
  const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
  return new Uint8Array(await blob.arrayBuffer());
}

/** Converts a whole HTML document into PDF bytes. */
export async function htmlToPdf(html, { title = '', author = 'Kiv Connect' } = {}) {
  const { frame, doc } = await layout(html);
  try {
    breakPages(doc);
    const win = doc.defaultView;
    // The pages needed for the content itself, not for the body's padding below it.
    let height = 0;
    for (const el of doc.body.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.height > 0) height = Math.max(height, r.bottom + win.scrollY);
    }
    const pdf = await PDFDocument.create();
    if (title) pdf.setTitle(title);
    pdf.setAuthor(author);
    pdf.setCreator('Kiv Connect');
    pdf.registerFontkit(fontkit);
    const face = async (url) => pdf.embedFont(await fontBytes(url), { subset: true });
    const fonts = { regular: await face(regularUrl), bold: await face(boldUrl), italic: await face(italicUrl), boldItalic: await face(boldItalicUrl) };
    const pages = [];
    for (let i = 0; i < Math.max(1, Math.ceil(height / PAGE_H_PX)); i++) pages.push(pdf.addPage([PAGE_W_PT, PAGE_H_PT]));
    const sy = win.scrollY;

    // A box in document pixels drawn on every page it reaches, cut at the page edges.
    const box = (left, top, w, h, paint) => {
      const first = Math.max(0, Math.floor(top / PAGE_H_PX));
      const last = Math.min(pages.length - 1, Math.floor((top + h - 0.01) / PAGE_H_PX));
      for (let p = first; p <= last; p++) {
        const t = Math.max(top, p * PAGE_H_PX);
        const b = Math.min(top + h, (p + 1) * PAGE_H_PX);
        if (b <= t) continue;
        pages[p].drawRectangle({ x: left * K, y: PAGE_H_PT - (b - p * PAGE_H_PX) * K, width: w * K, height: (b - t) * K, ...paint });
      }
    };

    const all = [...doc.body.querySelectorAll('*')];
    for (const el of [doc.body, ...all]) {
      const cs = win.getComputedStyle(el);
      if (cs.display === 'none' || cs.visibility === 'hidden') continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const top = r.top + sy;
      const bg = parseColor(cs.backgroundColor);
      if (bg) box(r.left, top, r.width, r.height, { color: bg.color, opacity: bg.opacity });
      for (const [side, x, y, w, h] of [
        ['Top', r.left, top, r.width, parseFloat(cs.borderTopWidth)],
        ['Bottom', r.left, top + r.height - parseFloat(cs.borderBottomWidth), r.width, parseFloat(cs.borderBottomWidth)],
        ['Left', r.left, top, parseFloat(cs.borderLeftWidth), r.height],
        ['Right', r.left + r.width - parseFloat(cs.borderRightWidth), top, parseFloat(cs.borderRightWidth), r.height],
      ]) {
        if (cs[`border${side}Style`] === 'none' || !(Math.min(w, h) > 0)) continue;
        const c = parseColor(cs[`border${side}Color`]);
        if (c) box(x, y, w, h, { color: c.color, opacity: c.opacity });
      }
      if (el.tagName === 'IMG' && el.naturalWidth > 0) {
        const image = await pdf.embedPng(await imageBytes(el));
        const p = Math.min(pages.length - 1, Math.floor(top / PAGE_H_PX));
        pages[p].drawImage(image, { x: r.left * K, y: PAGE_H_PT - (top - p * PAGE_H_PX + r.height) * K, width: r.width * K, height: r.height * K });
      }
    }

    const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!/\S/.test(node.data)) continue;
      const parent = node.parentElement;
      const cs = win.getComputedStyle(parent);
      if (cs.display === 'none' || cs.visibility === 'hidden') continue;
      const color = parseColor(cs.color) || { color: rgb(0, 0, 0), opacity: 1 };
      const bold = parseInt(cs.fontWeight, 10) >= 600;
      const italic = cs.fontStyle === 'italic' || cs.fontStyle.startsWith('oblique');
      const font = bold ? (italic ? fonts.boldItalic : fonts.bold) : italic ? fonts.italic : fonts.regular;
      const sizePx = parseFloat(cs.fontSize);
      const upper = cs.textTransform === 'uppercase';
      for (const run of textRuns(doc, node)) {
        let text = encodable(font, run.words.join(' '));
        if (upper) text = text.toUpperCase();
        const widthPt = (run.right - run.left) * K;
        let size = sizePx * K;
        const natural = font.widthOfTextAtSize(text, size);
        if (natural > widthPt * 1.02 && natural > 0) size *= (widthPt * 1.02) / natural;
        const drawn = font.widthOfTextAtSize(text, size);
        let x = run.left * K;
        if (cs.textAlign === 'right' || cs.textAlign === 'end') x = run.right * K - drawn;
        else if (cs.textAlign === 'center') x = ((run.left + run.right) / 2) * K - drawn / 2;
        const top = run.top + sy;
        const baseline = top + (run.bottom - run.top + sizePx * 0.7) / 2;
        const p = Math.min(pages.length - 1, Math.floor(top / PAGE_H_PX));
        pages[p].drawText(text, { x, y: PAGE_H_PT - (baseline - p * PAGE_H_PX) * K, size, font, color: color.color, opacity: color.opacity });
      }
    }
    return new Uint8Array(await pdf.save());
  } finally {
    frame.remove();
  }
}
