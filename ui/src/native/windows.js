// Window roles: the main window and the session windows, whose labels begin "session-".
import { createWindow, getAllWindows, getCurrentWindow, Window } from '../shell/index.js';

export const SESSION_WINDOW_PREFIX = 'session-';

/** The label of the window this page runs in ("main" outside the shell). */
export function currentLabel() {
  return (typeof window !== 'undefined' && window.__KIV_INTERNALS__ && window.__KIV_INTERNALS__.label) || 'main';
}

export function isSessionWindow(label = currentLabel()) {
  return label.startsWith(SESSION_WINDOW_PREFIX);
}

/** The session window's label for a session id; labels hold letters, digits, "-" and "_" only. */
export function sessionWindowLabel(sessionId) {
  const safe = String(sessionId ?? '').replace(/[^A-Za-z0-9_-]/g, '').slice(0, 64);
  return SESSION_WINDOW_PREFIX + (safe || 'current');
}

/** Opens the session's window, or brings it forward when it is already open. */
export async function openSessionWindow(sessionId, { title = 'Kiv Connect – Support session' } = {}) {
  const label = sessionWindowLabel(sessionId);
  const open = await getAllWindows();
  if (open.some((w) => w.label === label)) {
    const w = new Window(label);
    await w.unminimize();
    await w.show();
    await w.setFocus();
    return w;
  }
  return createWindow(label, { url: 'index.html', title, width: 560, height: 640, minWidth: 420, minHeight: 480, center: true });
}

/** Brings this page's window forward; a refusal changes nothing, so it is only logged. */
export async function bringToFront() {
  try {
    const w = getCurrentWindow();
    await w.unminimize();
    await w.show();
    await w.setFocus();
  } catch (e) {
    console.warn('cannot bring the window forward:', e);
  }
}

// The technician's viewer windows: "session-view-<session id>", with what the window needs in its address.
// The session token travels through the session-secret store and is taken out of it by the window.
export const VIEWER_WINDOW_PREFIX = `${SESSION_WINDOW_PREFIX}view-`;
export const TECHNICIAN_SECRET_ID = 'kiv-technician';

export function isViewerWindow(label = currentLabel()) {
  return label.startsWith(VIEWER_WINDOW_PREFIX);
}

export function viewerWindowLabel(sessionId) {
  const safe = String(sessionId ?? '').replace(/[^A-Za-z0-9_-]/g, '').slice(0, 64);
  return VIEWER_WINDOW_PREFIX + (safe || 'current');
}

export function viewerWindowQuery({ sessionId, kivId, backendUrl, iceServers, forceRelay }) {
  const q = new URLSearchParams({ session: sessionId, kivId, backend: backendUrl, ice: JSON.stringify(iceServers ?? []), relay: forceRelay ? '1' : '0' });
  return `?${q}`;
}

export function readViewerWindowQuery(search) {
  const q = new URLSearchParams(search);
  let iceServers = [];
  try {
    const v = JSON.parse(q.get('ice') || '[]');
    if (Array.isArray(v)) iceServers = v;
  } catch {
    iceServers = [];
  }
  return { sessionId: q.get('session') || '', kivId: q.get('kivId') || '', backendUrl: q.get('backend') || '', iceServers, forceRelay: q.get('relay') === '1' };
}

/** Opens the viewer window of a new session (a session id is never reused, so the label is new too). */
export function openViewerWindow(sessionId, details) {
  const url = `index.html${viewerWindowQuery({ sessionId, ...details })}`;
  return createWindow(viewerWindowLabel(sessionId), { url, title: 'Kiv Connect – Remote screen', width: 1280, height: 800, minWidth: 640, minHeight: 480, center: true, compositing: false });
}
