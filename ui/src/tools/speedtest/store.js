// The speed test's state for the whole run of the UI: a test goes on while its screen is closed, and the
// results of this run stay listed when the screen is opened again.
import { errorText } from '../../native/commands.js';
import { onSpeedtestProgress, speedtestCancel, speedtestRun } from '../../native/speedtest.js';

export const PHASES = ['ping', 'download', 'upload'];
const MAX_HISTORY = 10;

const idle = () => ({ fraction: 0, value: null, done: false });
let state = { running: false, cancelling: false, phase: null, phases: { ping: idle(), download: idle(), upload: idle() }, result: null, error: null, history: [] };
const subscribers = new Set();

function set(patch) {
  state = { ...state, ...patch };
  for (const fn of subscribers) fn(state);
}

export const getState = () => state;
export function subscribe(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

/** A progress event: the phases before it are complete, its own gauge shows its live value. */
export function progress({ phase, fraction, value }) {
  const at = PHASES.indexOf(phase);
  if (at < 0 || !state.running) return;
  const phases = { ...state.phases };
  PHASES.forEach((p, i) => {
    if (i < at && !phases[p].done) phases[p] = { ...phases[p], fraction: 1, done: true };
  });
  const f = Math.min(1, Math.max(0, Number(fraction) || 0));
  phases[phase] = { fraction: f, value: Number.isFinite(value) ? value : phases[phase].value, done: f >= 1 && phase !== 'ping' ? true : phases[phase].done };
  set({ phase, phases });
}

export async function start() {
  if (state.running) return;
  set({ running: true, cancelling: false, phase: null, phases: { ping: idle(), download: idle(), upload: idle() }, result: null, error: null });
  let stop = null;
  try {
    stop = await onSpeedtestProgress(progress);
  } catch {
    stop = null;
  }
  try {
    const result = await speedtestRun();
    const phases = {
      ping: { fraction: 1, value: result.pingMs, done: true },
      download: { fraction: 1, value: result.downloadMbps, done: true },
      upload: { fraction: 1, value: result.uploadMbps, done: true },
    };
    const history = [{ at: new Date(), ...result }, ...state.history].slice(0, MAX_HISTORY);
    set({ running: false, cancelling: false, phase: null, phases, result, history });
  } catch (e) {
    set({ running: false, cancelling: false, phase: null, error: errorText(e) });
  } finally {
    if (stop) stop().catch(() => {});
  }
}

export async function cancel() {
  if (!state.running) return;
  set({ cancelling: true });
  try {
    await speedtestCancel();
  } catch (e) {
    set({ cancelling: false, error: errorText(e) });
  }
}
