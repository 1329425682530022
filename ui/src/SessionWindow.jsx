// A session window ("session-*"): the running session alone, in the dark session look.
import { useEffect } from 'react';
import { getCurrentWindow } from './shell/index.js';
import { useAgentStatus } from './state/useAgentStatus.js';
import { SessionScreen } from './screens/SessionScreen.jsx';
import { Button, Card, Logo, Notice } from './components/ui.jsx';
import { routeLinksToBrowser } from './native/links.js';

export function SessionWindow() {
  const { status, error, refresh } = useAgentStatus();
  const session = status && status.activeSession;
  useEffect(() => routeLinksToBrowser(), []);
  return (
    <div className="h-screen overflow-y-auto">
      <div className="mx-auto flex max-w-[1160px] flex-col gap-5 p-5">
        <div className="flex items-center gap-3">
          <Logo size={28} />
          <div className="text-base font-semibold">Kiv Connect · Support session</div>
        </div>
        {error && <Notice>{error}</Notice>}
        {session ? (
          <SessionScreen session={session} files={status.pendingFiles || []} refresh={refresh} />
        ) : (
          <Card className="p-8 text-center" id="session-ended">
            <h2 className="text-lg font-semibold">{status ? 'No support session is running' : 'Loading…'}</h2>
            <p className="mt-1 text-sm text-night-muted">This window shows a session while one runs.</p>
            <Button variant="secondary" className="mt-5" onClick={() => getCurrentWindow().close()}>Close window</Button>
          </Card>
        )}
      </div>
    </div>
  );
}
