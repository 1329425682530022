// The customer's side of the agent: its state, the consent prompt, the running session, the support chat and
// the settings, driven only by the native commands.
import { Suspense, lazy, useCallback, useEffect, useRef, useState } from 'react';
import { FileText, Home, MessageCircle, MonitorSmartphone, Settings as SettingsIcon } from 'lucide-react';
import { useAgentStatus } from './state/useAgentStatus.js';
import { consentRequest, filesAwaitingAnswer, screenFor } from './state/agentView.js';
import { startCallSignalPolling } from './state/callSignals.js';
import { errorText } from './native/commands.js';
import { bringToFront, openSessionWindow } from './native/windows.js';
import { routeLinksToBrowser } from './native/links.js';
import { Logo, Notice, cx, focusRing } from './components/ui.jsx';
import { StatusScreen, stateInfo } from './screens/StatusScreen.jsx';
import { ConsentPrompt } from './screens/ConsentPrompt.jsx';
import { SessionScreen, SessionStarting } from './screens/SessionScreen.jsx';
import { SupportChat } from './screens/SupportChat.jsx';
import { Settings } from './screens/Settings.jsx';
import { Tools } from './screens/Tools.jsx';
import { UpdateBanner } from './screens/Updates.jsx';
import { checkForUpdates } from './state/updater.js';

// The technician's side loads when its tab is first opened.
const TechnicianConnect = lazy(() => import('./screens/TechnicianConnect.jsx').then((m) => ({ default: m.TechnicianConnect })));

const TABS = [
  { id: 'home', label: 'Home', icon: Home },
  { id: 'chat', label: 'Support chat', icon: MessageCircle },
  { id: 'tools', label: 'Tools', icon: FileText },
  // Icon-only until chosen: the customer's sections keep their room in the header.
  { id: 'help', label: 'Help someone', icon: MonitorSmartphone, compact: true },
  { id: 'settings', label: 'Settings', icon: SettingsIcon },
];

function Header({ tab, setTab, screen, viewerConnected, homeBadge }) {
  // A session counts as running once the technician's viewer has connected; until then it is only starting.
  const s = screen === 'session' && viewerConnected ? { chip: 'In session', dot: 'bg-ok' }
    : screen === 'session' || screen === 'session-starting' ? { chip: 'Starting…', dot: 'bg-warn' }
      : stateInfo(screen);
  return (
    <header className="mx-auto flex w-full max-w-[1160px] flex-wrap items-center gap-x-4 gap-y-3 px-6 pt-5 pb-4 min-[820px]:gap-x-6 lg:px-8">
      <div className="flex items-center gap-3">
        <Logo size={40} />
        <div className="leading-tight">
          <div className="text-lg font-bold tracking-tight">Kiv Connect</div>
          <div className="text-xs text-muted dark:text-night-muted">Remote support</div>
        </div>
      </div>
      <nav aria-label="Sections" className="order-3 w-full sm:order-none sm:w-auto sm:flex-1">
        <ul className="inline-flex gap-1 rounded-xl border border-line bg-white p-1 dark:border-night-line dark:bg-night-surface">
          {TABS.map((t) => {
            const Icon = t.icon;
            const active = tab === t.id;
            return (
              <li key={t.id}>
                {/* A section shown by its icon alone still names itself: as a tooltip, and to screen readers. */}
                <button type="button" onClick={() => setTab(t.id)} aria-current={active ? 'page' : undefined} id={`tab-${t.id}`}
                  title={t.label}
                  className={cx('inline-flex items-center gap-2 whitespace-nowrap rounded-lg px-2 py-1.5 text-sm font-semibold transition-colors min-[820px]:px-3',
                    active ? 'bg-brand text-white dark:bg-night-brand dark:text-night'
                      : 'text-muted hover:bg-surface-2 hover:text-ink dark:text-night-muted dark:hover:bg-night-surface-2 dark:hover:text-night-text',
                    focusRing)}>
                  <Icon aria-hidden="true" className="size-4" />
                  {/* Narrow windows show the other sections by their icons, so the header keeps one row. */}
                  <span className={active ? undefined : t.compact ? 'sr-only' : 'max-[899px]:sr-only'}>{t.label}</span>
                  {t.id === 'home' && homeBadge > 0 && !active && (
                    <span className="grid min-w-5 place-items-center rounded-full bg-err px-1.5 text-xs font-bold text-white"
                      aria-label={`${homeBadge} waiting for your answer`} id="home-badge">{homeBadge}</span>
                  )}
                </button>
              </li>
            );
          })}
        </ul>
      </nav>
      {/* Compact in narrow windows, but always there: it is the one sign of the link on every tab. */}
      <div className="ml-auto inline-flex shrink-0 items-center gap-1.5 whitespace-nowrap rounded-full border border-line bg-white px-2 py-1 text-xs font-semibold min-[820px]:gap-2 min-[820px]:px-3 dark:border-night-line dark:bg-night-surface"
        id="connection-chip" aria-live="polite">
        <span aria-hidden="true" className={cx('size-2 rounded-full', s.dot)} />{s.chip}
      </div>
    </header>
  );
}

export function App() {
  const { status, error: pollError, refresh } = useAgentStatus();
  const [tab, setTab] = useState('home');
  const [notice, setNotice] = useState(null);
  const screen = screenFor(status);
  const request = consentRequest(status);
  const session = status && status.activeSession;

  useEffect(() => routeLinksToBrowser((t) => setNotice(t)), []);
  // One quiet look at the release feed at start; a newer release shows the banner.
  useEffect(() => {
    checkForUpdates({ quiet: true });
  }, []);

  // While a session runs the technician's call signals are taken from the native queue. Only the main
  // window polls: taking empties the queue, so a second poller would split the signals.
  const sessionId = session ? session.sessionId : null;
  useEffect(() => {
    if (!sessionId) return undefined;
    const p = startCallSignalPolling();
    return () => p.stop();
  }, [sessionId]);

  // A new session or request brings the customer back to the screen that matters.
  useEffect(() => {
    if (sessionId || (request && request.sessionId)) setTab('home');
  }, [sessionId, request && request.sessionId]);

  // Files waiting for an answer are counted on the Home tab, and a new offer brings the window forward.
  const waitingFiles = filesAwaitingAnswer(status);
  const newestWaiting = waitingFiles.length ? waitingFiles[waitingFiles.length - 1].transferId : null;
  useEffect(() => {
    if (newestWaiting) bringToFront();
  }, [newestWaiting]);

  // A request must not wait unseen behind other windows: the window comes forward for it.
  const requestId = request ? request.sessionId : null;
  useEffect(() => {
    if (requestId) bringToFront();
  }, [requestId]);

  const onConsentError = useCallback((t) => setNotice(t), []);

  // A request that goes away while its prompt is open, unanswered, is explained: it expired or was withdrawn.
  const shownRequest = useRef(null);
  const answeredRequest = useRef(null);
  const [requestEnded, setRequestEnded] = useState(null);
  useEffect(() => {
    const before = shownRequest.current;
    shownRequest.current = request;
    if (request) {
      setRequestEnded(null);
      return;
    }
    if (!before || answeredRequest.current === before.sessionId) return;
    const expires = Date.parse(before.expiresAt);
    const who = before.agentName || 'the technician';
    setRequestEnded(!Number.isNaN(expires) && Date.now() >= expires
      ? `The request from ${who} expired before it was answered. Ask the technician to send a new one if you still need help.`
      : `The request from ${who} was withdrawn.`);
  }, [request]);
  const onConsentAnswering = useCallback((sessionId) => {
    answeredRequest.current = sessionId;
  }, []);
  const openWindow = useCallback(() => {
    openSessionWindow(sessionId).catch((e) => setNotice(errorText(e)));
  }, [sessionId]);

  // An incoming call brings the customer to the session screen, where its prompt is.
  const onCallIncoming = useCallback(() => {
    setTab('home');
    bringToFront();
  }, []);

  // The session screen stays mounted while the session runs, hidden behind the other tabs, so that a call (which
  // lives in it) goes on while the customer looks elsewhere.
  const sessionScreen = screen === 'session' && (
    <div hidden={tab !== 'home'}>
      <SessionScreen session={session} files={status.pendingFiles || []} refresh={refresh} onOpenWindow={openWindow}
        calls onCallIncoming={onCallIncoming} />
    </div>
  );

  let content = null;
  if (tab === 'chat') {
    content = <SupportChat registered={status ? status.kivId != null : null}
      offline={screen === 'offline' ? (status.lastError || '') : null} />;
  }
  else if (tab === 'tools') content = <Tools />;
  else if (tab === 'help') content = <Suspense fallback={null}><TechnicianConnect backendUrl={status ? status.backendUrl : ''} /></Suspense>;
  else if (tab === 'settings') content = <Settings status={status} refresh={refresh} />;
  else if (screen === 'session') content = null;
  else if (screen === 'session-starting') content = <SessionStarting refresh={refresh} />;
  else content = <StatusScreen status={status} screen={screen} pollError={pollError} onOpenChat={() => setTab('chat')} />;

  return (
    <>
      <div inert={request ? true : undefined} className="flex min-h-screen flex-col">
        <Header tab={tab} setTab={setTab} screen={screen} viewerConnected={!!(session && session.viewerConnected)}
          homeBadge={waitingFiles.length} />
        <main className="mx-auto w-full max-w-[1160px] flex-1 px-6 pb-8 lg:px-8">
          {notice && (
            <Notice className="mb-5" onDismiss={() => setNotice(null)} id="app-notice">{notice}</Notice>
          )}
          {requestEnded && (
            <Notice tone="info" className="mb-5" onDismiss={() => setRequestEnded(null)} id="request-ended">{requestEnded}</Notice>
          )}
          <UpdateBanner sessionRunning={screen === 'session' || screen === 'session-starting'} />
          {sessionScreen}
          {content}
        </main>
      </div>
      {request && (
        <ConsentPrompt key="consent" request={request} onAnswering={onConsentAnswering} onAnswered={refresh}
          onError={onConsentError} />
      )}
    </>
  );
}
