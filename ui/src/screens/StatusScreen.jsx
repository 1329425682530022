// The agent's state: whether it can take requests, the device id to tell the technician, and the device.
import { CircleAlert, LoaderCircle, Monitor, MessageCircle, Server, ShieldCheck, WifiOff, Cpu, Laptop } from 'lucide-react';
import { formatKivId } from '../protocol/kivId.js';
import { Button, Card, Notice, cx } from '../components/ui.jsx';

const STATES = {
  starting: {
    title: 'Starting Kiv Connect…',
    text: 'Reading the agent’s state.',
    dot: 'bg-warn',
    icon: LoaderCircle,
    iconCls: 'text-warn animate-spin',
    chip: 'Starting',
  },
  connecting: {
    title: 'Connecting to the support service…',
    text: 'This usually takes a few seconds. Requests can be answered once the connection is up.',
    dot: 'bg-warn',
    icon: LoaderCircle,
    iconCls: 'text-warn animate-spin',
    chip: 'Connecting',
  },
  offline: {
    title: 'Offline',
    text: 'Kiv Connect cannot reach the support service right now and tries again by itself.',
    dot: 'bg-err',
    icon: WifiOff,
    iconCls: 'text-err',
    chip: 'Offline',
  },
  online: {
    title: 'Ready for support',
    text: 'Your technician can now send a request. Nobody can see your screen until you allow it.',
    dot: 'bg-ok',
    icon: ShieldCheck,
    iconCls: 'text-ok',
    chip: 'Online',
  },
};

export function stateInfo(name) {
  return STATES[name] || STATES.online;
}

function StateCard({ screen, lastError, pollError }) {
  const s = stateInfo(screen);
  const Icon = s.icon;
  return (
    <Card className="p-6" aria-labelledby="agent-state-title" data-agent-state={screen}>
      <div className="flex items-start gap-4">
        <div className={cx('grid size-12 shrink-0 place-items-center rounded-2xl bg-surface-2 dark:bg-night-surface-2')}>
          <Icon aria-hidden="true" className={cx('size-6', s.iconCls)} />
        </div>
        <div className="min-w-0 flex-1">
          <div className="mb-1 inline-flex items-center gap-2 rounded-full bg-surface-2 px-2.5 py-0.5 text-xs font-semibold uppercase tracking-wide text-muted dark:bg-night-surface-2 dark:text-night-muted">
            <span aria-hidden="true" className={cx('size-2.5 rounded-full', s.dot)} />
            {s.chip}
          </div>
          <h2 id="agent-state-title" className="text-xl font-semibold tracking-tight">{s.title}</h2>
          <p className="mt-1 text-sm text-muted dark:text-night-muted">{s.text}</p>
        </div>
      </div>
      {lastError && (
        <Notice className="mt-4" title="Last problem" id="last-error">{lastError}</Notice>
      )}
      {pollError && <Notice className="mt-4" id="status-error">{pollError}</Notice>}
    </Card>
  );
}

function DeviceId({ kivId }) {
  const shown = kivId ? formatKivId(kivId) : '';
  return (
    <Card className="p-6" aria-labelledby="device-id-label">
      <div id="device-id-label" className="text-sm font-medium text-muted dark:text-night-muted">Your device ID</div>
      {shown ? (
        <div id="kiv-id" className="selectable mt-1 font-mono text-[2rem] font-bold leading-tight tracking-[0.08em] tabular-nums">
          {shown}
        </div>
      ) : (
        <div id="kiv-id" className="mt-1 text-[2rem] font-bold leading-tight tracking-[0.2em] text-[#7d889c] dark:text-[#66728a]">
          ••• ••• •••
        </div>
      )}
      <p className="mt-2 text-sm text-muted dark:text-night-muted">
        {shown ? 'Tell this number to your technician when asked.' : 'The ID appears once the device is registered.'}
      </p>
    </Card>
  );
}

function Detail({ icon: Icon, label, children }) {
  return (
    <div className="flex items-start gap-3 py-3 first:pt-0 last:pb-0">
      <Icon aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-muted dark:text-night-muted" />
      <div className="min-w-0">
        <dt className="text-xs font-medium uppercase tracking-wide text-muted dark:text-night-muted">{label}</dt>
        <dd className="selectable mt-0.5 break-words text-sm">{children}</dd>
      </div>
    </div>
  );
}

export function DeviceDetails({ status }) {
  const monitors = status.monitors || [];
  return (
    <Card className="p-6" aria-labelledby="device-title">
      <h2 id="device-title" className="mb-4 text-base font-semibold">This computer</h2>
      <dl className="divide-y divide-line dark:divide-night-line">
        <Detail icon={Laptop} label="Computer name">{status.hostname || '—'}</Detail>
        <Detail icon={Cpu} label="System">{status.osVersion || '—'}</Detail>
        <Detail icon={Monitor} label={monitors.length === 1 ? 'Display' : 'Displays'}>
          {monitors.length === 0 ? '—' : (
            <ul>
              {monitors.map((m) => (
                <li key={m.index}>
                  {m.name || `Display ${m.index + 1}`} · {m.width}×{m.height}
                  {m.isPrimary && <span className="ml-1.5 rounded bg-surface-2 px-1.5 py-0.5 text-xs font-medium text-muted dark:bg-night-surface-2 dark:text-night-muted">primary</span>}
                </li>
              ))}
            </ul>
          )}
        </Detail>
        <Detail icon={Server} label="Support service">{status.backendUrl || '—'}</Detail>
      </dl>
    </Card>
  );
}

export function StatusScreen({ status, screen, pollError, onOpenChat }) {
  return (
    <div className="grid gap-5 min-[860px]:grid-cols-[minmax(0,1.15fr)_minmax(0,1fr)]">
      <div className="flex flex-col gap-5">
        <StateCard screen={screen} lastError={status && status.lastError} pollError={pollError} />
        <DeviceId kivId={status && status.kivId} />
        <Card className="flex items-center gap-4 p-5">
          <div className="grid size-10 shrink-0 place-items-center rounded-xl bg-brand-soft text-brand dark:bg-night-brand/15 dark:text-night-brand">
            <MessageCircle aria-hidden="true" className="size-5" />
          </div>
          <div className="min-w-0 flex-1">
            <div className="text-sm font-semibold">Need help?</div>
            <div className="text-sm text-muted dark:text-night-muted">Write to the support team, they answer here.</div>
          </div>
          <Button variant="secondary" size="sm" onClick={onOpenChat}>Open chat</Button>
        </Card>
      </div>
      <div className="flex flex-col gap-5">
        {status ? <DeviceDetails status={status} /> : (
          <Card className="p-6 text-sm text-muted dark:text-night-muted">
            <CircleAlert aria-hidden="true" className="mr-2 inline size-4" />Waiting for the agent…
          </Card>
        )}
      </div>
    </div>
  );
}
