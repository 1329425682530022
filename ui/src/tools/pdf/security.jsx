// Security: protect a PDF with a password and permissions (AES-256 through the maintained fork of the PDF
// writer, which really encrypts), remove a known password, remove the metadata, and redact. Redaction
// removes what lies under the boxes from the file: each redacted page is rebuilt as a picture of the page
// with the boxes burnt in, carrying an invisible layer of the page's other text so it stays searchable;
// pages without boxes are copied as they are. Nothing of a redacted page's old content goes into the result.
import { useEffect, useState } from 'react';
import { PDFInvalidObject, PDFName, PDFRawStream, PDFRef, degrees } from '@cantoo/pdf-lib';
import { Trash2 } from 'lucide-react';
import { Button, Choice, Notice } from '../../components/ui.jsx';
import { errorText } from '../../native/commands.js';
import { PdfToolScreen } from '../PdfToolScreen.jsx';
import { Check, Field, PageNumber, PagePreview } from './fields.jsx';
import { canWrite, fontFor } from './fonts.js';
import { loadPdf } from './load.js';
import { normalRotation, toShownFraction } from './placement.js';
import { PDFDocument, renameTo, renderPage } from './ui.js';

const OPS = [
  { id: 'protect', label: 'Protect' },
  { id: 'unprotect', label: 'Remove password' },
  { id: 'metadata', label: 'Metadata' },
  { id: 'redact', label: 'Redact' },
];

const PERMISSIONS = [
  { id: 'printing', label: 'Printing' },
  { id: 'copying', label: 'Copying text and images' },
  { id: 'modifying', label: 'Changing the document' },
  { id: 'annotating', label: 'Comments' },
  { id: 'fillingForms', label: 'Filling in forms' },
];

const suffixed = (name, suffix) => renameTo(name, 'pdf').replace(/\.pdf$/, `-${suffix}.pdf`);

function randomPassword() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  return [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
}

async function protect(pdf, { user, owner, allowed }) {
  let doc;
  try {
    doc = await PDFDocument.load(pdf.bytes, { updateMetadata: false });
    if (doc.getPageCount() < 1) throw new Error('it has no pages');
  } catch (e) {
    if (/encrypted/i.test(errorText(e))) throw new Error(`${pdf.name} is already protected; remove its password first`);
    throw new Error(`${pdf.name} could not be read as a PDF (${errorText(e)})`);
  }
  const permissions = Object.fromEntries(PERMISSIONS.map((p) => [p.id, !!allowed[p.id]]));
  if (allowed.printing) permissions.printing = 'highResolution';
  // Permissions bind only with an owner password different from the opening one; without one of the user's
  // own a random one is used (and nobody can lift the restrictions).
  doc.encrypt({ userPassword: user, ownerPassword: owner || randomPassword(), permissions });
  return new Uint8Array(await doc.save());
}

async function unprotect(pdf, password) {
  let probe;
  try {
    probe = await PDFDocument.load(pdf.bytes, { ignoreEncryption: true, updateMetadata: false });
  } catch (e) {
    throw new Error(`${pdf.name} could not be read as a PDF (${errorText(e)})`);
  }
  if (!probe.isEncrypted) throw new Error(`${pdf.name} is not protected with a password`);
  let doc;
  try {
    doc = await PDFDocument.load(pdf.bytes, { password, updateMetadata: false });
  } catch (e) {
    if (/password/i.test(errorText(e))) throw new Error('The password is wrong');
    throw new Error(`${pdf.name} could not be opened (${errorText(e)})`);
  }
  // Written in the clear. The writer keeps the encryption dictionary and the source's old cross-reference
  // stream (which names it) as objects; a reader would take the result for a protected file.
  const encRef = probe.context.trailerInfo.Encrypt;
  if (encRef instanceof PDFRef) doc.context.delete(encRef);
  for (const [ref, obj] of doc.context.enumerateIndirectObjects()) {
    const xref = (obj instanceof PDFRawStream && obj.dict.lookup(PDFName.of('Type')) === PDFName.of('XRef'))
      || (obj instanceof PDFInvalidObject && /\/Type\s*\/XRef/.test(String.fromCharCode(...obj.data.subarray(0, 4096))));
    if (xref) doc.context.delete(ref);
  }
  return new Uint8Array(await doc.save());
}

const INFO_KEYS = ['Title', 'Author', 'Subject', 'Keywords', 'Creator', 'Producer', 'CreationDate', 'ModDate'];

/** Removes the document information and every XMP metadata stream (of the document and of its pages). */
export async function stripMetadata(pdf) {
  const doc = await loadPdf(pdf);
  const drop = (dict, key) => {
    const v = dict.get(PDFName.of(key));
    if (v === undefined) return;
    dict.delete(PDFName.of(key));
    // An object left unreferenced would still be written into the file.
    if (v instanceof PDFRef) doc.context.delete(v);
  };
  const info = doc.context.lookup(doc.context.trailerInfo.Info);
  if (info && info.keys) for (const k of info.keys()) info.delete(k);
  drop(doc.catalog, 'Metadata');
  drop(doc.catalog, 'PieceInfo');
  for (const p of doc.getPages()) {
    drop(p.node, 'Metadata');
    drop(p.node, 'PieceInfo');
  }
  return new Uint8Array(await doc.save());
}

function canvasToJpeg(canvas) {
  return new Promise((resolve, reject) => canvas.toBlob(async (b) => {
    if (!b) return reject(new Error('the page could not be drawn'));
    resolve(new Uint8Array(await b.arrayBuffer()));
  }, 'image/jpeg', 0.92));
}

const overlaps = (a, b) => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;

/** The redacted document: `boxes` are { page, fx, fy, fw, fh } in fractions of the shown page. */
export async function redact(pdf, reader, boxes) {
  const src = await loadPdf(pdf);
  const out = await PDFDocument.create();
  // The invisible text layer keeps the letters of the page's text that a bundled font has.
  const texts = [];
  for (const n of new Set(boxes.map((b) => b.page))) {
    for (const it of (await (await reader.getPage(n)).getTextContent()).items) if (typeof it.str === 'string') texts.push(it.str);
  }
  const font = await fontFor(out, texts, { lenient: true });
  for (let n = 1; n <= src.getPageCount(); n++) {
    const mine = boxes.filter((b) => b.page === n);
    if (mine.length === 0) {
      const [copied] = await out.copyPages(src, [n - 1]);
      out.addPage(copied);
      continue;
    }
    const page = await reader.getPage(n);
    const view = page.getViewport({ scale: 1 });
    const { canvas } = await renderPage(reader, n, { scale: 2.5 });
    const g = canvas.getContext('2d');
    g.fillStyle = '#000000';
    for (const b of mine) g.fillRect(Math.floor(b.fx * canvas.width) - 1, Math.floor(b.fy * canvas.height) - 1, Math.ceil(b.fw * canvas.width) + 2, Math.ceil(b.fh * canvas.height) + 2);
    const image = await out.embedJpg(await canvasToJpeg(canvas));
    const target = out.addPage([view.width, view.height]);
    target.drawImage(image, { x: 0, y: 0, width: view.width, height: view.height });
    // The page's other text, invisible, where it was shown; a text run touching a box is left out whole.
    const shownBoxes = mine.map((b) => ({ x0: b.fx * view.width, y0: b.fy * view.height, x1: (b.fx + b.fw) * view.width, y1: (b.fy + b.fh) * view.height }));
    // PDF points to points of the shown page (from its top-left corner), through placement like every other
    // mapping between the two.
    const frame = { x0: page.view[0], y0: page.view[1], x1: page.view[2], y1: page.view[3] };
    const shownPoint = (x, y) => {
      const { fx, fy } = toShownFraction(x, y, frame, normalRotation(page.rotate));
      return [fx * view.width, fy * view.height];
    };
    const content = await page.getTextContent();
    for (const it of content.items) {
      if (typeof it.str !== 'string' || it.str.trim() === '') continue;
      const [a, b, , , e, f] = it.transform;
      const len = Math.hypot(a, b) || 1;
      const ux = a / len;
      const uy = b / len;
      const h = it.height || len;
      const corners = [[e, f], [e + ux * it.width, f + uy * it.width], [e - uy * h, f + ux * h], [e + ux * it.width - uy * h, f + uy * it.width + ux * h],
        [e + uy * h * 0.25, f - ux * h * 0.25]].map(([x, y]) => shownPoint(x, y));
      const xs = corners.map((c) => c[0]);
      const ys = corners.map((c) => c[1]);
      const rect = { x0: Math.min(...xs), y0: Math.min(...ys), x1: Math.max(...xs), y1: Math.max(...ys) };
      if (shownBoxes.some((s) => overlaps(rect, s))) continue;
      const text = [...it.str].filter((c) => /\s/u.test(c) || canWrite(font, c)).join('');
      if (!text.trim()) continue;
      const [x0, y0] = corners[0];
      const [x1, y1] = corners[1];
      const angle = (Math.atan2(-(y1 - y0), x1 - x0) * 180) / Math.PI;
      // Sized so that the invisible run covers the same width as the shown one.
      const natural = font.widthOfTextAtSize(text, h);
      const size = Math.max(1, natural > 0 && it.width > 0 ? Math.min(h, (h * it.width) / natural) : h);
      target.drawText(text, { x: x0, y: view.height - y0, size, font, opacity: 0, rotate: degrees(angle) });
    }
  }
  return new Uint8Array(await out.save());
}

function Protect({ pdf, run, busy }) {
  const [user, setUser] = useState('');
  const [again, setAgain] = useState('');
  const [owner, setOwner] = useState('');
  const [allowed, setAllowed] = useState({ printing: true, copying: false, modifying: false, annotating: false, fillingForms: true });
  const mismatch = again !== '' && user !== again;
  // With the same owner password anyone who can open the file could lift the restrictions.
  const sameOwner = owner !== '' && owner === user;
  return (
    <div className="grid gap-3" id="protect-options">
      <div className="grid gap-3 sm:grid-cols-2">
        <Field label="Password to open" id="protect-password" type="password" value={user} onChange={(e) => setUser(e.target.value)} />
        <Field label="The same password again" id="protect-again" type="password" value={again} onChange={(e) => setAgain(e.target.value)} />
      </div>
      {mismatch && <p className="text-sm text-err" id="protect-mismatch">The two passwords differ.</p>}
      <Field label="Owner password (lifts the restrictions below; optional)" id="protect-owner" type="password" value={owner} onChange={(e) => setOwner(e.target.value)} />
      {sameOwner && <p className="text-sm text-err" id="protect-same-owner">The owner password must differ from the password to open.</p>}
      <fieldset className="grid gap-1.5">
        <legend className="mb-1 text-sm font-semibold">Allowed for whoever opens it</legend>
        {PERMISSIONS.map((p) => <Check key={p.id} label={p.label} id={`perm-${p.id}`} checked={!!allowed[p.id]} onChange={(v) => setAllowed({ ...allowed, [p.id]: v })} />)}
      </fieldset>
      <div>
        <Button id="security-run" disabled={!!busy || !pdf || user === '' || user !== again || sameOwner} onClick={() => run('Encrypting…', async () => ({
          files: [{ name: suffixed(pdf.name, 'protected'), bytes: await protect(pdf, { user, owner, allowed }) }],
          note: 'Encrypted with AES-256. The preview is not shown because the file now needs its password.',
          preview: false,
        }))}>Protect</Button>
      </div>
    </div>
  );
}

function Unprotect({ pdf, run, busy }) {
  const [password, setPassword] = useState('');
  return (
    <form className="grid gap-3" id="unprotect-options" onSubmit={(e) => {
      e.preventDefault();
      run('Decrypting…', async () => ({ files: [{ name: suffixed(pdf.name, 'unlocked'), bytes: await unprotect(pdf, password) }] }));
    }}>
      <Field label="The document's password" id="unprotect-password" type="password" value={password} onChange={(e) => setPassword(e.target.value)} />
      <div><Button type="submit" id="security-run" disabled={!!busy || !pdf}>Remove the password</Button></div>
    </form>
  );
}

function Metadata({ pdf, doc, run, busy }) {
  const [meta, setMeta] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    setMeta(null);
    setError(null);
    if (!doc) return;
    doc.getMetadata().then(({ info, metadata }) => {
      const rows = INFO_KEYS.filter((k) => info && typeof info[k] === 'string' && info[k] !== '').map((k) => [k, info[k]]);
      const custom = info && info.Custom && typeof info.Custom === 'object' ? Object.entries(info.Custom).map(([k, v]) => [k, String(v)]) : [];
      setMeta({ rows: [...rows, ...custom], xmp: !!metadata });
    }, (e) => setError(errorText(e)));
  }, [doc]);
  if (!pdf) return null;
  return (
    <div className="grid gap-3" id="metadata-options">
      {error && <Notice>{error}</Notice>}
      {meta && (meta.rows.length === 0 && !meta.xmp
        ? <Notice tone="info" id="metadata-none">This PDF carries no metadata.</Notice>
        : (
          <table className="w-full text-left text-sm" id="metadata-table">
            <tbody>
              {meta.rows.map(([k, v]) => (
                <tr key={k} className="border-b border-line dark:border-night-line"><th className="py-1.5 pr-4 font-semibold">{k}</th><td className="selectable break-all py-1.5" data-meta={k}>{v}</td></tr>
              ))}
              {meta.xmp && <tr><th className="py-1.5 pr-4 font-semibold">XMP</th><td className="py-1.5">an XMP metadata stream</td></tr>}
            </tbody>
          </table>
        ))}
      <div>
        <Button id="security-run" disabled={!!busy} onClick={() => run('Removing metadata…', async () => ({
          files: [{ name: suffixed(pdf.name, 'clean'), bytes: await stripMetadata(pdf) }],
        }))}>Remove metadata</Button>
      </div>
    </div>
  );
}

function Redact({ pdf, doc, run, busy }) {
  const [page, setPage] = useState(1);
  const [boxes, setBoxes] = useState([]);
  useEffect(() => { setPage(1); setBoxes([]); }, [doc]);
  if (!pdf || !doc) return null;
  return (
    <div className="grid gap-4 md:grid-cols-[minmax(0,1fr)_auto]" id="redact-options">
      <div className="grid content-start gap-3">
        <p className="text-sm text-muted dark:text-night-muted">Drag boxes over what must go. A redacted page becomes a picture of itself with the boxes burnt in; its other text stays searchable.</p>
        <ul className="grid gap-1 text-sm" id="redact-boxes">
          {boxes.map((b, i) => (
            <li key={i} className="flex items-center gap-2">Page {b.page}, box {i + 1}
              <Button variant="ghost" size="sm" aria-label={`Remove box ${i + 1}`} onClick={() => setBoxes(boxes.filter((_, j) => j !== i))}><Trash2 aria-hidden="true" className="size-4" /></Button>
            </li>
          ))}
        </ul>
        <div>
          <Button id="security-run" variant="danger" disabled={!!busy || boxes.length === 0} onClick={() => run('Redacting…', async () => ({
            files: [{ name: suffixed(pdf.name, 'redacted'), bytes: await redact(pdf, doc, boxes) }],
          }))}>Redact {boxes.length} area{boxes.length === 1 ? '' : 's'}</Button>
        </div>
      </div>
      <div className="grid content-start gap-2">
        <PageNumber count={doc.numPages} value={page} onChange={setPage} />
        <PagePreview doc={doc} number={page} width={380} onRect={(r) => setBoxes([...boxes, { page, ...r }])}
          marks={boxes.filter((b) => b.page === page)} />
      </div>
    </div>
  );
}

export default function Security() {
  const [op, setOp] = useState('protect');
  return (
    <PdfToolScreen title="Security" description="Protect PDF files with a password, remove a password you know, remove metadata and redact." pickLabel="Choose a PDF"
      lockedText={op === 'unprotect' ? 'This PDF is protected with a password: its pages are shown once the password is removed.' : undefined}>
      {({ pdf, doc, run, busy, chooser }) => (
        <div className="grid gap-4" id="security-options">
          <Choice idPrefix="op" name="Operation" options={OPS} value={op} onChange={setOp} />
          {chooser}
          {op === 'protect' && <Protect pdf={pdf} run={run} busy={busy} />}
          {op === 'unprotect' && <Unprotect pdf={pdf} run={run} busy={busy} />}
          {op === 'metadata' && <Metadata pdf={pdf} doc={doc} run={run} busy={busy} />}
          {op === 'redact' && <Redact pdf={pdf} doc={doc} run={run} busy={busy} />}
        </div>
      )}
    </PdfToolScreen>
  );
}
