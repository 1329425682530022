// Organize: merge PDFs, split one by ranges or every N pages, and a page editor (reorder by dragging the
// thumbnails, rotate, delete, extract, insert blank pages). Everything happens in the page with the PDF
// writer; the result is previewed and saved by the tool frame.
import { useEffect, useState } from 'react';
import { ArrowDown, ArrowLeft, ArrowRight, ArrowUp, FilePlus, RotateCcw, RotateCw, Trash2, X } from 'lucide-react';
import { Button, Choice, Notice, cx, focusRing } from '../../components/ui.jsx';
import { errorText } from '../../native/commands.js';
import { PdfToolScreen } from '../PdfToolScreen.jsx';
import { Check, Field } from './fields.jsx';
import { loadPdf } from './load.js';
import { everyN, indicesOf, parseRanges, rangeLabel } from './pageRanges.js';
import { normalRotation, pageFrame, shownSize } from './placement.js';
import { degrees } from '@cantoo/pdf-lib';
import { PDFDocument, renameTo, renderPage } from './ui.js';

const OPS = [
  { id: 'merge', label: 'Merge', multiple: true, pick: 'Choose PDFs' },
  { id: 'split', label: 'Split' },
  { id: 'pages', label: 'Pages' },
];

const base = (name) => renameTo(name, 'pdf').replace(/\.pdf$/, '');

async function merge(files) {
  const out = await PDFDocument.create();
  for (const f of files) {
    const src = await loadPdf(f);
    for (const p of await out.copyPages(src, src.getPageIndices())) out.addPage(p);
  }
  return new Uint8Array(await out.save());
}

async function pick(src, indices) {
  const out = await PDFDocument.create();
  for (const p of await out.copyPages(src, indices)) out.addPage(p);
  return new Uint8Array(await out.save());
}

/** The document of `items`: { src: page index or null for a blank page, rotate: extra degrees, w, h }. */
export async function buildPages(file, items) {
  if (items.length === 0) throw new Error('No pages are left');
  const src = await loadPdf(file);
  const out = await PDFDocument.create();
  const copied = await out.copyPages(src, items.filter((i) => i.src !== null).map((i) => i.src));
  let k = 0;
  for (const it of items) {
    if (it.src === null) {
      out.addPage([it.w, it.h]);
      continue;
    }
    const page = out.addPage(copied[k++]);
    page.setRotation(degrees(normalRotation(page.getRotation().angle + it.rotate)));
  }
  return new Uint8Array(await out.save());
}

function MergeList({ files, order, setOrder }) {
  const move = (i, d) => {
    const next = order.slice();
    [next[i], next[i + d]] = [next[i + d], next[i]];
    setOrder(next);
  };
  if (files.length === 0) return null;
  return (
    <ol className="grid gap-2" id="merge-order" aria-label="Merge order">
      {order.map((fi, i) => (
        <li key={fi} className="flex items-center gap-2 rounded-lg border border-line px-3 py-1.5 text-sm dark:border-night-line">
          <span className="w-6 text-muted">{i + 1}.</span>
          <span className="min-w-0 flex-1 truncate" data-merge-name="">{files[fi].name}</span>
          <Button variant="ghost" size="sm" aria-label={`Move ${files[fi].name} up`} disabled={i === 0} onClick={() => move(i, -1)}><ArrowUp aria-hidden="true" className="size-4" /></Button>
          <Button variant="ghost" size="sm" aria-label={`Move ${files[fi].name} down`} disabled={i === order.length - 1} onClick={() => move(i, 1)}><ArrowDown aria-hidden="true" className="size-4" /></Button>
          <Button variant="ghost" size="sm" aria-label={`Leave out ${files[fi].name}`} onClick={() => setOrder(order.filter((x) => x !== fi))}><X aria-hidden="true" className="size-4" /></Button>
        </li>
      ))}
    </ol>
  );
}

function Split({ pdf, doc, run, busy }) {
  const [mode, setMode] = useState('ranges');
  const [ranges, setRanges] = useState('');
  const [n, setN] = useState('1');
  const go = () => run('Splitting…', async () => {
    const src = await loadPdf(pdf);
    const count = src.getPageCount();
    const list = mode === 'ranges' ? parseRanges(ranges, count) : everyN(n, count);
    const files = [];
    for (const r of list) files.push({ name: `${base(pdf.name)}-pages-${rangeLabel(r)}.pdf`, bytes: await pick(src, indicesOf([r])) });
    return { files };
  });
  return (
    <div className="grid gap-3" id="split-options">
      <div className="flex flex-wrap gap-4 text-sm">
        <label className="flex items-center gap-2"><input type="radio" name="split-mode" id="split-ranges" checked={mode === 'ranges'} onChange={() => setMode('ranges')} />By ranges</label>
        <label className="flex items-center gap-2"><input type="radio" name="split-mode" id="split-every" checked={mode === 'every'} onChange={() => setMode('every')} />Every N pages</label>
      </div>
      {mode === 'ranges'
        ? <Field label="Pages, one file per range" id="split-range-text" placeholder="1-3, 4, 5-" value={ranges} onChange={(e) => setRanges(e.target.value)} />
        : <Field label="Pages per file" id="split-n" inputMode="numeric" value={n} onChange={(e) => setN(e.target.value)} />}
      <div><Button id="organize-run" disabled={!!busy || !pdf || !doc} onClick={go}>Split</Button></div>
    </div>
  );
}

/** The page editor's thumbnails, drawn once per document. */
function useThumbs(doc) {
  const [thumbs, setThumbs] = useState([]);
  useEffect(() => {
    if (!doc) { setThumbs([]); return undefined; }
    let cancelled = false;
    (async () => {
      const list = [];
      for (let n = 1; n <= doc.numPages && !cancelled; n++) {
        const { canvas } = await renderPage(doc, n, { width: 150 });
        list.push(canvas.toDataURL('image/png'));
        if (!cancelled) setThumbs(list.slice());
      }
    })().catch(() => {});
    return () => { cancelled = true; };
  }, [doc]);
  return thumbs;
}

function Pages({ pdf, doc, run, busy }) {
  const thumbs = useThumbs(doc);
  const [items, setItems] = useState([]);
  const [dragged, setDragged] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    setItems([]);
    if (!pdf || !doc) return;
    let next = 0;
    loadPdf(pdf).then((src) => {
      setItems(src.getPages().map((p, i) => {
        const { box, rotate } = pageFrame(p);
        const shown = shownSize(box, rotate);
        return { key: next++, src: i, rotate: 0, selected: false, w: shown.width, h: shown.height };
      }));
    }, (e) => setError(errorText(e)));
  }, [pdf, doc]);
  const update = (i, change) => setItems(items.map((it, j) => (j === i ? { ...it, ...change } : it)));
  const move = (from, to) => {
    if (from === to || to < 0 || to >= items.length) return;
    const next = items.slice();
    const [it] = next.splice(from, 1);
    next.splice(to, 0, it);
    setItems(next);
  };
  const selected = items.filter((it) => it.selected);
  const insertBlank = () => {
    const at = selected.length ? items.indexOf(selected[selected.length - 1]) + 1 : items.length;
    const like = items[Math.max(0, at - 1)] || { w: 595.28, h: 841.89 };
    const key = Math.max(-1, ...items.map((it) => it.key)) + 1;
    const next = items.slice();
    next.splice(at, 0, { key, src: null, rotate: 0, selected: false, w: like.w, h: like.h });
    setItems(next);
  };
  const apply = (list, suffix) => run('Building the document…', async () => ({
    files: [{ name: `${base(pdf.name)}-${suffix}.pdf`, bytes: await buildPages(pdf, list) }],
  }));
  if (!pdf) return null;
  return (
    <div className="grid gap-3" id="pages-editor">
      {error && <Notice>{error}</Notice>}
      <p className="text-sm text-muted dark:text-night-muted">Drag the pages into a new order. Select pages to extract them or to insert a blank page after them.</p>
      <ol className="flex flex-wrap gap-3" id="page-grid" aria-label="Pages">
        {items.map((it, i) => (
          <li key={it.key} draggable data-page-item={it.src === null ? 'blank' : String(it.src + 1)} data-rotate={it.rotate}
            onDragStart={(e) => { setDragged(i); e.dataTransfer.effectAllowed = 'move'; e.dataTransfer.setData('text/plain', String(i)); }}
            onDragOver={(e) => { e.preventDefault(); e.dataTransfer.dropEffect = 'move'; }}
            onDrop={(e) => { e.preventDefault(); if (dragged !== null) move(dragged, i); setDragged(null); }}
            onDragEnd={() => setDragged(null)}
            className={cx('grid w-32 gap-1 rounded-lg border p-1.5', it.selected ? 'border-brand bg-brand/5 dark:border-night-brand' : 'border-line dark:border-night-line', dragged === i && 'opacity-50')}>
            <div className="grid h-32 place-items-center overflow-hidden">
              {it.src === null
                ? <div className="grid h-28 w-20 place-items-center border border-dashed border-line bg-white text-xs text-muted dark:border-night-line">Blank</div>
                : thumbs[it.src]
                  ? <img src={thumbs[it.src]} alt={`Page ${it.src + 1}`} draggable="false" className="max-h-28 max-w-28 border border-line bg-white transition-transform dark:border-night-line" style={{ transform: `rotate(${it.rotate}deg)` }} />
                  : <div className="h-28 w-20 animate-pulse bg-surface-2" />}
            </div>
            <div className="flex items-center justify-between gap-0.5">
              <Check label={String(i + 1)} id={`page-select-${i}`} checked={it.selected} onChange={(v) => update(i, { selected: v })} />
              <span className="flex">
                <IconButton label={`Move page ${i + 1} earlier`} onClick={() => move(i, i - 1)} disabled={i === 0} Icon={ArrowLeft} />
                <IconButton label={`Move page ${i + 1} later`} onClick={() => move(i, i + 1)} disabled={i === items.length - 1} Icon={ArrowRight} />
              </span>
            </div>
            <div className="flex justify-between">
              <IconButton label={`Rotate page ${i + 1} left`} onClick={() => update(i, { rotate: normalRotation(it.rotate - 90) })} Icon={RotateCcw} />
              <IconButton label={`Rotate page ${i + 1} right`} onClick={() => update(i, { rotate: normalRotation(it.rotate + 90) })} Icon={RotateCw} />
              <IconButton label={`Delete page ${i + 1}`} onClick={() => setItems(items.filter((_, j) => j !== i))} Icon={Trash2} />
            </div>
          </li>
        ))}
      </ol>
      <div className="flex flex-wrap gap-2">
        <Button variant="secondary" id="pages-blank" onClick={insertBlank} disabled={items.length === 0}><FilePlus aria-hidden="true" className="size-4" />Insert blank page</Button>
        <Button variant="secondary" id="pages-extract" disabled={!!busy || selected.length === 0} onClick={() => apply(selected, 'extract')}>Extract selected ({selected.length})</Button>
        <Button id="organize-run" disabled={!!busy || items.length === 0} onClick={() => apply(items, 'organized')}>Apply changes</Button>
      </div>
    </div>
  );
}

function IconButton({ label, onClick, disabled, Icon }) {
  return (
    <button type="button" aria-label={label} title={label} onClick={onClick} disabled={disabled}
      className={cx('rounded-md p-1 text-muted hover:bg-surface-2 hover:text-ink disabled:opacity-30 dark:text-night-muted dark:hover:bg-night-surface-2', focusRing)}>
      <Icon aria-hidden="true" className="size-4" />
    </button>
  );
}

function Merge({ files, run, busy }) {
  const [order, setOrder] = useState([]);
  useEffect(() => { setOrder(files.map((_, i) => i)); }, [files]);
  return (
    <div className="grid gap-3" id="merge-options">
      <MergeList files={files} order={order} setOrder={setOrder} />
      <div>
        <Button id="organize-run" disabled={!!busy || order.length < 2} onClick={() => run('Merging…', async () => ({
          files: [{ name: `${base(files[order[0]].name)}-merged.pdf`, bytes: await merge(order.map((i) => files[i])) }],
        }))}>Merge {order.length} files</Button>
      </div>
    </div>
  );
}

export default function Organize() {
  const [op, setOp] = useState('merge');
  const cur = OPS.find((o) => o.id === op);
  return (
    <PdfToolScreen title="Organize" inputKey={op} description="Merge and split PDF files; reorder, rotate, delete, extract and insert pages."
      multiple={!!cur.multiple} pickLabel={cur.pick || 'Choose a PDF'}>
      {({ files, pdf, doc, run, busy, chooser }) => (
        <div className="grid gap-4" id="organize-options">
          <Choice idPrefix="op" name="Operation" options={OPS} value={op} onChange={setOp} />
          {chooser}
          {op === 'merge' && <Merge files={files} run={run} busy={busy} />}
          {op === 'split' && <Split pdf={pdf} doc={doc} run={run} busy={busy} />}
          {op === 'pages' && <Pages pdf={pdf} doc={doc} run={run} busy={busy} />}
        </div>
      )}
    </PdfToolScreen>
  );
}
