// Edit: text, images, a drawn or typed signature and watermarks placed where the user clicks on the page
// preview (placement maps the click to PDF coordinates across rotation and crop boxes), page numbers,
// headers and footers, and filling and flattening form fields. Text is written in the standard Helvetica
// font where it can be; other Latin, Greek and Cyrillic text in the bundled Liberation Sans, embedded as a
// subset of the letters used.
import { useEffect, useRef, useState } from 'react';
import { PDFCheckBox, PDFDropdown, PDFOptionList, PDFRadioGroup, PDFTextField, StandardFonts, degrees } from '@cantoo/pdf-lib';
import { Button, Choice, Notice } from '../../components/ui.jsx';
import { errorText } from '../../native/commands.js';
import { PdfToolScreen } from '../PdfToolScreen.jsx';
import { Check, Field, PageNumber, PagePreview, Select } from './fields.jsx';
import { fontFor } from './fonts.js';
import { loadPdf } from './load.js';
import { pageFrame, placeOnPage, shownSize } from './placement.js';
import { canvasToPng, renameTo, rgb } from './ui.js';

const OPS = [
  { id: 'text', label: 'Text' },
  { id: 'image', label: 'Image' },
  { id: 'signature', label: 'Signature' },
  { id: 'numbers', label: 'Page numbers' },
  { id: 'header', label: 'Header & footer' },
  { id: 'watermark', label: 'Watermark' },
  { id: 'forms', label: 'Forms' },
];
const PLACED = new Set(['text', 'image', 'signature', 'watermark']);

const COLOURS = [
  { id: '#111827', label: 'Black' }, { id: '#1d4ed8', label: 'Blue' }, { id: '#b91c1c', label: 'Red' }, { id: '#6b7280', label: 'Grey' },
];
const POSITIONS = [
  { id: 'bottom-center', label: 'Bottom centre' }, { id: 'bottom-right', label: 'Bottom right' }, { id: 'bottom-left', label: 'Bottom left' },
  { id: 'top-center', label: 'Top centre' }, { id: 'top-right', label: 'Top right' }, { id: 'top-left', label: 'Top left' },
];
const MARGIN = 28;

const colour = (hex) => rgb(parseInt(hex.slice(1, 3), 16) / 255, parseInt(hex.slice(3, 5), 16) / 255, parseInt(hex.slice(5, 7), 16) / 255);
const outName = (name) => renameTo(name, 'pdf').replace(/(-edited)?\.pdf$/, '-edited.pdf');

/** Fractions of the shown page for an object of w x h at one of POSITIONS, MARGIN points from the edges. */
function edgeFractions(page, position, w, h) {
  const { box, rotate } = pageFrame(page);
  const { width, height } = shownSize(box, rotate);
  const [v, hpos] = position.split('-');
  const fx = hpos === 'center' ? 0.5 : hpos === 'left' ? (MARGIN + w / 2) / width : 1 - (MARGIN + w / 2) / width;
  const fy = v === 'top' ? (MARGIN + h / 2) / height : 1 - (MARGIN + h / 2) / height;
  return { fx, fy };
}

function drawTextAt(page, text, { font, size, color, fx, fy, tilt = 0, opacity = 1 }) {
  const w = font.widthOfTextAtSize(text, size);
  const h = font.heightAtSize(size, { descender: false });
  const o = placeOnPage(page, fx, fy, w, h, tilt);
  page.drawText(text, { x: o.x, y: o.y, size, font, color, opacity, rotate: degrees(o.angle) });
}

async function embedImage(doc, bytes) {
  if (bytes[0] === 0x89 && bytes[1] === 0x50) return doc.embedPng(bytes);
  if (bytes[0] === 0xff && bytes[1] === 0xd8) return doc.embedJpg(bytes);
  throw new Error('The image is not a PNG or JPEG file');
}

function drawImageAt(page, image, { width, fx, fy, opacity = 1 }) {
  const w = Number(width);
  const h = (w * image.height) / image.width;
  const o = placeOnPage(page, fx, fy, w, h);
  page.drawImage(image, { x: o.x, y: o.y, width: w, height: h, opacity, rotate: degrees(o.angle) });
}

/** Applies one edit to the document; returns the new bytes. */
async function applyEdit(pdf, op, o) {
  const doc = await loadPdf(pdf);
  const pages = doc.getPages();
  const fill = (t, i) => t.replaceAll('{n}', String(i + 1)).replaceAll('{total}', String(pages.length));
  const texts = op === 'text' || op === 'watermark' ? [o.text] : op === 'numbers' ? [fill(o.format, pages.length - 1)] : op === 'header' ? [o.header, fill(o.footer, pages.length - 1)] : [];
  const font = await fontFor(doc, texts);
  const size = Number(o.size);
  if (!(size > 0 && size <= 400)) throw new Error('Enter a text size between 1 and 400');
  if (op === 'text') {
    if (!o.text.trim()) throw new Error('Enter the text to add');
    drawTextAt(pages[o.page - 1], o.text, { font, size, color: colour(o.colour), ...o.point });
  } else if (op === 'image' || op === 'signature') {
    const image = await embedImage(doc, o.image);
    drawImageAt(pages[o.page - 1], image, { width: o.width, ...o.point });
  } else if (op === 'numbers') {
    if (!o.format.includes('{n}')) throw new Error('The format needs {n} where the number goes');
    pages.forEach((p, i) => {
      const text = fill(o.format, i);
      const w = font.widthOfTextAtSize(text, size);
      drawTextAt(p, text, { font, size, color: colour(o.colour), ...edgeFractions(p, o.position, w, size) });
    });
  } else if (op === 'header') {
    if (!o.header.trim() && !o.footer.trim()) throw new Error('Enter a header or a footer');
    pages.forEach((p, i) => {
      for (const [text, position] of [[o.header, 'top-center'], [o.footer, 'bottom-center']]) {
        if (!text.trim()) continue;
        const t = fill(text, i);
        drawTextAt(p, t, { font, size, color: colour(o.colour), ...edgeFractions(p, position, font.widthOfTextAtSize(t, size), size) });
      }
    });
  } else if (op === 'watermark') {
    const opacity = Math.min(1, Math.max(0.05, Number(o.opacity) / 100));
    if (o.kind === 'image') {
      const image = await embedImage(doc, o.image);
      for (const p of pages) drawImageAt(p, image, { width: o.width, opacity, ...o.point });
    } else {
      if (!o.text.trim()) throw new Error('Enter the watermark text');
      const text = o.text;
      for (const p of pages) drawTextAt(p, text, { font, size, color: colour(o.colour), opacity, tilt: o.diagonal ? 45 : 0, ...o.point });
    }
  }
  return new Uint8Array(await doc.save());
}

/** The form's fields as plain records: { name, kind, value, options }. */
async function readFields(pdf) {
  const doc = await loadPdf(pdf);
  return doc.getForm().getFields().map((f) => {
    const name = f.getName();
    if (f instanceof PDFTextField) return { name, kind: 'text', value: f.getText() || '' };
    if (f instanceof PDFCheckBox) return { name, kind: 'check', value: f.isChecked() };
    if (f instanceof PDFDropdown || f instanceof PDFOptionList) return { name, kind: 'choice', value: f.getSelected()[0] || '', options: f.getOptions() };
    if (f instanceof PDFRadioGroup) return { name, kind: 'choice', value: f.getSelected() || '', options: f.getOptions() };
    return { name, kind: 'other' };
  });
}

async function fillForm(pdf, values, flatten) {
  const doc = await loadPdf(pdf);
  const form = doc.getForm();
  for (const [name, value] of Object.entries(values)) {
    const f = form.getField(name);
    if (f instanceof PDFTextField) f.setText(value);
    else if (f instanceof PDFCheckBox) { if (value) f.check(); else f.uncheck(); }
    else if ((f instanceof PDFDropdown || f instanceof PDFOptionList || f instanceof PDFRadioGroup) && value) f.select(value);
  }
  form.updateFieldAppearances(await doc.embedFont(StandardFonts.Helvetica));
  if (flatten) form.flatten();
  return new Uint8Array(await doc.save());
}

/** A pad to draw a signature with the pointer, or a typed name drawn in a script style; reports PNG bytes. */
function SignaturePad({ onChange }) {
  const canvas = useRef(null);
  const [typed, setTyped] = useState('');
  const [mode, setMode] = useState('draw');
  const last = useRef(null);
  const inked = useRef(false);
  const report = async () => onChange(inked.current ? await canvasToPng(canvas.current) : null);
  const clear = () => {
    canvas.current.getContext('2d').clearRect(0, 0, canvas.current.width, canvas.current.height);
    inked.current = false;
    onChange(null);
  };
  useEffect(() => {
    if (mode !== 'type') return;
    const g = canvas.current.getContext('2d');
    g.clearRect(0, 0, canvas.current.width, canvas.current.height);
    inked.current = typed.trim() !== '';
    g.fillStyle = '#1e3a8a';
    g.font = 'italic 64px "DejaVu Serif", Georgia, serif';
    g.textBaseline = 'middle';
    g.fillText(typed, 16, canvas.current.height / 2, canvas.current.width - 32);
    report();
  }, [typed, mode]);
  const point = (e) => {
    const r = canvas.current.getBoundingClientRect();
    return [((e.clientX - r.left) * canvas.current.width) / r.width, ((e.clientY - r.top) * canvas.current.height) / r.height];
  };
  return (
    <div className="grid gap-2" id="signature-pad">
      <div className="flex gap-4 text-sm">
        <label className="flex items-center gap-2"><input type="radio" name="sig-mode" id="sig-draw" checked={mode === 'draw'} onChange={() => { setMode('draw'); clear(); }} />Draw</label>
        <label className="flex items-center gap-2"><input type="radio" name="sig-mode" id="sig-type" checked={mode === 'type'} onChange={() => { setMode('type'); clear(); }} />Type</label>
      </div>
      {mode === 'type' && <Field label="Your name" id="sig-name" value={typed} onChange={(e) => setTyped(e.target.value)} />}
      <canvas ref={canvas} width={480} height={160} id="sig-canvas" aria-label="Signature"
        className="h-[120px] w-[360px] touch-none rounded-md border border-line bg-white dark:border-night-line"
        onPointerDown={mode === 'draw' ? (e) => { e.currentTarget.setPointerCapture(e.pointerId); last.current = point(e); } : undefined}
        onPointerMove={mode === 'draw' ? (e) => {
          if (!last.current) return;
          const g = canvas.current.getContext('2d');
          const p = point(e);
          g.strokeStyle = '#1e3a8a'; g.lineWidth = 5; g.lineCap = 'round'; g.lineJoin = 'round';
          g.beginPath(); g.moveTo(...last.current); g.lineTo(...p); g.stroke();
          last.current = p;
          inked.current = true;
        } : undefined}
        onPointerUp={mode === 'draw' ? () => { last.current = null; report(); } : undefined} />
      <div><Button variant="secondary" size="sm" id="sig-clear" onClick={clear}>Clear</Button></div>
    </div>
  );
}

function ImagePick({ onChange, id }) {
  return (
    <label className="grid gap-1 text-sm font-semibold">Image (PNG or JPEG)
      <input type="file" id={id} accept=".png,.jpg,.jpeg,image/png,image/jpeg" className="text-sm font-normal"
        onChange={async (e) => { const f = e.target.files[0]; onChange(f ? new Uint8Array(await f.arrayBuffer()) : null); }} />
    </label>
  );
}

function FormFields({ pdf, run, busy }) {
  const [fields, setFields] = useState(null);
  const [values, setValues] = useState({});
  const [flatten, setFlatten] = useState(false);
  const [error, setError] = useState(null);
  useEffect(() => {
    setFields(null);
    setError(null);
    if (!pdf) return;
    readFields(pdf).then((list) => {
      setFields(list);
      setValues(Object.fromEntries(list.filter((f) => f.kind !== 'other').map((f) => [f.name, f.value])));
    }, (e) => setError(errorText(e)));
  }, [pdf]);
  if (!pdf) return null;
  if (error) return <Notice>{error}</Notice>;
  if (!fields) return null;
  if (fields.length === 0) return <Notice tone="info" id="no-fields">This PDF has no form fields.</Notice>;
  const set = (name, v) => setValues({ ...values, [name]: v });
  return (
    <div className="grid gap-3" id="form-fields">
      {fields.map((f, i) => (
        <div key={f.name} data-field={f.name}>
          {f.kind === 'text' && <Field label={f.name} id={`field-${i}`} value={values[f.name]} onChange={(e) => set(f.name, e.target.value)} />}
          {f.kind === 'check' && <Check label={f.name} id={`field-${i}`} checked={!!values[f.name]} onChange={(v) => set(f.name, v)} />}
          {f.kind === 'choice' && <Select label={f.name} id={`field-${i}`} value={values[f.name]} onChange={(e) => set(f.name, e.target.value)}
            options={[{ id: '', label: '—' }, ...f.options.map((x) => ({ id: x, label: x }))]} />}
          {f.kind === 'other' && <p className="text-sm text-muted">{f.name} (this kind of field cannot be filled here)</p>}
        </div>
      ))}
      <Check label="Flatten (the values become part of the page and can no longer be changed)" id="form-flatten" checked={flatten} onChange={setFlatten} />
      <div>
        <Button id="edit-run" disabled={!!busy} onClick={() => run('Filling in the form…', async () => ({
          files: [{ name: renameTo(pdf.name, 'pdf').replace(/\.pdf$/, flatten ? '-flattened.pdf' : '-filled.pdf'), bytes: await fillForm(pdf, values, flatten) }],
        }))}>{flatten ? 'Fill in and flatten' : 'Fill in'}</Button>
      </div>
    </div>
  );
}

function EditOptions({ op, pdf, doc, run: runOne, busy, take }) {
  const [last, setLast] = useState(null);
  // Each edit makes a result; "Continue with the result" makes it the document for the next edit.
  const run = (label, fn) => runOne(label, async () => {
    const r = await fn();
    setLast(r.files[0]);
    return r;
  });
  const more = last && (
    <Button variant="secondary" id="edit-continue" disabled={!!busy} onClick={() => { const f = last; setLast(null); take([new File([f.bytes], f.name, { type: 'application/pdf' })]); }}>
      Continue with the result
    </Button>
  );
  const [page, setPage] = useState(1);
  const [point, setPoint] = useState(null);
  const [o, setO] = useState({ text: '', size: '18', colour: COLOURS[0].id, width: '160', format: 'Page {n} of {total}', position: 'bottom-center',
    header: '', footer: '', kind: 'text', opacity: '30', diagonal: true, image: null });
  const set = (k) => (e) => setO({ ...o, [k]: e && e.target ? (e.target.type === 'checkbox' ? e.target.checked : e.target.value) : e });
  useEffect(() => { setPage(1); setPoint(null); setLast(null); }, [pdf]);
  if (op === 'forms') return <FormFields pdf={pdf} run={run} busy={busy} />;
  if (!pdf || !doc) return null;
  const placed = PLACED.has(op);
  const needsImage = op === 'image' || op === 'signature' || (op === 'watermark' && o.kind === 'image');
  const ready = (!placed || point) && (!needsImage || o.image);
  return (
    <div className="grid gap-4 md:grid-cols-[minmax(0,1fr)_auto]" id="edit-form">
      <div className="grid content-start gap-3">
        {op === 'text' && <Field label="Text" id="edit-text" value={o.text} onChange={set('text')} />}
        {op === 'image' && <ImagePick id="edit-image" onChange={set('image')} />}
        {op === 'signature' && <SignaturePad onChange={set('image')} />}
        {op === 'numbers' && (<>
          <Field label="Format ({n} is the number, {total} the page count)" id="edit-format" value={o.format} onChange={set('format')} />
          <Select label="Position" id="edit-position" options={POSITIONS} value={o.position} onChange={set('position')} />
        </>)}
        {op === 'header' && (<>
          <Field label="Header" id="edit-header" value={o.header} onChange={set('header')} />
          <Field label="Footer ({n} and {total} are replaced)" id="edit-footer" value={o.footer} onChange={set('footer')} />
        </>)}
        {op === 'watermark' && (<>
          <div className="flex gap-4 text-sm">
            <label className="flex items-center gap-2"><input type="radio" name="wm-kind" id="wm-text" checked={o.kind === 'text'} onChange={() => setO({ ...o, kind: 'text', image: null })} />Text</label>
            <label className="flex items-center gap-2"><input type="radio" name="wm-kind" id="wm-image" checked={o.kind === 'image'} onChange={() => setO({ ...o, kind: 'image', image: null })} />Image</label>
          </div>
          {o.kind === 'text' ? (<>
            <Field label="Watermark text" id="edit-wm-text" value={o.text} onChange={set('text')} />
            <Check label="Diagonal" id="edit-wm-diagonal" checked={o.diagonal} onChange={set('diagonal')} />
          </>) : <ImagePick id="edit-wm-image" onChange={set('image')} />}
          <Field label="Opacity (%)" id="edit-opacity" inputMode="numeric" value={o.opacity} onChange={set('opacity')} />
        </>)}
        {(op !== 'image' && op !== 'signature' && !(op === 'watermark' && o.kind === 'image')) && (
          <div className="flex gap-3">
            <Field label="Size" id="edit-size" inputMode="numeric" className="w-24" value={o.size} onChange={set('size')} />
            <Select label="Colour" id="edit-colour" options={COLOURS} value={o.colour} onChange={set('colour')} />
          </div>
        )}
        {needsImage && <Field label="Width (points)" id="edit-width" inputMode="numeric" className="w-32" value={o.width} onChange={set('width')} />}
        {placed && <p className="text-sm text-muted dark:text-night-muted" id="edit-hint">
          {point ? 'Placed. Click elsewhere on the page to move it.' : `Click on the page where the ${op === 'watermark' ? 'watermark (on every page)' : op} goes.`}</p>}
        <div>
          <Button id="edit-run" disabled={!!busy || !ready} onClick={() => run('Editing…', async () => ({
            files: [{ name: outName(pdf.name), bytes: await applyEdit(pdf, op, { ...o, page, point }) }],
          }))}>Apply</Button>
          {more}
        </div>
      </div>
      {placed && (
        <div className="grid content-start gap-2">
          {op !== 'watermark' && <PageNumber count={doc.numPages} value={page} onChange={(n) => { setPage(n); setPoint(null); }} />}
          <PagePreview doc={doc} number={op === 'watermark' ? 1 : page} width={380} onPick={setPoint} marks={point ? [point] : []} />
        </div>
      )}
    </div>
  );
}

export default function Edit() {
  const [op, setOp] = useState('text');
  return (
    <PdfToolScreen title="Edit" description="Add text, images, signatures, page numbers, headers, footers and watermarks; fill in forms." pickLabel="Choose a PDF">
      {({ pdf, doc, run, busy, chooser, take }) => (
        <div className="grid gap-4" id="edit-options">
          <Choice idPrefix="op" name="Edit" options={OPS} value={op} onChange={setOp} />
          {chooser}
          <EditOptions key={op} op={op} pdf={pdf} doc={doc} run={run} busy={busy} take={take} />
        </div>
      )}
    </PdfToolScreen>
  );
}
