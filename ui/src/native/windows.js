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
