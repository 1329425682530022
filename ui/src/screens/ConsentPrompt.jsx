// The technician's request: who asks, why, and what they may do; answered with the pending request's id.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Building2, ClipboardCopy, Clock, FileDown, Mail, MonitorSmartphone, ShieldQuestion } from 'lucide-react';
import { respondToConsent } from '../native/commands.js';
import { useAction } from '../state/useAgentStatus.js';
import { readableReason, timeLeft } from '../state/agentView.js';
import { Avatar, Button, Notice, Spinner, cx, focusRing } from '../components/ui.jsx';

function Permission({ icon: Icon, title, text, checked, onChange, id, fixed }) {
  return (
    <label htmlFor={id}
      className={cx('flex items-start gap-3 rounded-xl border border-line p-3 dark:border-night-line',
        fixed ? '' : 'cursor-pointer hover:bg-surface-2 dark:hover:bg-night-surface-2')}>
      <Icon aria-hidden="true" className="mt-0.5 size-5 shrink-0 text-brand dark:text-night-brand" />
      <span className="min-w-0 flex-1">
        <span className="block text-sm font-semibold">{title}</span>
        <span className="block text-sm text-muted dark:text-night-muted">{text}</span>
      </span>
      {fixed ? (
        <span className="mt-0.5 shrink-0 text-xs font-semibold uppercase tracking-wide text-muted dark:text-night-muted">Required</span>
      ) : (
        <input id={id} type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)}
          className={cx('mt-0.5 size-5 shrink-0 accent-brand', focusRing)} />
      )}
    </label>
  );
}

function useNow(ms = 1000) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}

// A far expiry as a time of today, or a date and time.
function expiryText(t, now) {
  const d = new Date(t);
  const sameDay = d.toDateString() === new Date(now).toDateString();
  return sameDay ? `at ${d.toLocaleTimeString([], { timeStyle: 'short' })}`
    : `on ${d.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' })}`;
}

export function ConsentPrompt({ request, onAnswering, onAnswered, onError }) {
  const [clipboard, setClipboard] = useState(!!request.requestClipboard);
  const [files, setFiles] = useState(!!request.requestFileTransfer);
  const { busy, error, run } = useAction();
  const declineRef = useRef(null);
  const now = useNow();

  // A changed request (the technician asked again) starts from its own defaults.
  useEffect(() => {
    setClipboard(!!request.requestClipboard);
    setFiles(!!request.requestFileTransfer);
  }, [request.sessionId, request.requestClipboard, request.requestFileTransfer]);

  useEffect(() => {
    if (declineRef.current) declineRef.current.focus();
  }, []);

  // The dialog is modal: Tab and Shift+Tab go round its own controls and never reach the page behind it.
  const dialogRef = useRef(null);
  const trapFocus = (e) => {
    if (e.key !== 'Tab' || !dialogRef.current) return;
    const focusable = [...dialogRef.current.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')]
      .filter((el) => !el.disabled && el.getClientRects().length > 0);
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    const inside = dialogRef.current.contains(document.activeElement);
    if (e.shiftKey && (document.activeElement === first || !inside)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
      e.preventDefault();
      first.focus();
    }
  };

  const answer = async (approved) => {
    if (onAnswering) onAnswering(request.sessionId);
    const r = await run(() => respondToConsent(request.sessionId, approved,
      request.requestClipboard ? clipboard : false, request.requestFileTransfer ? files : false));
    if (!r.ok && onError) onError(r.error);
    if (onAnswered) onAnswered(r);
  };

  const left = timeLeft(request.expiresAt, now);
  const expires = Date.parse(request.expiresAt);
  // Past its expiry a request can only be declined; the native side refuses a late approval too.
  const expired = !Number.isNaN(expires) && now >= expires;
  const reason = useMemo(() => readableReason(request.reason), [request.reason]);
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center overflow-y-auto bg-[#0b1220]/55 p-4 backdrop-blur-[2px]"
      onKeyDown={trapFocus}>
      <div ref={dialogRef} role="alertdialog" aria-modal="true" aria-labelledby="consent-title" aria-describedby="consent-reason"
        id="consent-prompt" data-session-id={request.sessionId}
        className="my-auto w-full max-w-[560px] rounded-3xl border border-line bg-white shadow-2xl dark:border-night-line dark:bg-night-surface">
        <div className="flex items-center gap-3 border-b border-line px-6 py-4 dark:border-night-line">
          <ShieldQuestion aria-hidden="true" className="size-5 text-brand dark:text-night-brand" />
          <h2 id="consent-title" className="flex-1 text-base font-semibold">A technician asks to connect</h2>
          {!Number.isNaN(expires) && (
            <span className="inline-flex items-center gap-1.5 rounded-full bg-surface-2 px-2.5 py-1 text-xs font-semibold text-muted tabular-nums dark:bg-night-surface-2 dark:text-night-muted"
              title={`Expires at ${new Date(expires).toLocaleString()}`} id="consent-expiry">
              <Clock aria-hidden="true" className="size-3.5" />
              <span>{expired ? 'Expired' : left ? `Expires in ${left}` : `Expires ${expiryText(expires, now)}`}</span>
            </span>
          )}
        </div>
        <div className="max-h-[calc(100vh-13rem)] overflow-y-auto px-6 py-5">
          <div className="flex items-center gap-4">
            <Avatar name={request.agentName} />
            <div className="min-w-0 flex-1">
              <div className="break-words text-lg font-semibold" data-field="agentName">{request.agentName}</div>
              <div className="flex flex-wrap items-center gap-x-4 gap-y-0.5 text-sm text-muted dark:text-night-muted">
                <span className="inline-flex min-w-0 max-w-full items-center gap-1.5"><Mail aria-hidden="true" className="size-3.5 shrink-0" /><span className="selectable min-w-0 break-all" data-field="agentEmail">{request.agentEmail}</span></span>
                <span className="inline-flex min-w-0 max-w-full items-center gap-1.5"><Building2 aria-hidden="true" className="size-3.5 shrink-0" /><span className="min-w-0 break-words" data-field="organizationName">{request.organizationName}</span></span>
              </div>
            </div>
          </div>
          <div className="mt-4 rounded-xl bg-surface-2 px-4 py-3 dark:bg-night-surface-2">
            <div className="text-xs font-semibold uppercase tracking-wide text-muted dark:text-night-muted">Reason</div>
            <p id="consent-reason" className="selectable mt-0.5 whitespace-pre-line break-words text-sm" data-field="reason">{reason.text || '—'}</p>
            {reason.cut && (
              <p className="mt-1 text-xs text-muted dark:text-night-muted" id="consent-reason-cut">
                {`The reason was cut: it is ${reason.length.toLocaleString()} characters long.`}
              </p>
            )}
          </div>
          <div className="mt-4 text-sm font-semibold">If you allow it, the technician can</div>
          <div className="mt-2 flex flex-col gap-2">
            {/* The status does not say whether remote control was asked for, so the text promises no more. */}
            <Permission icon={MonitorSmartphone} title="See your screen"
              text="Everything on your displays, until you end the session. If their request includes remote control, they can also use your mouse and keyboard."
              fixed />
            {request.requestClipboard && (
              <Permission id="consent-clipboard" icon={ClipboardCopy} title="Share the clipboard"
                text="Copied text is exchanged with the technician." checked={clipboard} onChange={setClipboard} />
            )}
            {request.requestFileTransfer && (
              <Permission id="consent-files" icon={FileDown} title="Send you files"
                text="You accept or decline each file separately." checked={files} onChange={setFiles} />
            )}
          </div>
          {expired && (
            <Notice className="mt-4" id="consent-expired">
              This request has expired and can no longer be allowed. Ask the technician to send a new one.
            </Notice>
          )}
          {error && <Notice className="mt-4" id="consent-error">{error}</Notice>}
        </div>
        <div className="flex flex-col-reverse gap-2 border-t border-line px-6 py-4 sm:flex-row sm:justify-end dark:border-night-line">
          <Button ref={declineRef} variant="secondary" disabled={busy} onClick={() => answer(false)} id="consent-decline">
            Decline
          </Button>
          <Button variant="primary" disabled={busy || expired} onClick={() => answer(true)} id="consent-allow">
            {busy && <Spinner />}Allow access
          </Button>
        </div>
      </div>
    </div>
  );
}
