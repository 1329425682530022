// Settings: the support service's address (a new address starts a new registration), updates and the log folder.
import { useEffect, useState } from 'react';
import { FolderOpen, RotateCcw, Server } from 'lucide-react';
import { openLogFolder, reconnectBackend } from '../native/commands.js';
import { getVersion } from '../shell/index.js';
import { useAction } from '../state/useAgentStatus.js';
import { Button, Card, Notice, Spinner, cx, focusRing } from '../components/ui.jsx';
import { UpdatesCard } from './Updates.jsx';

export function Settings({ status, refresh }) {
  const current = (status && status.backendUrl) || '';
  const [url, setUrl] = useState(current);
  const [touched, setTouched] = useState(false);
  const [done, setDone] = useState(null);
  const [version, setVersion] = useState(null);
  const reconnect = useAction();
  const logs = useAction();

  useEffect(() => {
    if (!touched) setUrl(current);
  }, [current, touched]);
  useEffect(() => {
    getVersion().then(setVersion, () => {});
  }, []);

  const apply = async (value) => {
    setDone(null);
    const r = await reconnect.run(() => reconnectBackend(value));
    if (r.ok) {
      setTouched(false);
      setDone(value.trim() === '' ? 'Restored the default address. Connecting…' : 'Saved. Connecting to the new address…');
      refresh();
    }
  };

  return (
    <div className="grid gap-5 min-[860px]:grid-cols-[minmax(0,1.4fr)_minmax(0,1fr)]" id="settings">
      <Card as="form" className="p-6" aria-labelledby="backend-title"
        onSubmit={(e) => {
          e.preventDefault();
          apply(url);
        }}>
        <div className="flex items-center gap-3">
          <Server aria-hidden="true" className="size-5 text-brand dark:text-night-brand" />
          <h2 id="backend-title" className="text-base font-semibold">Support service address</h2>
        </div>
        <p className="mt-1 text-sm text-muted dark:text-night-muted">
          Change this only when your support organisation asks you to. The device registers again with the new address.
        </p>
        <label htmlFor="backend-url" className="mt-4 block text-sm font-medium">Address</label>
        <input id="backend-url" type="text" inputMode="url" spellCheck={false} autoComplete="off" value={url}
          onChange={(e) => {
            setTouched(true);
            setUrl(e.target.value);
          }}
          placeholder="https://support.example.com"
          className={cx('mt-1.5 w-full rounded-xl border border-line bg-white px-3.5 py-2.5 font-mono text-sm text-ink',
            'dark:border-night-line dark:bg-night-surface-2 dark:text-night-text', focusRing)} />
        {status && status.activeSession && (
          <Notice tone="info" className="mt-3">Reconnecting ends the running support session.</Notice>
        )}
        {reconnect.error && <Notice className="mt-3" id="reconnect-error">{reconnect.error}</Notice>}
        {done && <Notice tone="success" className="mt-3" id="reconnect-done">{done}</Notice>}
        <div className="mt-4 flex flex-wrap gap-2">
          <Button type="submit" disabled={reconnect.busy} id="reconnect-save">
            {reconnect.busy && <Spinner />}Save and reconnect
          </Button>
          <Button variant="secondary" disabled={reconnect.busy} onClick={() => apply('')} id="reconnect-default">
            <RotateCcw aria-hidden="true" className="size-4" />Use the default address
          </Button>
        </div>
      </Card>
      <Card className="p-6" aria-labelledby="about-title">
        <h2 id="about-title" className="text-base font-semibold">About</h2>
        <dl className="mt-3 text-sm">
          <dt className="text-xs font-medium uppercase tracking-wide text-muted dark:text-night-muted">Version</dt>
          <dd className="selectable mt-0.5" id="app-version">{version || '—'}</dd>
        </dl>
        <Button variant="secondary" className="mt-5" disabled={logs.busy} onClick={() => logs.run(openLogFolder)} id="open-logs">
          <FolderOpen aria-hidden="true" className="size-4" />Open the log folder
        </Button>
        {logs.error && <Notice className="mt-3">{logs.error}</Notice>}
      </Card>
      <UpdatesCard />
    </div>
  );
}
