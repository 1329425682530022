// Small building blocks shared by the screens: cards, buttons, notices, the logo, the switch, a row of choices
// and file names.
import { AlertCircle, CheckCircle2, Info, X } from 'lucide-react';
import logoUrl from '../assets/kiv-icon.png';

export const focusRing =
  'focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-brand dark:focus-visible:outline-night-brand';

export function cx(...parts) {
  return parts.filter(Boolean).join(' ');
}

export function Logo({ size = 36, className }) {
  return (
    <img src={logoUrl} width={size} height={size} alt="" draggable="false"
      className={cx('shrink-0 rounded-[22%] shadow-sm', className)} />
  );
}

export function Card({ as: Tag = 'section', className, children, ...rest }) {
  return (
    <Tag
      className={cx('rounded-2xl border border-line bg-white shadow-[0_1px_2px_rgb(15_23_42/0.04)]',
        'dark:border-night-line dark:bg-night-surface', className)}
      {...rest}>
      {children}
    </Tag>
  );
}

const variants = {
  primary: 'bg-brand text-white hover:bg-brand-hover dark:bg-night-brand dark:text-night dark:hover:bg-[#7aa2ff]',
  secondary:
    'border border-line bg-white text-ink hover:bg-surface-2 dark:border-night-line dark:bg-night-surface-2 dark:text-night-text dark:hover:bg-night-line',
  danger: 'bg-err text-white hover:bg-[#b92f3c] dark:bg-[#f0616d] dark:text-night dark:hover:bg-[#f4838c]',
  ghost: 'text-muted hover:bg-surface-2 hover:text-ink dark:text-night-muted dark:hover:bg-night-surface-2 dark:hover:text-night-text',
};

export function Button({ variant = 'primary', size = 'md', className, children, ...rest }) {
  const sizes = { sm: 'px-3 py-1.5 text-sm', md: 'px-4 py-2.5 text-sm', lg: 'px-5 py-3 text-base' };
  return (
    <button type="button"
      className={cx('inline-flex items-center justify-center gap-2 rounded-xl font-semibold transition-colors',
        'disabled:cursor-not-allowed disabled:opacity-60', sizes[size], variants[variant], focusRing, className)}
      {...rest}>
      {children}
    </button>
  );
}

const tones = {
  error: ['border-err/30 bg-err/8 text-[#a3202d] dark:border-[#f0616d]/40 dark:bg-[#f0616d]/10 dark:text-[#f59aa2]', AlertCircle],
  info: ['border-brand/25 bg-brand/6 text-[#1646b8] dark:border-night-brand/40 dark:bg-night-brand/10 dark:text-[#a9c2ff]', Info],
  success: ['border-ok/30 bg-ok/8 text-[#0d6e45] dark:border-[#3dd68c]/40 dark:bg-[#3dd68c]/10 dark:text-[#86e8b6]', CheckCircle2],
};

/** A notice; error texts from the native side are shown exactly as they came. */
export function Notice({ tone = 'error', title, children, onDismiss, className, ...rest }) {
  const [cls, Icon] = tones[tone];
  return (
    <div role={tone === 'error' ? 'alert' : 'status'}
      className={cx('flex items-start gap-3 rounded-xl border px-3.5 py-3 text-sm', cls, className)} {...rest}>
      <Icon aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
      <div className="min-w-0 flex-1">
        {title && <div className="font-semibold">{title}</div>}
        <div className="selectable break-words" data-notice-text="">{children}</div>
      </div>
      {onDismiss && (
        <button type="button" onClick={onDismiss} aria-label="Dismiss"
          className={cx('-m-1 rounded-md p-1 opacity-70 hover:opacity-100', focusRing)}>
          <X aria-hidden="true" className="size-4" />
        </button>
      )}
    </div>
  );
}

/** An on/off switch for one setting. */
export function Switch({ checked, onChange, disabled, label, description, id }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div className="min-w-0">
        <div id={id && `${id}-label`} className="text-sm font-semibold">{label}</div>
        {description && <div className="text-sm text-muted dark:text-night-muted">{description}</div>}
      </div>
      <button type="button" role="switch" aria-checked={!!checked} aria-labelledby={id && `${id}-label`} id={id}
        disabled={disabled} onClick={() => onChange(!checked)}
        className={cx('relative inline-flex h-7 w-12 shrink-0 items-center rounded-full transition-colors',
          checked ? 'bg-ok dark:bg-[#2fb877]' : 'bg-[#cbd3df] dark:bg-night-line', 'disabled:opacity-60', focusRing)}>
        <span aria-hidden="true"
          className={cx('inline-block size-5 rounded-full bg-white shadow transition-transform',
            checked ? 'translate-x-6' : 'translate-x-1')} />
      </button>
    </div>
  );
}

/** A row of exclusive choices; each button's id is `${idPrefix}-${option id}`. */
export function Choice({ options, value, onChange, name, idPrefix }) {
  return (
    <div role="radiogroup" aria-label={name} className="flex flex-wrap gap-2">
      {options.map((o) => (
        <button key={o.id} type="button" role="radio" aria-checked={value === o.id} onClick={() => onChange(o.id)} id={`${idPrefix}-${o.id}`}
          className={cx('rounded-lg border px-3 py-1.5 text-sm font-semibold',
            value === o.id ? 'border-brand bg-brand text-white dark:border-night-brand dark:bg-night-brand dark:text-night'
              : 'border-line bg-white text-ink hover:bg-surface-2 dark:border-night-line dark:bg-night-surface-2 dark:text-night-text', focusRing)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Spinner({ className }) {
  return (
    <span aria-hidden="true"
      className={cx('inline-block size-4 animate-spin rounded-full border-2 border-current border-r-transparent', className)} />
  );
}

export function initials(name) {
  const parts = String(name || '').trim().split(/\s+/).filter(Boolean);
  if (parts.length === 0) return '?';
  return (parts[0][0] + (parts.length > 1 ? parts[parts.length - 1][0] : '')).toUpperCase();
}

export function Avatar({ name, className }) {
  return (
    <div aria-hidden="true"
      className={cx('grid size-12 shrink-0 place-items-center rounded-full bg-brand-soft text-base font-bold text-brand',
        'dark:bg-night-brand/15 dark:text-night-brand', className)}>
      {initials(name)}
    </div>
  );
}

// A file name split so that its extension stays in sight when the rest is cut: what kind of file is offered
// matters for the answer.
export function nameParts(name) {
  const n = String(name ?? '');
  const m = /^(.+?)(\.[^.\s]{1,12})$/u.exec(n);
  return m ? [m[1], m[2]] : [n, ''];
}

export function FileName({ name, className }) {
  const [stem, ext] = nameParts(name);
  return (
    <div className={cx('flex min-w-0', className)} title={name} data-field="file-name">
      <span className="truncate">{stem}</span>
      {ext && <span className="shrink-0">{ext}</span>}
    </div>
  );
}
