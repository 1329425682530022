// The update screen parts: the banner shown when a newer release is found, and the Settings card with the
// check, the release notes, the download's progress, install and restart, and every failure as its text.
import { useState } from 'react';
import { Download, ExternalLink, RefreshCw, Sparkles } from 'lucide-react';
import { openExternal } from '../native/commands.js';
import { checkForUpdates, installAndRestart, percent, useUpdater } from '../state/updater.js';
import { Button, Card, Notice, Spinner, cx } from '../components/ui.jsx';

function Progress({ s }) {
  const p = percent(s);
  const label = s.phase === 'downloading' ? (p == null ? 'Downloading…' : `Downloading… ${p}%`)
    : s.phase === 'installing' ? 'Installing…' : 'Restarting…';
  return (
    <div className="mt-3" id="update-progress">
      <div className="text-sm font-medium" aria-live="polite">{label}</div>
      <div className="mt-1.5 h-2 overflow-hidden rounded-full bg-surface-2 dark:bg-night-surface-2"
        role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={p ?? undefined}>
        <div className={cx('h-full rounded-full bg-brand transition-[width] dark:bg-night-brand', p == null && 'animate-pulse')}
          style={{ width: `${s.phase === 'downloading' ? (p ?? 30) : 100}%` }} />
      </div>
    </div>
  );
}

function Actions({ s, sessionRunning }) {
  const u = s.update;
  // Restarting ends a running support session: the user is told so and asked first.
  const [asking, setAsking] = useState(false);
  const working = ['downloading', 'installing', 'restarting'].includes(s.phase);
  if (working) return <Progress s={s} />;
  if (!u.canInstall) {
    return (
      <div className="mt-3">
        <Notice tone="info" id="update-cannot-install">
          {u.installError} Download the new version from the release page instead.
        </Notice>
        <Button variant="secondary" className="mt-3" onClick={() => openExternal(u.downloadPage).catch(() => {})}
          id="update-download-page">
          <ExternalLink aria-hidden="true" className="size-4" />Open the download page
        </Button>
      </div>
    );
  }
  if (asking && sessionRunning) {
    return (
      <div className="mt-3" id="update-session-warning">
        <Notice tone="info">
          A support session is running. Restarting Kiv Connect to install the update ends it, and the technician is
          disconnected. Install and restart now?
        </Notice>
        <div className="mt-3 flex flex-wrap gap-2">
          <Button variant="danger" onClick={installAndRestart} id="update-install-confirm">
            <Download aria-hidden="true" className="size-4" />End the session and restart
          </Button>
          <Button variant="secondary" onClick={() => setAsking(false)} id="update-install-later">Not now</Button>
        </div>
      </div>
    );
  }
  return (
    <Button className="mt-3" onClick={() => (sessionRunning ? setAsking(true) : installAndRestart())} id="update-install">
      <Download aria-hidden="true" className="size-4" />Install and restart
    </Button>
  );
}

/** Shown above every screen once a newer release is known. */
export function UpdateBanner({ sessionRunning = false }) {
  const s = useUpdater();
  if (!s.update || !['available', 'downloading', 'installing', 'restarting'].includes(s.phase)) return null;
  return (
    <Card className="mb-5 p-4" id="update-banner" aria-labelledby="update-banner-title">
      <div className="flex items-center gap-3">
        <Sparkles aria-hidden="true" className="size-5 text-brand dark:text-night-brand" />
        <h2 id="update-banner-title" className="text-sm font-semibold">
          Kiv Connect {s.update.version} is available (you have {s.update.currentVersion}).
        </h2>
      </div>
      {s.update.body && <p className="selectable mt-2 whitespace-pre-line text-sm" id="update-banner-notes">{s.update.body}</p>}
      <Actions s={s} sessionRunning={sessionRunning} />
      {s.error && <Notice className="mt-3" id="update-banner-error">{s.error}</Notice>}
    </Card>
  );
}

/** The Settings card. */
export function UpdatesCard() {
  const s = useUpdater();
  return (
    <Card className="p-6" aria-labelledby="updates-title" id="updates">
      <h2 id="updates-title" className="text-base font-semibold">Updates</h2>
      {s.phase === 'current' && (
        <Notice tone="success" className="mt-3" id="update-current">Kiv Connect is up to date.</Notice>
      )}
      {s.update && s.phase !== 'current' && (
        <div className="mt-3 text-sm" id="update-found">
          <div className="font-semibold">Version {s.update.version}{s.update.date ? ` · ${s.update.date.slice(0, 10)}` : ''}</div>
          {s.update.body && <p className="selectable mt-1 whitespace-pre-line" id="update-notes">{s.update.body}</p>}
        </div>
      )}
      {s.error && <Notice className="mt-3" id="update-error">{s.error}</Notice>}
      <Button variant="secondary" className="mt-4" disabled={s.phase !== 'idle' && s.phase !== 'current' && s.phase !== 'available'}
        onClick={() => checkForUpdates()} id="update-check">
        {s.phase === 'checking' ? <Spinner /> : <RefreshCw aria-hidden="true" className="size-4" />}Check for updates
      </Button>
    </Card>
  );
}
