// The frame of the PDF tools: the file (dropped or picked), its page thumbnails, the tool's own options, the
// result with its preview, and saving into Downloads. Document contents are only ever drawn to canvases or
// put into text nodes, never parsed as markup.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Download, FileUp, X } from 'lucide-react';
import { Button, Card, Notice, Spinner, cx, focusRing } from '../components/ui.jsx';
import { errorText } from '../native/commands.js';
import { saveToDownloads } from '../native/downloads.js';
import { formatSize, openPdf, renderPage } from './pdf/ui.js';

const MAX_THUMBS = 60;

/** Page thumbnails of PDF bytes, drawn by the PDF reader into canvases. */
export function Thumbnails({ bytes, name, label, max = MAX_THUMBS, onDoc, lockedText }) {
  const box = useRef(null);
  const [state, setState] = useState({ pages: 0, error: null, locked: false });
  useEffect(() => {
    let cancelled = false;
    let doc = null;
    const el = box.current;
    el.replaceChildren();
    setState({ pages: 0, error: null });
    (async () => {
      try {
        doc = await openPdf(bytes, name);
        if (cancelled) return;
        if (onDoc) onDoc(doc);
        setState({ pages: doc.numPages, error: null });
        for (let n = 1; n <= Math.min(doc.numPages, max) && !cancelled; n++) {
          const { canvas } = await renderPage(doc, n, { width: 240 });
          if (cancelled) return;
          canvas.className = 'block h-auto w-full rounded-md border border-line bg-white shadow-sm dark:border-night-line';
          canvas.setAttribute('role', 'img');
          canvas.setAttribute('aria-label', `${label} page ${n}`);
          canvas.dataset.page = String(n);
          const fig = document.createElement('figure');
          fig.className = 'w-28';
          const cap = document.createElement('figcaption');
          cap.className = 'mt-1 text-center text-xs text-muted';
          cap.textContent = String(n);
          fig.append(canvas, cap);
          el.append(fig);
        }
      } catch (e) {
        if (!cancelled) setState({ pages: 0, error: errorText(e), locked: !!e.protected });
      }
    })();
    return () => {
      cancelled = true;
      if (doc) doc.destroy();
    };
  }, [bytes]);
  return (
    <div>
      {state.error && (state.locked && lockedText
        ? <Notice tone="info" className="mb-3" id="pdf-locked">{lockedText}</Notice>
        : <Notice className="mb-3" id={state.locked ? 'pdf-locked' : undefined}>{state.error}</Notice>)}
      <div ref={box} className="flex max-h-80 flex-wrap gap-3 overflow-auto" data-thumbs={label} />
      {state.pages > max && <p className="mt-2 text-xs text-muted">Showing the first {max} of {state.pages} pages.</p>}
    </div>
  );
}

function ImagePreview({ file }) {
  const [url, setUrl] = useState(null);
  useEffect(() => {
    const type = file.name.endsWith('.png') ? 'image/png' : 'image/jpeg';
    const u = URL.createObjectURL(new Blob([file.bytes], { type }));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [file]);
  return url ? <img src={url} alt={file.name} className="block h-auto w-28 rounded-md border border-line bg-white dark:border-night-line" /> : null;
}

function ResultPanel({ result, onClear }) {
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState([]);
  const [error, setError] = useState(null);
  useEffect(() => { setSaved([]); setError(null); }, [result]);
  const save = async () => {
    setSaving(true);
    setError(null);
    const paths = [];
    try {
      for (const f of result.files) paths.push(await saveToDownloads(f.name, f.bytes));
      setSaved(paths);
    } catch (e) {
      setSaved(paths);
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const single = result.files.length === 1 ? result.files[0] : null;
  return (
    <Card className="p-5" id="pdf-result" aria-label="Result">
      <div className="mb-3 flex flex-wrap items-center gap-3">
        <div className="min-w-0 flex-1">
          <h2 className="font-semibold">Result</h2>
          <p className="text-sm text-muted dark:text-night-muted" id="pdf-result-summary">
            {single ? `${single.name} · ${formatSize(single.bytes.length)}` : `${result.files.length} files`}
          </p>
        </div>
        <Button onClick={save} disabled={saving} id="pdf-save">
          {saving ? <Spinner /> : <Download aria-hidden="true" className="size-4" />}Save to Downloads
        </Button>
        <Button variant="ghost" onClick={onClear} aria-label="Discard the result"><X aria-hidden="true" className="size-4" /></Button>
      </div>
      {result.note && <p className="mb-3 text-sm" id="pdf-result-note">{result.note}</p>}
      {error && <Notice className="mb-3" id="pdf-save-error">{error}</Notice>}
      {saved.length > 0 && (
        <Notice tone="success" className="mb-3" id="pdf-saved">
          {saved.length === 1 ? `Saved to ${saved[0]}` : `Saved ${saved.length} files to Downloads`}
        </Notice>
      )}
      {single && single.name.endsWith('.pdf') ? (result.preview === false ? null : <Thumbnails bytes={single.bytes} label="Result" max={12} />)
        : (
          <ul className="flex flex-wrap gap-3">
            {result.files.map((f) => (
              <li key={f.name} className="text-xs">
                {/\.(png|jpg)$/.test(f.name) ? <ImagePreview file={f} /> : null}
                <span className="mt-1 block">{f.name} · {formatSize(f.bytes.length)}</span>
              </li>
            ))}
          </ul>
        )}
    </Card>
  );
}

async function readFiles(list) {
  return Promise.all([...list].map(async (f) => ({ name: f.name, bytes: new Uint8Array(await f.arrayBuffer()) })));
}

/**
 * One PDF tool. `children({ files, doc, run, busy })` draws the tool's options; `run(label, fn)` runs one
 * operation and takes its result ({ files: [{ name, bytes }], note, preview }) or shows its failure as its text;
 * `preview: false` leaves out the thumbnails of a result that cannot be shown (one that needs a password);
 * `lockedText` is shown instead of the usual advice for a document that needs its password.
 */
export function PdfToolScreen({ title, description, accept = '.pdf,application/pdf', multiple = false, pickLabel, children, inputKey, lockedText }) {
  const [files, setFiles] = useState([]);
  const [doc, setDoc] = useState(null);
  const [busy, setBusy] = useState(null);
  const [error, setError] = useState(null);
  const [result, setResult] = useState(null);
  const [over, setOver] = useState(false);
  const input = useRef(null);

  const take = useCallback(async (list) => {
    if (!list || list.length === 0) return;
    setError(null);
    setResult(null);
    setDoc(null);
    setFiles(await readFiles(multiple ? list : [list[0]]));
  }, [multiple]);
  // A tool that changes what it accepts starts from no file.
  useEffect(() => { setFiles([]); setDoc(null); setResult(null); setError(null); }, [inputKey]);

  const run = useCallback(async (label, fn) => {
    setBusy(label);
    setError(null);
    setResult(null);
    try {
      const r = await fn();
      if (r) setResult(r);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  }, []);

  const pdf = files.length === 1 && /\.pdf$/i.test(files[0].name) ? files[0] : null;
  return (
    <div className="grid gap-5">
      <div>
        <h1 className="text-2xl font-bold tracking-tight">{title}</h1>
        {description && <p className="mt-1 text-sm text-muted dark:text-night-muted">{description}</p>}
      </div>
      <Card className="p-5">
        {children({ files, pdf, doc, run, busy, setError, take, chooser: (
          <div
            onDragOver={(e) => { e.preventDefault(); setOver(true); }}
            onDragLeave={() => setOver(false)}
            onDrop={(e) => { e.preventDefault(); setOver(false); take(e.dataTransfer.files); }}
            className={cx('flex flex-col items-center gap-3 rounded-xl border-2 border-dashed px-4 py-6 text-center text-sm',
              over ? 'border-brand bg-brand/5 dark:border-night-brand' : 'border-line dark:border-night-line')}
            id="pdf-drop">
            <FileUp aria-hidden="true" className="size-6 text-muted dark:text-night-muted" />
            <span className="text-muted dark:text-night-muted">Drop {multiple ? 'files' : 'a file'} here, or</span>
            <input ref={input} type="file" accept={accept} multiple={multiple} className="sr-only" id="pdf-file-input"
              tabIndex={-1} onChange={(e) => { take(e.target.files); e.target.value = ''; }} />
            <Button variant="secondary" size="sm" onClick={() => input.current.click()} className={focusRing}>{pickLabel || 'Choose a file'}</Button>
          </div>
        ) })}
        {files.length > 0 && (
          <div className="mt-4" id="pdf-input">
            <p className="mb-2 text-sm font-semibold" id="pdf-input-name">
              {files.length === 1 ? `${files[0].name} · ${formatSize(files[0].bytes.length)}` : `${files.length} files`}
            </p>
            {pdf ? <Thumbnails bytes={pdf.bytes} name={pdf.name} label="Document" onDoc={setDoc} lockedText={lockedText} />
              : <ul className="flex flex-wrap gap-3">{files.map((f, i) => (
                <li key={i} className="text-xs">{/\.(png|jpe?g)$/i.test(f.name) ? <ImagePreview file={{ ...f, name: f.name.toLowerCase().replace(/jpeg$/, 'jpg') }} /> : null}
                  <span className="mt-1 block max-w-28 truncate">{f.name}</span></li>))}</ul>}
          </div>
        )}
        {busy && <p className="mt-4 flex items-center gap-2 text-sm" role="status" id="pdf-busy"><Spinner />{busy}</p>}
        {error && <Notice className="mt-4" id="pdf-error">{error}</Notice>}
      </Card>
      {result && <ResultPanel result={result} onClear={() => setResult(null)} />}
    </div>
  );
}
