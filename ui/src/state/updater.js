// The update's progress, shared by the banner and the Settings card: one check, download, install and
// restart at a time, every failure kept as its text.
import { useSyncExternalStore } from 'react';
import { checkUpdate, downloadUpdate, installUpdate, relaunch } from '../shell/index.js';
import { errorText } from '../native/commands.js';

// phase: idle | checking | current | available | downloading | installing | restarting
let state = { phase: 'idle', update: null, received: 0, total: 0, error: null, checkedByUser: false };
const subscribers = new Set();

function set(changes) {
  state = { ...state, ...changes };
  for (const fn of subscribers) fn();
}

export function updaterState() {
  return state;
}

export function subscribe(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function useUpdater() {
  return useSyncExternalStore(subscribe, updaterState);
}

const busy = () => ['checking', 'downloading', 'installing', 'restarting'].includes(state.phase);

/** Asks the release feed; `quiet` (the check at start) keeps a failure out of sight. */
export async function checkForUpdates({ quiet = false } = {}) {
  if (busy()) return;
  set({ phase: 'checking', error: null, checkedByUser: !quiet });
  try {
    const update = await checkUpdate();
    set({ phase: update ? 'available' : 'current', update: update || null });
  } catch (e) {
    set({ phase: 'idle', error: quiet ? null : errorText(e) });
  }
}

/** Downloads, verifies and installs the update found, then starts the new version. */
export async function installAndRestart() {
  if (busy() || !state.update) return;
  set({ phase: 'downloading', received: 0, total: 0, error: null });
  try {
    await downloadUpdate((e) => {
      if (e.event === 'Started') set({ total: (e.data && e.data.contentLength) || 0 });
      if (e.event === 'Progress') set({ received: e.data.downloaded, total: e.data.contentLength || state.total });
    });
    set({ phase: 'installing' });
    await installUpdate();
    set({ phase: 'restarting' });
    await relaunch();
  } catch (e) {
    set({ phase: 'available', error: errorText(e) });
  }
}

/** The download's share done, 0 to 100, or null while the length is unknown. */
export function percent(s) {
  return s.total > 0 ? Math.min(100, Math.round((100 * s.received) / s.total)) : null;
}
