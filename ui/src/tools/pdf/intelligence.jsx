// Intelligence: the text of a PDF (pages without text are read by OCR), exported as text or Word, a
// side-by-side comparison of two PDFs' texts, search, and translation of the text or of a selection of it
// through the translation command, in pieces the service accepts, put back together in order.
import { useEffect, useRef, useState } from 'react';
import { Button, Choice, Notice, Spinner, cx } from '../../components/ui.jsx';
import { errorText } from '../../native/commands.js';
import { translateText } from '../../native/translation.js';
import { PdfToolScreen } from '../PdfToolScreen.jsx';
import { toDocx } from './docx.js';
import { Field } from './fields.jsx';
import { startOcr } from './ocr.js';
import { diffLines, findMatches, splitForTranslation } from './textTools.js';
import { openPdf, pageLines, renameTo, renderPage } from './ui.js';

const OPS = [
  { id: 'text', label: 'Extract text' },
  { id: 'compare', label: 'Compare' },
  { id: 'search', label: 'Search' },
  { id: 'translate', label: 'Translate' },
];

const LANGUAGES = [
  ['en', 'English'], ['de', 'German'], ['fr', 'French'], ['es', 'Spanish'], ['it', 'Italian'], ['pt-BR', 'Portuguese (Brazil)'],
  ['nl', 'Dutch'], ['sv', 'Swedish'], ['pl', 'Polish'], ['cs', 'Czech'], ['tr', 'Turkish'], ['ru', 'Russian'], ['uk', 'Ukrainian'],
  ['ar', 'Arabic'], ['zh-CN', 'Chinese (simplified)'], ['ja', 'Japanese'],
];

/**
 * The text of each page of `bytes`; a page without any text is rendered and read by OCR (the engine is
 * started only when such a page comes). `progress(text)` reports each page.
 */
export async function extractPages(bytes, progress = () => {}) {
  let doc;
  try {
    doc = await openPdf(bytes);
  } catch (e) {
    throw e.protected ? e : new Error(`The PDF could not be read (${errorText(e)})`);
  }
  let ocr = null;
  try {
    const lines = await pageLines(doc);
    const pages = [];
    for (let n = 1; n <= doc.numPages; n++) {
      const text = lines[n - 1].map((cells) => cells.join('\t')).join('\n');
      if (text.trim()) {
        pages.push({ text, ocr: false });
        continue;
      }
      progress(`Recognising the text of page ${n} of ${doc.numPages}…`);
      if (!ocr) ocr = await startOcr();
      const { canvas } = await renderPage(doc, n, { scale: 2 });
      const data = await ocr.recognize(canvas);
      const found = [];
      for (const block of data.blocks || []) {
        for (const para of block.paragraphs) {
          for (const line of para.lines) found.push(line.words.filter((w) => w.confidence >= 30).map((w) => w.text.trim()).filter(Boolean).join(' '));
        }
      }
      pages.push({ text: found.filter(Boolean).join('\n'), ocr: true });
    }
    return pages;
  } finally {
    doc.destroy();
    if (ocr) await ocr.terminate();
  }
}

const joinPages = (pages) => pages.map((p) => p.text).join('\n\n');

/** The document's text, extracted once per chosen file, with the progress shown while it runs. */
function usePages(pdf) {
  const [state, setState] = useState({ pages: null, error: null, progress: null });
  useEffect(() => {
    setState({ pages: null, error: null, progress: null });
    if (!pdf) return undefined;
    let cancelled = false;
    setState({ pages: null, error: null, progress: 'Reading the text…' });
    extractPages(pdf.bytes, (t) => { if (!cancelled) setState((s) => ({ ...s, progress: t })); }).then(
      (pages) => { if (!cancelled) setState({ pages, error: null, progress: null }); },
      (e) => { if (!cancelled) setState({ pages: null, error: errorText(e), progress: null }); },
    );
    return () => { cancelled = true; };
  }, [pdf]);
  return state;
}

function Progress({ text, id }) {
  return text ? <p className="flex items-center gap-2 text-sm" role="status" id={id}><Spinner />{text}</p> : null;
}

function TextView({ pdf, run, busy }) {
  const { pages, error, progress } = usePages(pdf);
  if (!pdf) return null;
  const scanned = pages ? pages.filter((p) => p.ocr).length : 0;
  return (
    <div className="grid gap-3" id="text-view">
      <Progress text={progress} id="text-progress" />
      {error && <Notice id="text-error">{error}</Notice>}
      {pages && (<>
        <p className="text-sm text-muted dark:text-night-muted" id="text-summary">
          {pages.length} page{pages.length === 1 ? '' : 's'}{scanned ? `, ${scanned} read by text recognition` : ''}
        </p>
        <textarea readOnly value={joinPages(pages)} id="text-output" aria-label="Extracted text" rows={12}
          className="w-full rounded-xl border border-line bg-white p-3 font-mono text-sm dark:border-night-line dark:bg-night-surface-2" />
        <div className="flex flex-wrap gap-2">
          <Button id="text-save" variant="secondary" disabled={!!busy} onClick={() => run('Preparing…', async () => ({
            files: [{ name: renameTo(pdf.name, 'txt'), bytes: new TextEncoder().encode(joinPages(pages)) }],
          }))}>Save as text</Button>
          <Button id="text-docx" disabled={!!busy} onClick={() => run('Writing the Word document…', async () => ({
            files: [{ name: renameTo(pdf.name, 'docx'), bytes: await toDocx(pages.map((p) => p.text.split('\n'))) }],
          }))}>Export to Word</Button>
        </div>
      </>)}
    </div>
  );
}

function SecondFile({ onPick }) {
  return (
    <label className="grid gap-1 text-sm font-semibold">The PDF to compare it with
      <input type="file" accept=".pdf,application/pdf" id="compare-file-input" className="text-sm font-normal"
        onChange={async (e) => {
          const f = e.target.files[0];
          onPick(f ? { name: f.name, bytes: new Uint8Array(await f.arrayBuffer()) } : null);
          e.target.value = '';
        }} />
    </label>
  );
}

const ROW_STYLE = {
  same: ['', ''],
  changed: ['bg-err/10', 'bg-ok/10'],
  removed: ['bg-err/10', ''],
  added: ['', 'bg-ok/10'],
};

function Compare({ pdf }) {
  const [other, setOther] = useState(null);
  const [state, setState] = useState({ rows: null, error: null, busy: false });
  useEffect(() => {
    setState({ rows: null, error: null, busy: false });
    if (!pdf || !other) return undefined;
    let cancelled = false;
    setState({ rows: null, error: null, busy: true });
    (async () => {
      const lines = async (f) => {
        try {
          return joinPages(await extractPages(f.bytes)).split('\n').map((l) => l.replace(/\s+/g, ' ').trim()).filter(Boolean);
        } catch (e) {
          throw new Error(`${f.name}: ${errorText(e)}`);
        }
      };
      const [a, b] = [await lines(pdf), await lines(other)];
      return diffLines(a, b);
    })().then((rows) => { if (!cancelled) setState({ rows, error: null, busy: false }); },
      (e) => { if (!cancelled) setState({ rows: null, error: errorText(e), busy: false }); });
    return () => { cancelled = true; };
  }, [pdf, other]);
  if (!pdf) return null;
  const changes = state.rows ? state.rows.filter((r) => r.kind !== 'same').length : 0;
  return (
    <div className="grid gap-3" id="compare-view">
      <SecondFile onPick={setOther} />
      {other && <p className="text-sm" id="compare-names">{pdf.name} ↔ {other.name}</p>}
      <Progress text={state.busy ? 'Comparing…' : null} id="compare-progress" />
      {state.error && <Notice id="compare-error">{state.error}</Notice>}
      {state.rows && (<>
        <p className="text-sm font-semibold" id="compare-summary">{changes === 0 ? 'The texts are the same.' : `${changes} line${changes === 1 ? '' : 's'} differ.`}</p>
        <div className="max-h-[28rem] overflow-auto rounded-xl border border-line dark:border-night-line">
          <table className="w-full table-fixed text-left font-mono text-xs" id="compare-table">
            <tbody>
              {state.rows.map((r, i) => (
                <tr key={i} data-kind={r.kind} className="border-b border-line/60 align-top dark:border-night-line/60">
                  <td className={cx('selectable w-1/2 whitespace-pre-wrap break-words px-2 py-1', ROW_STYLE[r.kind][0])} data-side="left">{r.left ?? ''}</td>
                  <td className={cx('selectable w-1/2 whitespace-pre-wrap break-words border-l border-line px-2 py-1 dark:border-night-line', ROW_STYLE[r.kind][1])} data-side="right">{r.right ?? ''}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </>)}
    </div>
  );
}

function Search({ pdf }) {
  const { pages, error, progress } = usePages(pdf);
  const [query, setQuery] = useState('');
  if (!pdf) return null;
  const hits = pages ? findMatches(pages.map((p) => p.text), query) : [];
  return (
    <div className="grid gap-3" id="search-view">
      <Progress text={progress} id="search-progress" />
      {error && <Notice>{error}</Notice>}
      <Field label="Search for" id="search-query" type="search" value={query} onChange={(e) => setQuery(e.target.value)} disabled={!pages} />
      {pages && query.trim() && (
        <>
          <p className="text-sm font-semibold" id="search-summary">{hits.length === 0 ? 'Not found.' : `${hits.length} match${hits.length === 1 ? '' : 'es'}`}</p>
          <ol className="grid gap-1.5 text-sm" id="search-hits">
            {hits.map((h, i) => (
              <li key={i} className="selectable" data-page={h.page}>
                <span className="mr-2 font-semibold">Page {h.page}</span>…{h.before}<mark className="rounded bg-warn/30 px-0.5 text-inherit">{h.match}</mark>{h.after}…
              </li>
            ))}
          </ol>
        </>
      )}
    </div>
  );
}

function Translate({ pdf, run, busy }) {
  const { pages, error, progress } = usePages(pdf);
  const [from, setFrom] = useState('en');
  const [to, setTo] = useState('de');
  const [useSelection, setUseSelection] = useState(false);
  const [selection, setSelection] = useState('');
  const [status, setStatus] = useState(null);
  const [output, setOutput] = useState(null);
  const [failure, setFailure] = useState(null);
  const [working, setWorking] = useState(false);
  const source = useRef(null);
  const cancelled = useRef(false);
  useEffect(() => {
    cancelled.current = false;
    return () => { cancelled.current = true; };
  }, []);
  useEffect(() => { setOutput(null); setFailure(null); setStatus(null); setSelection(''); }, [pdf]);
  // The browser's own select event of the text area (the framework's onSelect misses a selection set by script).
  useEffect(() => {
    const el = source.current;
    if (!el) return undefined;
    const read = () => setSelection(el.value.slice(el.selectionStart, el.selectionEnd));
    el.addEventListener('select', read);
    return () => el.removeEventListener('select', read);
  }, [pages]);
  if (!pdf) return null;
  const text = pages ? joinPages(pages) : '';
  const input = useSelection ? selection : text;
  const go = async () => {
    const pieces = splitForTranslation(input);
    const sent = pieces.filter((p) => p.core !== '').length;
    setOutput(null);
    setFailure(null);
    setWorking(true);
    const parts = [];
    let done = 0;
    try {
      for (const p of pieces) {
        if (cancelled.current) return;
        if (p.core === '') { parts.push(p.lead + p.trail); continue; }
        setStatus(`Translating piece ${done + 1} of ${sent}…`);
        let translated;
        try {
          translated = await translateText(p.core, from.trim(), to.trim());
        } catch (e) {
          setFailure({ text: errorText(e), at: done + 1, of: sent });
          return;
        }
        parts.push(p.lead + String(translated ?? '') + p.trail);
        done++;
        setOutput(parts.join(''));
      }
      setOutput(parts.join(''));
      setStatus(`Translated ${sent} piece${sent === 1 ? '' : 's'}.`);
    } finally {
      setWorking(false);
    }
  };
  const langField = (label, id, value, set) => (
    <label className="grid gap-1 text-sm font-semibold">{label}
      <input id={id} list="language-codes" value={value} onChange={(e) => set(e.target.value)} spellCheck="false" autoComplete="off"
        className="w-36 rounded-xl border border-line bg-white px-3 py-2 font-normal dark:border-night-line dark:bg-night-surface-2" />
    </label>
  );
  const complete = output !== null && !failure && !working;
  return (
    <div className="grid gap-3" id="translate-view">
      <Progress text={progress} id="translate-progress" />
      {error && <Notice>{error}</Notice>}
      <datalist id="language-codes">{LANGUAGES.map(([code, name]) => <option key={code} value={code}>{name}</option>)}</datalist>
      <div className="flex flex-wrap items-end gap-3">
        {langField('From', 'translate-from', from, setFrom)}
        {langField('To', 'translate-to', to, setTo)}
        <label className="flex items-center gap-2 pb-2 text-sm"><input type="checkbox" id="translate-selection" checked={useSelection} onChange={(e) => setUseSelection(e.target.checked)} />Only the selected text</label>
      </div>
      {pages && (
        <textarea readOnly ref={source} value={text} id="translate-source" aria-label="Text of the document" rows={8}
          className="w-full rounded-xl border border-line bg-white p-3 text-sm dark:border-night-line dark:bg-night-surface-2" />
      )}
      {useSelection && <p className="text-sm text-muted dark:text-night-muted" id="translate-selected">{selection.trim() ? `${Array.from(selection).length} characters selected` : 'Select a part of the text above.'}</p>}
      <div>
        <Button id="translate-run" disabled={working || !!busy || !pages || !input.trim()} onClick={go}>{working ? <Spinner /> : null}Translate</Button>
      </div>
      {status && !failure && <p className="text-sm" role="status" id="translate-status">{status}</p>}
      {failure && (
        <Notice id="translate-error" title={`Piece ${failure.at} of ${failure.of} was not translated`}>{failure.text}</Notice>
      )}
      {output !== null && (
        <textarea readOnly value={output} id="translate-output" aria-label="Translation" rows={8}
          className="w-full rounded-xl border border-line bg-white p-3 text-sm dark:border-night-line dark:bg-night-surface-2" />
      )}
      {complete && (
        <div>
          <Button variant="secondary" id="translate-save" disabled={!!busy} onClick={() => run('Preparing…', async () => ({
            files: [{ name: renameTo(pdf.name, 'txt').replace(/\.txt$/, `-${to.trim() || 'translated'}.txt`), bytes: new TextEncoder().encode(output) }],
          }))}>Keep the translation</Button>
        </div>
      )}
    </div>
  );
}

export default function Intelligence() {
  const [op, setOp] = useState('text');
  return (
    <PdfToolScreen title="Intelligence" description="Read the text of PDF files (also of scanned pages), export it, compare, search and translate it." pickLabel="Choose a PDF">
      {({ pdf, run, busy, chooser }) => (
        <div className="grid gap-4" id="intelligence-options">
          <Choice idPrefix="op" name="Operation" options={OPS} value={op} onChange={setOp} />
          {chooser}
          {op === 'text' && <TextView pdf={pdf} run={run} busy={busy} />}
          {op === 'compare' && <Compare pdf={pdf} />}
          {op === 'search' && <Search pdf={pdf} />}
          {op === 'translate' && <Translate pdf={pdf} run={run} busy={busy} />}
        </div>
      )}
    </PdfToolScreen>
  );
}
