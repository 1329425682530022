// The running session: who is connected, how the stream goes, the clipboard switch, offered files and the
// button that ends it all.
import { Suspense, lazy, useEffect, useState } from 'react';
import { Activity, Building2, Check, ChevronRight, ExternalLink, File, Gauge, Mail, MonitorUp, ScreenShareOff, X } from 'lucide-react';
import { disconnectSession, respondToFileTransfer, toggleClipboardSync } from '../native/commands.js';
import { useAction } from '../state/useAgentStatus.js';
import { fileProgress, formatBitrate, formatBytes } from '../state/agentView.js';
import { Avatar, Button, Card, FileName, Notice, Spinner, Switch, cx, focusRing } from '../components/ui.jsx';

// The call's screen and media code load with the session screen, not with the first screen of the program;
// signals that come before it has loaded wait in the call-signal queue.
const SessionCall = lazy(() => import('../call/SessionCall.jsx').then((m) => ({ default: m.SessionCall })));

const FILE_STATUS = {
  pending_approval: 'Waiting for your answer',
  transferring: 'Receiving…',
  completed: 'Saved to Downloads › KivConnect',
  rejected: 'Declined',
  cancelled: 'Cancelled by the technician',
};

function FileRow({ file, onAnswered }) {
  const { busy, error, run } = useAction();
  const p = fileProgress(file);
  const answer = async (accept) => {
    await run(() => respondToFileTransfer(file.transferId, accept));
    if (onAnswered) onAnswered();
  };
  const waiting = file.status === 'pending_approval';
  return (
    <li className="py-3 first:pt-0 last:pb-0" data-transfer-id={file.transferId} data-status={file.status}>
      <div className="flex items-center gap-3">
        <div className="grid size-10 shrink-0 place-items-center rounded-xl bg-surface-2 text-muted dark:bg-night-surface-2 dark:text-night-muted">
          <File aria-hidden="true" className="size-5" />
        </div>
        <div className="min-w-0 flex-1">
          <FileName name={file.fileName} className="text-sm font-semibold" />
          <div className="text-xs text-muted dark:text-night-muted">
            {file.status === 'transferring'
              ? `${formatBytes(file.receivedBytes)} of ${formatBytes(file.fileSizeBytes)}`
              : formatBytes(file.fileSizeBytes)}
            {' · '}
            <span data-field="file-status">{FILE_STATUS[file.status] || file.status}</span>
          </div>
        </div>
      </div>
      {waiting && (
        <div className="mt-3 flex flex-wrap justify-end gap-2">
          <Button variant="secondary" size="sm" disabled={busy} onClick={() => answer(false)}
            aria-label={`Decline ${file.fileName}`} data-action="decline">
            <X aria-hidden="true" className="size-4" />Decline
          </Button>
          <Button variant="primary" size="sm" disabled={busy} onClick={() => answer(true)}
            aria-label={`Accept ${file.fileName}`} data-action="accept">
            <Check aria-hidden="true" className="size-4" />Accept
          </Button>
        </div>
      )}
      {(file.status === 'transferring' || file.status === 'completed') && (
        <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-surface-2 dark:bg-night-surface-2" role="progressbar"
          aria-label={`${file.fileName} received`} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(p * 100)}>
          <div className={cx('h-full rounded-full transition-[width]', file.status === 'completed' ? 'bg-ok' : 'bg-brand dark:bg-night-brand')}
            style={{ width: `${p * 100}%` }} />
        </div>
      )}
      {error && <Notice className="mt-2">{error}</Notice>}
    </li>
  );
}

function Stat({ icon: Icon, label, value, id }) {
  return (
    <div className="rounded-xl bg-surface-2 px-4 py-3 dark:bg-night-surface-2">
      <div className="flex items-center gap-1.5 text-xs font-medium uppercase tracking-wide text-muted dark:text-night-muted">
        <Icon aria-hidden="true" className="size-3.5" />{label}
      </div>
      <div className="mt-0.5 text-lg font-semibold tabular-nums" id={id}>{value}</div>
    </div>
  );
}

export function EndSessionButton({ onEnded, label = 'End session', size = 'lg', className }) {
  const { busy, error, run } = useAction();
  return (
    <div className={className}>
      <Button variant="danger" size={size} disabled={busy} id="end-session" className="w-full"
        onClick={async () => {
          await run(disconnectSession);
          if (onEnded) onEnded();
        }}>
        {busy ? <Spinner /> : <ScreenShareOff aria-hidden="true" className="size-4" />}{label}
      </Button>
      {error && <Notice className="mt-2">{error}</Notice>}
    </div>
  );
}

// The stream's live figures change every second; shown all the time they would keep the shared screen from ever
// being still (each repaint is a change the host encodes), so they are shown when the user asks for them.
function StreamDetails({ session }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="mt-5">
      <button type="button" id="stream-details-toggle" aria-expanded={open} aria-controls="stream-details"
        onClick={() => setOpen((v) => !v)}
        className={cx('inline-flex items-center gap-1.5 rounded-lg text-sm font-semibold text-muted hover:text-ink dark:text-night-muted dark:hover:text-night-text', focusRing)}>
        <ChevronRight aria-hidden="true" className={cx('size-4', open && 'rotate-90')} />Stream details
      </button>
      {open && (
        <div className="mt-3 grid grid-cols-2 gap-3" id="stream-details">
          <Stat icon={Activity} label="Frame rate" value={`${session.fps} fps`} id="session-fps" />
          <Stat icon={Gauge} label="Bitrate" value={formatBitrate(session.bitrateKbps)} id="session-bitrate" />
        </div>
      )}
    </div>
  );
}

export function SessionScreen({ session, files, refresh, onOpenWindow, calls = false, onCallIncoming }) {
  const clip = useAction();
  // The switch shows the requested state until the status confirms it.
  const [wanted, setWanted] = useState(null);
  useEffect(() => {
    if (wanted !== null && session.clipboardEnabled === wanted) setWanted(null);
  }, [session.clipboardEnabled, wanted]);
  const clipboardOn = wanted ?? session.clipboardEnabled;

  const toggle = async (on) => {
    setWanted(on);
    const r = await clip.run(() => toggleClipboardSync(on));
    if (!r.ok) setWanted(null);
    refresh();
  };

  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-5 min-[860px]:grid-cols-[minmax(0,1.15fr)_minmax(0,1fr)]" id="session-screen" data-session-id={session.sessionId}>
      <div className="flex min-w-0 flex-col gap-5">
        <Card className="overflow-hidden">
          <div className="flex items-center gap-3 bg-ok/10 px-6 py-3 text-sm font-semibold text-[#0d6e45] dark:bg-[#3dd68c]/10 dark:text-[#86e8b6]">
            {/* A steady dot: anything moving here would be screen changes for the host to encode. */}
            <span className="inline-flex size-2.5 shrink-0 rounded-full bg-ok" aria-hidden="true" />
            <span className="flex-1" id="session-phase">
              {session.viewerConnected === false ? 'Waiting for the technician to connect…' : 'Support session in progress'}
            </span>
            <MonitorUp aria-hidden="true" className="size-4" />
          </div>
          <div className="p-6">
            <div className="flex items-center gap-4">
              <Avatar name={session.agentName} />
              <div className="min-w-0 flex-1">
                <div className="text-xs font-medium uppercase tracking-wide text-muted dark:text-night-muted">Connected technician</div>
                <div className="break-words text-lg font-semibold" data-field="agentName">{session.agentName}</div>
                <div className="flex flex-wrap items-center gap-x-4 gap-y-0.5 text-sm text-muted dark:text-night-muted">
                  <span className="inline-flex min-w-0 max-w-full items-center gap-1.5"><Mail aria-hidden="true" className="size-3.5 shrink-0" /><span className="selectable min-w-0 break-all">{session.agentEmail}</span></span>
                  <span className="inline-flex min-w-0 max-w-full items-center gap-1.5"><Building2 aria-hidden="true" className="size-3.5 shrink-0" /><span className="min-w-0 break-words">{session.organizationName}</span></span>
                </div>
              </div>
            </div>
            <StreamDetails session={session} />
            <EndSessionButton className="mt-5" onEnded={refresh} />
            <p className="mt-2 text-center text-xs text-muted dark:text-night-muted">
              Ending the session stops screen sharing and control at once.
            </p>
          </div>
        </Card>
      </div>
      <div className="flex min-w-0 flex-col gap-5">
        {calls && <Suspense fallback={null}><SessionCall onIncoming={onCallIncoming} /></Suspense>}
        <Card className="p-6" aria-labelledby="permissions-title">
          <h2 id="permissions-title" className="mb-4 text-base font-semibold">Permissions</h2>
          <Switch id="clipboard-switch" label="Clipboard sharing" checked={clipboardOn} disabled={clip.busy}
            description={clipboardOn ? 'Copied text is exchanged with the technician.' : 'Copied text stays on this computer.'}
            onChange={toggle} />
          {clip.error && <Notice className="mt-3">{clip.error}</Notice>}
          <div className="mt-4 flex items-center justify-between gap-4 border-t border-line pt-4 dark:border-night-line">
            <div>
              <div className="text-sm font-semibold">File transfer</div>
              <div className="text-sm text-muted dark:text-night-muted">Set when you allowed the session.</div>
            </div>
            <span id="file-transfer-flag"
              className={cx('rounded-full px-2.5 py-1 text-xs font-semibold',
                session.fileTransferEnabled ? 'bg-ok/12 text-[#0d6e45] dark:text-[#86e8b6]' : 'bg-surface-2 text-muted dark:bg-night-surface-2 dark:text-night-muted')}>
              {session.fileTransferEnabled ? 'Allowed' : 'Not allowed'}
            </span>
          </div>
        </Card>
        <Card className="p-6" aria-labelledby="files-title">
          <h2 id="files-title" className="mb-4 text-base font-semibold">Files from the technician</h2>
          {files.length === 0 ? (
            <p className="text-sm text-muted dark:text-night-muted">
              {session.fileTransferEnabled ? 'No files offered yet. You will be asked before any file is saved.' : 'File transfer is off for this session.'}
            </p>
          ) : (
            <ul className="divide-y divide-line dark:divide-night-line" id="file-list">
              {files.map((f) => <FileRow key={f.transferId} file={f} onAnswered={refresh} />)}
            </ul>
          )}
        </Card>
        {onOpenWindow && (
          <Button variant="ghost" size="sm" onClick={onOpenWindow} className="self-start" id="open-session-window">
            <ExternalLink aria-hidden="true" className="size-4" />Show in a separate window
          </Button>
        )}
      </div>
    </div>
  );
}

export function SessionStarting({ refresh }) {
  return (
    <Card className="mx-auto max-w-[560px] p-8 text-center" id="session-starting">
      <div className="mx-auto grid size-14 place-items-center rounded-2xl bg-brand-soft text-brand dark:bg-night-brand/15 dark:text-night-brand">
        <Spinner className="size-6" />
      </div>
      <h2 className="mt-4 text-xl font-semibold">Starting the support session…</h2>
      <p className="mt-1 text-sm text-muted dark:text-night-muted">
        You allowed the request. Your screen will be shared as soon as the technician connects.
      </p>
      <EndSessionButton className="mx-auto mt-6 max-w-[280px]" label="Cancel session" size="md" onEnded={refresh} />
    </Card>
  );
}
