// The frame of the business tools: the title, the tool's form, its figures or document preview, and for the
// document tools the export to PDF (by the page's HTML-to-PDF converter, loaded when first used) saved into
// Downloads. What the user typed is kept for the whole run of the UI, so switching tools loses nothing.
import { useEffect, useState } from 'react';
import { FileDown } from 'lucide-react';
import { Button, Card, Notice, Spinner, cx } from '../components/ui.jsx';
import { errorText } from '../native/commands.js';
import { saveToDownloads } from '../native/downloads.js';

const kept = new Map();

/** State of one tool that outlives its screen: `initial` is used the first time the tool opens in this run. */
export function useKept(toolId, initial) {
  const [value, setValue] = useState(() => (kept.has(toolId) ? kept.get(toolId) : typeof initial === 'function' ? initial() : initial));
  useEffect(() => {
    kept.set(toolId, value);
  }, [toolId, value]);
  return [value, setValue];
}

/** A field setter for a kept object: `field('name')` gives (v) => update. */
export function fieldsOf(value, setValue) {
  return (name) => (v) => setValue((old) => ({ ...old, [name]: v }));
}

/** The document preview: the same HTML the PDF is made from, in a frame where no script can run. */
export function DocumentPreview({ html }) {
  return (
    <iframe title="Document preview" sandbox="" srcDoc={html} id="doc-preview"
      className="h-[640px] w-full rounded-xl border border-line bg-white dark:border-night-line" />
  );
}

/** Export and save: `make()` gives { html, fileName, title } or null while the form has an error. */
export function ExportPanel({ make, disabledReason }) {
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState(null);
  const [error, setError] = useState(null);
  const run = async () => {
    setBusy(true);
    setSaved(null);
    setError(null);
    try {
      const doc = make();
      const { htmlToPdf } = await import('./business/htmlToPdf.js');
      const bytes = await htmlToPdf(doc.html, { title: doc.title });
      setSaved(await saveToDownloads(doc.fileName, bytes));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="grid gap-3">
      <div className="flex flex-wrap items-center gap-3">
        <Button onClick={run} disabled={busy || !!disabledReason} id="doc-export">
          {busy ? <Spinner /> : <FileDown aria-hidden="true" className="size-4" />}Save as PDF
        </Button>
        {disabledReason && <span className="text-sm text-muted dark:text-night-muted" id="doc-export-blocked">{disabledReason}</span>}
      </div>
      {saved && <Notice tone="success" id="doc-saved">Saved to {saved}</Notice>}
      {error && <Notice id="doc-error">{error}</Notice>}
    </div>
  );
}

/** A figure of a calculator: label, value and, under it, how it was worked out. */
export function Figure({ label, value, formula, id, strong = false }) {
  return (
    <div className={cx('rounded-xl px-3 py-2', strong ? 'bg-brand/8 dark:bg-night-brand/10' : 'bg-surface-2 dark:bg-night-surface-2')}>
      <dt className="text-xs text-muted dark:text-night-muted">{label}</dt>
      <dd className={cx('tabular-nums', strong ? 'text-xl font-bold' : 'text-lg font-semibold')} data-figure={id}>{value}</dd>
      {formula && <dd className="mt-0.5 text-xs text-muted dark:text-night-muted" data-formula={id}>{formula}</dd>}
    </div>
  );
}

/**
 * One business tool: `form` is the tool's inputs; `aside` its figures, document preview or table. `error` is
 * shown in place of the figures while an input is wrong.
 */
export function FreeToolScreen({ id, title, description, form, aside, error }) {
  return (
    <div className="grid gap-5" id={`free-tool-${id}`}>
      <div>
        <h1 className="text-2xl font-bold tracking-tight">{title}</h1>
        {description && <p className="mt-1 text-sm text-muted dark:text-night-muted">{description}</p>}
      </div>
      <div className="grid items-start gap-5 lg:grid-cols-2">
        <Card className="grid gap-5 p-5" aria-label="Inputs">{form}</Card>
        <div className="grid gap-4">
          {error && <Notice id="tool-input-error">{error}</Notice>}
          {aside}
        </div>
      </div>
    </div>
  );
}
