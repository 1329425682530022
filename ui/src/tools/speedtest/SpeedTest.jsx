// The speed test screen: start and cancel, a live gauge per phase, the result with the server that answered,
// and the results of the tests run since the UI started.
import { useEffect, useState } from 'react';
import { Activity, ArrowDown, ArrowUp, Play, Square } from 'lucide-react';
import { Button, Card, Notice, Spinner, cx } from '../../components/ui.jsx';
import { PHASES, cancel, getState, start, subscribe } from './store.js';

// WebKitGTK reports the POSIX locale as the language "C", which Intl rejects: such a tag falls back to en-US.
const locale = () => {
  try {
    return Intl.getCanonicalLocales(navigator.language || [])[0] || 'en-US';
  } catch {
    return 'en-US';
  }
};
const fmt = (v, digits = 1) => (v == null || !Number.isFinite(v) ? '—'
  : new Intl.NumberFormat(locale(), { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v));
const timeOf = (d) => new Intl.DateTimeFormat(locale(), { timeStyle: 'medium' }).format(d);

const META = {
  ping: { title: 'Ping', unit: 'ms', icon: Activity, digits: 1 },
  download: { title: 'Download', unit: 'Mbps', icon: ArrowDown, digits: 1 },
  upload: { title: 'Upload', unit: 'Mbps', icon: ArrowUp, digits: 1 },
};

/** A half-circle gauge whose arc is the phase's progress and whose number is its live value. */
function Gauge({ phase, data, active }) {
  const m = META[phase];
  const Icon = m.icon;
  const r = 52;
  const length = Math.PI * r;
  return (
    <Card className={cx('flex flex-col items-center p-4', active && 'ring-2 ring-brand/40 dark:ring-night-brand/50')} id={`gauge-${phase}`}
      data-state={data.done ? 'done' : active ? 'active' : 'waiting'} aria-label={`${m.title} gauge`}>
      <div className="mb-1 flex items-center gap-1.5 text-sm font-semibold"><Icon aria-hidden="true" className="size-4 text-brand dark:text-night-brand" />{m.title}</div>
      <svg viewBox="0 0 128 72" className="w-40" role="img" aria-label={`${m.title} ${Math.round(data.fraction * 100)}% done`}>
        <path d="M12 64 A52 52 0 0 1 116 64" fill="none" strokeWidth="10" strokeLinecap="round" className="stroke-[#e2e7ef] dark:stroke-night-line" />
        <path d="M12 64 A52 52 0 0 1 116 64" fill="none" strokeWidth="10" strokeLinecap="round"
          className="stroke-brand transition-[stroke-dashoffset] dark:stroke-night-brand"
          strokeDasharray={length} strokeDashoffset={length * (1 - data.fraction)} data-fraction={data.fraction} />
      </svg>
      <div className="-mt-7 text-center">
        <span className="text-2xl font-bold tabular-nums" data-value="">{fmt(data.value, m.digits)}</span>
        <span className="ml-1 text-sm text-muted dark:text-night-muted">{m.unit}</span>
      </div>
    </Card>
  );
}

function ServerLine({ server }) {
  if (!server) return null;
  const place = [server.city, server.country].filter(Boolean).join(', ');
  const parts = [
    place && `${place}`,
    server.colo && `data centre ${server.colo}`,
    server.asn && `AS${server.asn}`,
    server.ip && `your address ${server.ip}`,
  ].filter(Boolean);
  return <p className="selectable text-sm text-muted dark:text-night-muted" id="speedtest-server">Server: {parts.length ? parts.join(' · ') : 'unknown'}</p>;
}

function Result({ result }) {
  const rows = [
    ['Ping', `${fmt(result.pingMs)} ms`, 'ping'],
    ['Jitter', `${fmt(result.jitterMs)} ms`, 'jitter'],
    ['Download', `${fmt(result.downloadMbps)} Mbps`, 'download'],
    ['Upload', `${fmt(result.uploadMbps)} Mbps`, 'upload'],
  ];
  return (
    <Card className="p-5" id="speedtest-result" aria-label="Result">
      <h2 className="mb-3 font-semibold">Result</h2>
      <dl className="mb-3 grid grid-cols-2 gap-3 sm:grid-cols-4">
        {rows.map(([label, text, key]) => (
          <div key={key} className="rounded-xl bg-surface-2 px-3 py-2 dark:bg-night-surface-2">
            <dt className="text-xs text-muted dark:text-night-muted">{label}</dt>
            <dd className="text-lg font-bold tabular-nums" data-result={key}>{text}</dd>
          </div>
        ))}
      </dl>
      <ServerLine server={result.server} />
    </Card>
  );
}

function History({ history }) {
  if (history.length === 0) return null;
  return (
    <Card className="p-5" aria-label="Earlier results">
      <h2 className="mb-2 font-semibold">Results since the app started</h2>
      <table className="w-full text-sm tabular-nums" id="speedtest-history">
        <thead>
          <tr className="text-left text-xs text-muted dark:text-night-muted">
            <th className="py-1 font-medium">Time</th><th className="font-medium">Ping</th><th className="font-medium">Jitter</th>
            <th className="font-medium">Download</th><th className="font-medium">Upload</th><th className="font-medium">Server</th>
          </tr>
        </thead>
        <tbody>
          {history.map((h, i) => (
            <tr key={i} className="border-t border-line dark:border-night-line">
              <td className="py-1.5">{timeOf(h.at)}</td><td>{fmt(h.pingMs)} ms</td><td>{fmt(h.jitterMs)} ms</td>
              <td>{fmt(h.downloadMbps)} Mbps</td><td>{fmt(h.uploadMbps)} Mbps</td>
              <td>{(h.server && (h.server.colo || h.server.city)) || '—'}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Card>
  );
}

export default function SpeedTest() {
  const [s, setS] = useState(getState);
  useEffect(() => subscribe(setS), []);
  const status = s.cancelling ? 'Stopping the test…'
    : s.running ? (s.phase ? `Measuring ${META[s.phase].title.toLowerCase()}…` : 'Connecting to the speed test server…') : null;
  return (
    <div className="grid gap-5" id="speedtest">
      <div className="flex flex-wrap items-end gap-4">
        <div className="min-w-0 flex-1">
          <h1 className="text-2xl font-bold tracking-tight">Speed test</h1>
          <p className="mt-1 text-sm text-muted dark:text-night-muted">
            Measures the delay, download and upload speed of this computer's internet connection. It takes about 20 seconds and moves a lot of data on a fast connection.
          </p>
        </div>
        {s.running
          ? <Button variant="secondary" onClick={cancel} disabled={s.cancelling} id="speedtest-cancel"><Square aria-hidden="true" className="size-4" />Cancel</Button>
          : <Button onClick={start} id="speedtest-start"><Play aria-hidden="true" className="size-4" />{s.history.length ? 'Run again' : 'Start test'}</Button>}
      </div>
      {status && <p className="flex items-center gap-2 text-sm" role="status" id="speedtest-status"><Spinner />{status}</p>}
      {s.error && (s.error === 'cancelled'
        ? <Notice tone="info" id="speedtest-cancelled">The test was cancelled.</Notice>
        : <Notice id="speedtest-error">{s.error}</Notice>)}
      <div className="grid gap-4 sm:grid-cols-3">
        {PHASES.map((p) => <Gauge key={p} phase={p} data={s.phases[p]} active={s.running && s.phase === p} />)}
      </div>
      {s.result && <Result result={s.result} />}
      <History history={s.history} />
    </div>
  );
}
