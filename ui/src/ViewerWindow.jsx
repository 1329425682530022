// The technician's viewer window ("session-view-…"): it owns one viewer session, its keys and its counters.
// The session token is taken out of the session-secret store once; a reload of this window or a second window
// for the same session finds it gone and asks the backend for a new session, so a running host session never
// sees counters that start again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { BarChart3, FileUp, Gauge, MonitorUp, PanelRight, PhoneOff, RefreshCw, Timer } from 'lucide-react';
import { formatKivId } from './protocol/kivId.js';
import { requestSession } from './protocol/technicianBackend.js';
import { connectTechnicianSignaling } from './protocol/technicianSignaling.js';
import { forgetSessionSecret, sessionSecret } from './native/sessionSecrets.js';
import { viewerClose } from './native/viewer.js';
import { readClipboardText, watchClipboardText } from './native/clipboard.js';
import { errorText } from './native/commands.js';
import { TECHNICIAN_SECRET_ID, readViewerWindowQuery } from './native/windows.js';
import { DATA_CHANNELS as L } from './protocol/signaling.js';
import { ViewerSession } from './viewer/viewerSession.js';
import { createFrameDrawer, fittedBox } from './viewer/frames.js';
import { BUTTONS, keyEventMessage, pointerFraction, wheelDeltas } from './viewer/input.js';
import { formatBytes } from './state/agentView.js';
import { Button, FileName, Logo, Notice, Switch, cx, focusRing } from './components/ui.jsx';
import { CallPanel, useCall } from './call/CallPanel.jsx';

const RUNNING_KEY = 'kiv-viewer-running';
const QUALITY = {
  balanced: { label: 'Balanced (30 fps)', maxBitrateKbps: 4000, targetFps: 30 },
  smooth: { label: 'Smooth (60 fps)', maxBitrateKbps: 8000, targetFps: 60 },
  saver: { label: 'Data saver (15 fps)', maxBitrateKbps: 1000, targetFps: 15 },
};
const STATE_TEXT = {
  new: 'Waiting for the customer', connecting: 'Connecting…', connected: 'Connected', disconnected: 'Connection interrupted',
  failed: 'Connection failed', closed: 'Closed',
};
const TRANSFER_TEXT = { offered: 'Waiting for the customer', sending: 'Sending…', sent: 'Sent', rejected: 'Declined', cancelled: 'Cancelled', error: 'Failed' };

// Starts the session of this window: the token of the session it was opened for, taken out of the store, or a
// new session when that token is gone (a reload or a second window).
async function beginSession(details) {
  const previous = sessionStorage.getItem(RUNNING_KEY);
  if (previous) {
    // This page was reloaded: its viewer is closed so the old host session ends rather than going on.
    try {
      const p = JSON.parse(previous);
      if (p && typeof p.viewerId === 'string') await viewerClose(p.viewerId).catch(() => {});
    } catch {
      // nothing to close
    }
    sessionStorage.removeItem(RUNNING_KEY);
  }
  const agentToken = await sessionSecret(TECHNICIAN_SECRET_ID);
  if (!agentToken) throw 'Sign in again in the main window';
  let sessionId = details.sessionId;
  let token = sessionId ? await sessionSecret(sessionId) : null;
  if (token) await forgetSessionSecret(sessionId);
  let iceServers = details.iceServers;
  let forceRelay = details.forceRelay;
  let renewed = false;
  if (!token) {
    const s = await requestSession(details.backendUrl, agentToken, { kivId: details.kivId, reason: 'Session window reopened' });
    ({ sessionId, sessionToken: token, iceServers, forceRelay } = s);
    renewed = true;
  }
  return { sessionId, token, iceServers, forceRelay, agentToken, renewed };
}

function useViewer(details, callRef) {
  const [snap, setSnap] = useState(null);
  const [phase, setPhase] = useState('starting');
  const [problem, setProblem] = useState(null);
  const [renewed, setRenewed] = useState(false);
  const sessionRef = useRef(null);
  const drawRef = useRef(null);

  useEffect(() => {
    let stopped = false;
    let sig = null;
    let vs = null;
    (async () => {
      try {
        const s = await beginSession(details);
        if (stopped) return;
        setRenewed(s.renewed);
        vs = new ViewerSession({
          sessionId: s.sessionId, token: s.token, iceServers: s.iceServers, forceRelay: s.forceRelay,
          signaling: { sendAnswer: (a) => sig?.sendAnswer(a), sendCandidate: (c) => sig?.sendCandidate(c) },
          onChange: (st) => setSnap(st),
          onFrame: (f) => drawRef.current && drawRef.current(f),
          onCallSignal: (m) => callRef.current?.onSignal(m),
        });
        if (callRef.current) callRef.current.iceServers = s.iceServers || [];
        sessionRef.current = vs;
        await vs.start();
        sessionStorage.setItem(RUNNING_KEY, JSON.stringify({ viewerId: vs.viewerId, sessionId: s.sessionId }));
        setSnap(vs.state);
        sig = connectTechnicianSignaling({
          backendUrl: details.backendUrl, agentToken: s.agentToken, sessionId: s.sessionId,
          handlers: {
            onOffer: (sdp) => vs.onOffer(sdp),
            onCandidate: (c) => vs.onHostCandidate(c),
            onApproved: () => setPhase('approved'),
            onDenied: (r) => { setPhase('ended'); setProblem(r || 'The customer declined'); },
            onTerminated: (r) => { setPhase('ended'); setProblem(r || 'The session ended'); vs.close(); },
            onState: (t) => t === 'joined' && setPhase((p) => (p === 'starting' ? 'waiting' : p)),
            onError: (t) => setProblem(t),
          },
        });
        vs.endSignaling = (reason) => { sig.terminate(reason); sig.close(); };
      } catch (e) {
        if (!stopped) {
          setPhase('ended');
          setProblem(errorText(e));
        }
      }
    })();
    return () => {
      stopped = true;
      sig?.close();
      vs?.close();
    };
  }, []);
  return { snap, phase, setPhase, problem, setProblem, renewed, sessionRef, drawRef };
}

// The technician's clipboard text goes over when it changed. The shell reads it (the page may not): a watch
// brings each copy made in another program; a click in the view and the window coming forward read it again.
function sendLocalClipboard(session) {
  if (!session || !session.state.clipboardSync || !session.state.open.includes(L.CLIPBOARD)) return;
  readClipboardText().then((r) => session.localClipboard(r)).catch(() => {});
}

// While sync is on and the clipboard channel is open, the shell watches the technician's clipboard for this
// window; when it stops, the next watch starts from the clipboard as it is then.
function useLocalClipboard(vs, on) {
  useEffect(() => {
    if (!vs || !on) return undefined;
    let stop = null;
    let ended = false;
    watchClipboardText((r) => { if (!ended) vs.localClipboard(r); })
      .then((s) => { if (ended) s(); else stop = s; })
      .catch((e) => console.warn('the clipboard cannot be watched:', e));
    return () => {
      ended = true;
      stop?.();
      vs.resetLocalClipboard();
    };
  }, [vs, on]);
}

function Screen({ session, snap, drawRef }) {
  const canvasRef = useRef(null);
  const move = useRef(null);
  const [drawer, setDrawer] = useState(null);

  useEffect(() => {
    const prefer2d = new URLSearchParams(location.search).get('draw') === '2d';
    const d = createFrameDrawer(canvasRef.current, { prefer2d });
    setDrawer(d ? d.kind : 'none');
    drawRef.current = d ? (f) => d.draw(f) : null;
    return () => { drawRef.current = null; };
  }, []);

  const box = () => {
    const c = canvasRef.current;
    return fittedBox(c.getBoundingClientRect(), c.width, c.height);
  };
  const monitorIndex = snap ? snap.activeMonitor : 0;
  const pointer = (e) => pointerFraction(e.clientX, e.clientY, box());

  const onMove = (e) => {
    const p = pointer(e);
    // One move per animation frame: the newest position wins.
    const pending = move.current;
    move.current = p;
    if (pending) return;
    requestAnimationFrame(() => {
      const q = move.current;
      move.current = null;
      if (q) session.send(L.INPUT, { type: 'mouse_move', monitorIndex, x: q.x, y: q.y, seq: session.nextSeq() });
    });
  };
  const onButton = (action) => (e) => {
    if (action === 'down') {
      canvasRef.current.focus();
      session.flushClipboard();
      sendLocalClipboard(session);
    }
    const button = BUTTONS[e.button];
    if (!button) return;
    e.preventDefault();
    const p = pointer(e);
    session.send(L.INPUT, { type: 'mouse_button', monitorIndex, button, action, x: p.x, y: p.y, seq: session.nextSeq() });
  };
  const onWheel = (e) => {
    const p = pointer(e);
    session.send(L.INPUT, { type: 'mouse_wheel', monitorIndex, ...wheelDeltas(e), x: p.x, y: p.y, seq: session.nextSeq() });
  };
  const onKey = (action) => (e) => {
    e.preventDefault();
    if (action === 'down' && e.repeat && e.code === '') return;
    if (action === 'down') session.flushClipboard();
    session.send(L.INPUT, keyEventMessage(e, action, session.nextSeq()));
  };

  useEffect(() => {
    const c = canvasRef.current;
    // Non-passive, so the page does not scroll while the remote screen takes the wheel.
    const wheel = (e) => { e.preventDefault(); onWheel(e); };
    c.addEventListener('wheel', wheel, { passive: false });
    return () => c.removeEventListener('wheel', wheel);
  });

  return (
    <div className="relative min-h-0 flex-1 bg-black">
      <canvas ref={canvasRef} id="remote-screen" tabIndex={0} data-drawer={drawer || ''} aria-label="Remote screen"
        className="absolute inset-0 h-full w-full cursor-default object-contain outline-none focus-visible:ring-2 focus-visible:ring-night-brand"
        onPointerMove={onMove} onPointerDown={onButton('down')} onPointerUp={onButton('up')}
        onDoubleClick={onButton('dblclick')} onContextMenu={(e) => e.preventDefault()}
        onKeyDown={onKey('down')} onKeyUp={onKey('up')}
        onBlur={() => session.send(L.INPUT, { type: 'release_all_keys' })} />
      {!snap?.frameSize && (
        <div className="pointer-events-none absolute inset-0 grid place-items-center text-sm text-night-muted" id="screen-waiting">
          Waiting for the customer's screen…
        </div>
      )}
    </div>
  );
}

function StatsPanel({ snap }) {
  const s = snap.stats || {};
  const a = snap.agentStats || {};
  const rows = [
    ['Latency', snap.latencyMs == null ? '–' : `${snap.latencyMs} ms`],
    ['Picture', snap.frameSize ? `${snap.frameSize.width} × ${snap.frameSize.height}` : '–'],
    ['Frames decoded', s.framesDecoded ?? '–'],
    ['Packets received / lost', s.packetsReceived == null ? '–' : `${s.packetsReceived} / ${s.packetsLost}`],
    ['Received', s.bytesReceived == null ? '–' : formatBytes(s.bytesReceived)],
    ['Route', s.localCandidateType ? `${s.localCandidateType} → ${s.remoteCandidateType}` : '–'],
    ['Host encoder', a.encoderName ? `${a.codec} · ${a.encoderName} · ${a.fps} fps · ${a.bitrateKbps} kbit/s` : '–'],
  ];
  return (
    <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-xs" id="stats-panel">
      {rows.map(([k, v]) => (
        <div key={k} className="contents"><dt className="text-night-muted">{k}</dt><dd className="font-mono" data-stat={k}>{String(v)}</dd></div>
      ))}
    </dl>
  );
}

export function ViewerWindow() {
  const details = useRef(readViewerWindowQuery(location.search)).current;
  const callRef = useRef(null);
  const { snap, phase, problem, setProblem, renewed, sessionRef, drawRef } = useViewer(details, callRef);
  // Call signals go to the customer sealed on the control channel; a refused send fails the step.
  const { call, snap: callSnap } = useCall({
    sendSignal: async (m) => {
      const ok = await sessionRef.current?.send(L.CONTROL, m);
      if (!ok) throw 'The control channel is not open';
    },
  });
  callRef.current = call;
  const [quality, setQuality] = useState('balanced');
  const [showStats, setShowStats] = useState(false);
  // Below 900 px the side panel is a drawer over the picture, opened from the toolbar.
  const [panelOpen, setPanelOpen] = useState(false);
  const fileRef = useRef(null);
  const vs = sessionRef.current;
  const conn = snap ? snap.connection : 'new';
  // Once the session is over nothing in the window acts on it any more.
  const ended = phase === 'ended' || conn === 'closed';
  const callPhase = callSnap ? callSnap.phase : 'idle';
  const callLive = ['incoming', 'calling', 'connecting', 'active'].includes(callPhase);
  // A call that rings or starts opens the drawer, so that it can be answered and hung up in a narrow window.
  useEffect(() => {
    if (callPhase === 'incoming' || callPhase === 'calling') setPanelOpen(true);
  }, [callPhase]);

  // Latency and statistics while the panel is open; a ping every 2 s keeps the latency fresh.
  useEffect(() => {
    if (!vs || !snap || !snap.open.includes(L.CONTROL)) return undefined;
    vs.ping();
    const t = setInterval(() => {
      vs.ping();
      if (showStats) vs.refreshStats();
    }, 2000);
    if (showStats) vs.refreshStats();
    return () => clearInterval(t);
  }, [vs, snap && snap.open.includes(L.CONTROL), showStats]);

  useLocalClipboard(vs, !!snap && snap.clipboardSync && snap.open.includes(L.CLIPBOARD) && phase !== 'ended');
  // The local clipboard goes over when the window comes forward with sync on.
  useEffect(() => {
    const onFocus = () => sendLocalClipboard(vs);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [vs]);

  const pickQuality = (k) => {
    setQuality(k);
    vs?.qualityHint(QUALITY[k].maxBitrateKbps, QUALITY[k].targetFps);
  };
  const onFile = async (e) => {
    const f = e.target.files && e.target.files[0];
    e.target.value = '';
    if (!f || !vs) return;
    try {
      await vs.offerFile(f.name, f.type, new Uint8Array(await f.arrayBuffer()));
    } catch (err) {
      setProblem(errorText(err));
    }
  };
  const end = async () => {
    await call.close();
    if (vs) {
      vs.endSignaling?.('Technician ended session');
      await vs.close();
    }
    sessionStorage.removeItem(RUNNING_KEY);
    const { getCurrentWindow } = await import('./shell/index.js');
    getCurrentWindow().close().catch(() => {});
  };

  const bar = 'flex flex-wrap items-center gap-2 border-b border-night-line bg-night-surface px-3 py-2';
  const select = cx("rounded-lg border border-night-line bg-night-surface-2 px-2 py-1.5 text-sm text-night-text", focusRing);
  return (
    <div className="flex h-screen flex-col bg-night text-night-text [color-scheme:dark]" id="viewer-window">
      <div className={bar}>
        <Logo size={24} />
        <span className="font-semibold" id="viewer-kiv-id">{formatKivId(details.kivId)}</span>
        <span className="rounded-full border border-night-line px-2 py-0.5 text-xs" id="viewer-state" data-state={conn}>
          {ended ? 'Ended' : phase === 'waiting' && conn === 'new' ? 'Waiting for the customer to allow' : STATE_TEXT[conn] || conn}
        </span>
        <div className="flex-1" />
        {snap && snap.monitors.length > 0 && (
          <label className="inline-flex items-center gap-1 text-sm">
            <MonitorUp aria-hidden="true" className="size-4" />
            <span className="sr-only">Monitor</span>
            <select className={cx(select, "max-w-56 disabled:opacity-60")} id="monitor-picker" value={snap.activeMonitor} disabled={ended}
              onChange={(e) => vs.selectMonitor(Number(e.target.value))}>
              {snap.monitors.map((m) => (
                <option key={m.index} value={m.index}>{`${m.index + 1}: ${m.name} (${m.width}×${m.height})`}</option>
              ))}
            </select>
          </label>
        )}
        <label className="inline-flex items-center gap-1 text-sm">
          <Gauge aria-hidden="true" className="size-4" />
          <span className="sr-only">Quality</span>
          <select className={cx(select, 'disabled:opacity-60')} id="quality-picker" value={quality} disabled={ended}
            onChange={(e) => pickQuality(e.target.value)}>
            {Object.entries(QUALITY).map(([k, q]) => <option key={k} value={k}>{q.label}</option>)}
          </select>
        </label>
        <Button size="sm" variant="secondary" id="keyframe" disabled={ended} onClick={() => vs?.requestKeyframe()} title="Renew the picture">
          <RefreshCw aria-hidden="true" className="size-4" />Refresh
        </Button>
        <span className="inline-flex items-center gap-1 text-xs text-night-muted" id="latency"><Timer aria-hidden="true" className="size-4" />{snap?.latencyMs == null ? '–' : `${snap.latencyMs} ms`}</span>
        <Button size="sm" variant="secondary" id="send-file" disabled={ended || !snap?.open.includes(L.FILE_TRANSFER)} onClick={() => fileRef.current.click()}>
          <FileUp aria-hidden="true" className="size-4" />Send file
        </Button>
        <input ref={fileRef} type="file" className="hidden" id="file-input" onChange={onFile} />
        <Button size="sm" variant="ghost" id="toggle-stats" aria-pressed={showStats} onClick={() => setShowStats((v) => !v)}>
          <BarChart3 aria-hidden="true" className="size-4" />Statistics
        </Button>
        <Button size="sm" variant="secondary" id="toggle-panel" className="min-[901px]:hidden" aria-expanded={panelOpen}
          aria-controls="viewer-panel" title={panelOpen ? 'Hide the clipboard, files and call' : 'Show the clipboard, files and call'}
          onClick={() => setPanelOpen((v) => !v)}>
          <PanelRight aria-hidden="true" className="size-4" />Panel
          {callLive && !panelOpen && <span className="size-2 rounded-full bg-[#3dd68c]" aria-label="a call is on" id="panel-call-dot" />}
        </Button>
        <Button size="sm" variant="danger" id="end-session" onClick={end}><PhoneOff aria-hidden="true" className="size-4" />End</Button>
      </div>
      {(problem || renewed || snap?.error) && (
        <div className="px-3 pt-2">
          {renewed && <Notice tone="info" id="viewer-renewed">This window started a new session: the customer is asked to allow it again.</Notice>}
          {(problem || snap?.error) && <Notice id="viewer-problem" onDismiss={() => setProblem(null)}>{problem || snap.error}</Notice>}
        </div>
      )}
      <div className="relative flex min-h-0 flex-1">
        {vs ? <Screen session={vs} snap={snap} drawRef={drawRef} /> : <div className="flex-1 bg-black" />}
        <aside id="viewer-panel"
          className={cx('flex w-72 shrink-0 flex-col gap-4 overflow-y-auto border-l border-night-line bg-night-surface p-3',
            'max-[900px]:absolute max-[900px]:inset-y-0 max-[900px]:right-0 max-[900px]:z-20 max-[900px]:w-[min(18rem,100%)] max-[900px]:shadow-2xl',
            !panelOpen && 'max-[900px]:hidden')}>
          <Switch id="clipboard-sync" label="Clipboard sync" description="Copy and paste between both computers"
            checked={snap ? snap.clipboardSync : true} disabled={ended || !snap?.open.includes(L.CLIPBOARD)} onChange={(v) => vs?.setClipboardSync(v)} />
          {snap?.clipboardTooLarge != null && snap.clipboardSync && (
            <div className="text-xs text-night-muted" id="clipboard-too-large">
              Your copied text ({formatBytes(snap.clipboardTooLarge)}) is too large to send to the customer.
            </div>
          )}
          {snap?.remoteClipboard != null && (
            <div>
              <div className="text-xs font-semibold text-night-muted">Customer's clipboard</div>
              <pre className="selectable mt-1 max-h-32 overflow-auto whitespace-pre-wrap break-words rounded-lg bg-night-surface-2 p-2 text-xs" id="remote-clipboard">{snap.remoteClipboard}</pre>
            </div>
          )}
          {snap?.transfers.length > 0 && (
            <ul className="flex flex-col gap-2" id="transfers">
              {snap.transfers.map((t) => (
                <li key={t.transferId} className="rounded-lg bg-night-surface-2 p-2 text-xs" data-transfer-id={t.transferId} data-status={t.status}>
                  <FileName name={t.fileName} className="font-semibold" />
                  <div className="text-night-muted">
                    {formatBytes(t.sent)} of {formatBytes(t.size)} · <span data-field="transfer-status">
                      {ended && ['offered', 'sending'].includes(t.status) ? 'Not sent: the session ended' : TRANSFER_TEXT[t.status] || t.status}
                    </span>
                    {t.note ? <> · <span data-field="transfer-note">{t.note}</span></> : null}
                  </div>
                  <progress className="mt-1 w-full" max={t.size || 1} value={t.sent} />
                  {!ended && ['offered', 'sending'].includes(t.status) && (
                    <button type="button" className={cx('mt-1 underline', focusRing)} onClick={() => vs.cancelFile(t.transferId)}>Cancel</button>
                  )}
                </li>
              ))}
            </ul>
          )}
          <CallPanel call={call} snap={callSnap} canRing ringDisabled={ended || !snap?.open.includes(L.CONTROL)} />
          {showStats && snap && <StatsPanel snap={snap} />}
        </aside>
      </div>
    </div>
  );
}
