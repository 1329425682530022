// The form pieces of the business tools: checked number fields, text and date fields, the currency and
// rounding pickers, a table of rows, and the logo picker. Numbers stay as the typed text until read.
import { useId, useRef } from 'react';
import { ImagePlus, Plus, Trash2, X } from 'lucide-react';
import { Button, cx, focusRing } from '../../components/ui.jsx';
import { parseDecimal } from './decimal.js';
import { CURRENCIES, decimalMark } from './format.js';

const inputCls = cx('w-full rounded-lg border border-line bg-white px-2.5 py-1.5 text-sm text-ink',
  'aria-[invalid=true]:border-err dark:border-night-line dark:bg-night-surface-2 dark:text-night-text', focusRing);

/** The reading of a typed number: { value } or { error }, with the field's bounds. */
export function checkNumber(text, { min, max, optional = false, integer = false } = {}) {
  if (optional && String(text ?? '').trim() === '') return { value: null };
  const mark = decimalMark();
  const d = parseDecimal(text ?? '', mark);
  if (!d) return { error: `Enter a number, like 12${mark}50, with no thousands separators` };
  if (integer && d.toPlain().includes('.')) return { error: 'Enter a whole number' };
  if (min != null && d.cmp(String(min)) < 0) return { error: `Must be at least ${min}` };
  if (max != null && d.cmp(String(max)) > 0) return { error: `Must be at most ${max}` };
  return { value: d };
}

/** Reads every field of `spec` ({ name: [text, bounds] }); null when one is wrong. */
export function readAll(spec) {
  const out = {};
  for (const [name, [text, bounds]] of Object.entries(spec)) {
    const r = checkNumber(text, bounds);
    if (r.error) return null;
    out[name] = r.value;
  }
  return out;
}

function Label({ htmlFor, children, className }) {
  return <label htmlFor={htmlFor} className={cx('mb-1 block text-xs font-semibold text-muted dark:text-night-muted', className)}>{children}</label>;
}

export function TextField({ label, value, onChange, id, placeholder, multiline = false, className }) {
  const auto = useId();
  const fid = id || auto;
  return (
    <div className={className}>
      <Label htmlFor={fid}>{label}</Label>
      {multiline
        ? <textarea id={fid} value={value} rows={3} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} className={cx(inputCls, 'resize-y')} />
        : <input id={fid} type="text" value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} className={inputCls} />}
    </div>
  );
}

export function DateField({ label, value, onChange, id, className }) {
  const auto = useId();
  const fid = id || auto;
  return (
    <div className={className}>
      <Label htmlFor={fid}>{label}</Label>
      <input id={fid} type="date" value={value} onChange={(e) => onChange(e.target.value)} className={inputCls} />
    </div>
  );
}

/** A number typed as text and checked as it is typed; the hint under it says what is wrong. */
export function NumberField({ label, value, onChange, id, bounds, suffix, className, bare = false }) {
  const auto = useId();
  const fid = id || auto;
  const check = checkNumber(value, bounds);
  const field = (
    <div className="relative">
      <input id={fid} type="text" inputMode="decimal" value={value} aria-invalid={!!check.error}
        aria-label={bare ? label : undefined} aria-describedby={check.error ? `${fid}-error` : undefined}
        onChange={(e) => onChange(e.target.value)} className={cx(inputCls, 'text-right tabular-nums', suffix && 'pr-8')} />
      {suffix && <span className="pointer-events-none absolute inset-y-0 right-2.5 flex items-center text-xs text-muted">{suffix}</span>}
    </div>
  );
  return (
    <div className={className}>
      {!bare && <Label htmlFor={fid}>{label}</Label>}
      {field}
      {check.error && <p id={`${fid}-error`} className="mt-1 text-xs text-err" data-field-error="">{check.error}</p>}
    </div>
  );
}

export function SelectField({ label, value, onChange, options, id, className }) {
  const auto = useId();
  const fid = id || auto;
  return (
    <div className={className}>
      <Label htmlFor={fid}>{label}</Label>
      <select id={fid} value={value} onChange={(e) => onChange(e.target.value)} className={inputCls}>
        {options.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
      </select>
    </div>
  );
}

export function CurrencyField({ value, onChange, id }) {
  return <SelectField label="Currency" id={id} value={value} onChange={onChange} options={CURRENCIES.map((c) => ({ value: c, label: c }))} />;
}

export function RoundingField({ value, onChange, id }) {
  return (
    <SelectField label="Rounding to the cent" id={id} value={value} onChange={onChange}
      options={[{ value: 'half-up', label: 'Half up (2.345 → 2.35)' }, { value: 'half-even', label: 'Half to even (2.345 → 2.34)' }]} />
  );
}

/**
 * Rows of a table the user edits. `columns`: { key, label, kind: 'text' | 'number' | 'date' | 'check', bounds,
 * width }. Each row is an object of texts (booleans for checks).
 */
export function RowsEditor({ id, rows, onChange, columns, blank, addLabel = 'Add a row', minRows = 1 }) {
  const set = (i, key, v) => onChange(rows.map((r, j) => (j === i ? { ...r, [key]: v } : r)));
  return (
    <div id={id}>
      <div className="overflow-x-auto">
        <table className="w-full border-separate border-spacing-x-1 border-spacing-y-1 text-sm">
          <thead>
            <tr>
              {columns.map((c) => <th key={c.key} className="px-1 text-left text-xs font-semibold text-muted dark:text-night-muted" style={{ width: c.width }}>{c.label}</th>)}
              <th className="w-8"><span className="sr-only">Remove</span></th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={i} data-row={i}>
                {columns.map((c) => (
                  <td key={c.key} className="align-top">
                    {c.kind === 'number'
                      ? <NumberField bare label={`${c.label}, row ${i + 1}`} value={r[c.key]} bounds={c.bounds} onChange={(v) => set(i, c.key, v)} id={`${id}-${i}-${c.key}`} />
                      : c.kind === 'check'
                        ? <input type="checkbox" aria-label={`${c.label}, row ${i + 1}`} checked={!!r[c.key]} onChange={(e) => set(i, c.key, e.target.checked)}
                          id={`${id}-${i}-${c.key}`} className="mt-2 size-4" />
                        : <input type={c.kind === 'date' ? 'date' : 'text'} aria-label={`${c.label}, row ${i + 1}`} value={r[c.key]}
                          onChange={(e) => set(i, c.key, e.target.value)} id={`${id}-${i}-${c.key}`} className={inputCls} />}
                  </td>
                ))}
                <td className="align-top">
                  <button type="button" aria-label={`Remove row ${i + 1}`} disabled={rows.length <= minRows}
                    onClick={() => onChange(rows.filter((_, j) => j !== i))}
                    className={cx('mt-1 rounded-md p-1 text-muted hover:text-err disabled:opacity-30', focusRing)}>
                    <Trash2 aria-hidden="true" className="size-4" />
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <Button variant="secondary" size="sm" className="mt-2" id={`${id}-add`} onClick={() => onChange([...rows, { ...blank }])}>
        <Plus aria-hidden="true" className="size-4" />{addLabel}
      </Button>
    </div>
  );
}

/** Every row's number cells read, or null when one is wrong. */
export function readRows(rows, columns) {
  const out = [];
  for (const r of rows) {
    const row = { ...r };
    for (const c of columns) {
      if (c.kind !== 'number') continue;
      const v = checkNumber(r[c.key], c.bounds);
      if (v.error) return null;
      row[c.key] = v.value;
    }
    out.push(row);
  }
  return out;
}

/** A PNG or JPEG logo kept as a data URL; anything else is refused. */
export function LogoField({ value, onChange, onError }) {
  const input = useRef(null);
  const pick = async (file) => {
    if (!file) return;
    const bytes = new Uint8Array(await file.arrayBuffer());
    const png = bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47;
    const jpg = bytes[0] === 0xff && bytes[1] === 0xd8;
    if (!png && !jpg) {
      onError('The logo must be a PNG or JPEG image.');
      return;
    }
    if (bytes.length > 2_000_000) {
      onError('The logo must be smaller than 2 MB.');
      return;
    }
    onError(null);
    const url = await new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(r.result);
      r.readAsDataURL(new Blob([bytes], { type: png ? 'image/png' : 'image/jpeg' }));
    });
    onChange(url);
  };
  return (
    <div>
      <span className="mb-1 block text-xs font-semibold text-muted dark:text-night-muted">Logo</span>
      <div className="flex items-center gap-2">
        {value && <img src={value} alt="Logo" className="h-10 max-w-24 rounded border border-line object-contain" id="logo-preview" />}
        <input ref={input} type="file" accept="image/png,image/jpeg" className="sr-only" tabIndex={-1} id="logo-input"
          onChange={(e) => { pick(e.target.files[0]); e.target.value = ''; }} />
        <Button variant="secondary" size="sm" onClick={() => input.current.click()}><ImagePlus aria-hidden="true" className="size-4" />{value ? 'Change' : 'Add a logo'}</Button>
        {value && <Button variant="ghost" size="sm" aria-label="Remove the logo" onClick={() => onChange('')}><X aria-hidden="true" className="size-4" /></Button>}
      </div>
    </div>
  );
}

export function Section({ title, children, className }) {
  return (
    <fieldset className={cx('grid gap-3', className)}>
      <legend className="mb-1 text-sm font-bold">{title}</legend>
      {children}
    </fieldset>
  );
}
