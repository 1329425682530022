// Small form parts shared by the PDF tool modules: a labelled text or number field, a check box, a select,
// and the large page preview that reports where it was clicked.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../native/commands.js';
import { Notice, cx } from '../../components/ui.jsx';
import { renderPage } from './ui.js';

const inputClass = 'rounded-xl border border-line bg-white px-3 py-2 font-normal dark:border-night-line dark:bg-night-surface-2';

export function Field({ label, id, className, ...rest }) {
  return (
    <label className={cx('grid gap-1 text-sm font-semibold', className)}>{label}
      <input id={id} type="text" spellCheck="false" autoComplete="off" className={inputClass} {...rest} />
    </label>
  );
}

export function Select({ label, id, options, className, ...rest }) {
  return (
    <label className={cx('grid gap-1 text-sm font-semibold', className)}>{label}
      <select id={id} className={inputClass} {...rest}>
        {options.map((o) => <option key={o.id} value={o.id}>{o.label}</option>)}
      </select>
    </label>
  );
}

export function Check({ label, id, checked, onChange }) {
  return (
    <label className="flex items-center gap-2 text-sm">
      <input type="checkbox" id={id} checked={checked} onChange={(e) => onChange(e.target.checked)} />{label}
    </label>
  );
}

/**
 * Page `number` of `doc` drawn `width` pixels wide; a click reports fractions of the drawn page from its
 * top-left corner ({ fx, fy }). `marks` ([{ fx, fy, fw, fh }]) are drawn over the page as outlines.
 * With `onRect`, dragging draws a rectangle instead and reports it.
 */
export function PagePreview({ doc, number, width = 420, onPick, onRect, marks = [], id = 'page-preview' }) {
  const box = useRef(null);
  const [size, setSize] = useState(null);
  const [error, setError] = useState(null);
  const [drag, setDrag] = useState(null);
  useEffect(() => {
    if (!doc) return undefined;
    let cancelled = false;
    setError(null);
    renderPage(doc, number, { width }).then(({ canvas }) => {
      if (cancelled) return;
      canvas.className = 'block h-auto w-full';
      canvas.setAttribute('role', 'img');
      canvas.setAttribute('aria-label', `Page ${number}`);
      box.current.replaceChildren(canvas);
      setSize({ w: canvas.width, h: canvas.height });
    }, (e) => { if (!cancelled) setError(errorText(e)); });
    return () => { cancelled = true; };
  }, [doc, number, width]);
  const frac = (e) => {
    const r = e.currentTarget.getBoundingClientRect();
    return { fx: Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)), fy: Math.min(1, Math.max(0, (e.clientY - r.top) / r.height)) };
  };
  const rectOf = (a, b) => ({ fx: Math.min(a.fx, b.fx), fy: Math.min(a.fy, b.fy), fw: Math.abs(a.fx - b.fx), fh: Math.abs(a.fy - b.fy) });
  const shown = drag ? [...marks, rectOf(drag.a, drag.b)] : marks;
  return (
    <div>
      {error && <Notice className="mb-2">{error}</Notice>}
      <div id={id} style={{ width: `${width}px`, aspectRatio: size ? `${size.w} / ${size.h}` : undefined }}
        className="relative max-w-full cursor-crosshair touch-none select-none overflow-hidden rounded-md border border-line bg-white shadow-sm dark:border-night-line"
        onPointerDown={onRect ? (e) => { const p = frac(e); e.currentTarget.setPointerCapture(e.pointerId); setDrag({ a: p, b: p }); } : undefined}
        onPointerMove={onRect ? (e) => { if (drag) setDrag({ ...drag, b: frac(e) }); } : undefined}
        onPointerUp={onRect ? (e) => {
          if (!drag) return;
          const r = rectOf(drag.a, frac(e));
          setDrag(null);
          if (r.fw > 0.005 && r.fh > 0.005) onRect(r);
        } : undefined}
        onClick={onPick ? (e) => onPick(frac(e)) : undefined}>
        <div ref={box} />
        {shown.map((m, i) => (
          <span key={i} aria-hidden="true" data-mark={i}
            className={cx('pointer-events-none absolute border-2', m.fw === undefined ? 'size-3 -translate-1/2 rounded-full border-brand bg-brand/40' : 'border-err bg-black/60')}
            style={{ left: `${m.fx * 100}%`, top: `${m.fy * 100}%`, width: m.fw === undefined ? undefined : `${m.fw * 100}%`, height: m.fh === undefined ? undefined : `${m.fh * 100}%` }} />
        ))}
      </div>
    </div>
  );
}

/** Page number choice for a document of `count` pages. */
export function PageNumber({ count, value, onChange, id = 'page-number' }) {
  return (
    <label className="flex items-center gap-2 text-sm font-semibold">Page
      <input id={id} type="number" min={1} max={count} value={value} className={cx(inputClass, 'w-20')}
        onChange={(e) => { const n = Math.round(Number(e.target.value)); if (n >= 1 && n <= count) onChange(n); }} />
      <span className="font-normal text-muted dark:text-night-muted">of {count}</span>
    </label>
  );
}
