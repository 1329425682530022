// The customer's side of call signalling: while a session runs, the call signals that the technician's UI
// sends over the control channel are taken from the native queue again and again and handed to listeners.
import { isCallSignal } from '../protocol/signaling.js';
import { sendCallSignal, takeCallSignals } from '../native/commands.js';
import { startPolling } from './poller.js';

const listeners = new Set();
// Signals that arrive while no screen listens wait here (the native queue also keeps at most 256).
const waiting = [];
const MAX_WAITING = 256;

/** Parses the texts of one take_call_signals reply; keeps only objects whose type begins "call_". */
export function parseCallSignals(texts) {
  const out = [];
  for (const t of Array.isArray(texts) ? texts : []) {
    try {
      const m = typeof t === 'string' ? JSON.parse(t) : t;
      if (isCallSignal(m)) out.push(m);
    } catch {
      // A text that is no JSON is no call signal.
    }
  }
  return out;
}

function deliver(signals) {
  for (const s of signals) {
    if (listeners.size === 0) {
      if (waiting.length < MAX_WAITING) waiting.push(s);
      continue;
    }
    for (const fn of listeners) fn(s);
  }
}

/** Listens to call signals; signals that waited for a listener are delivered at once. */
export function onCallSignal(fn) {
  listeners.add(fn);
  deliver(waiting.splice(0));
  return () => listeners.delete(fn);
}

/** Sends one call signal to the technician's UI. */
export function sendCall(message) {
  if (!isCallSignal(message)) return Promise.reject('only call_* messages may be sent');
  return sendCallSignal(message);
}

/** Polls take_call_signals until stopped; a call is being set up quickly, so the poll is frequent. */
export function startCallSignalPolling({ intervalMs = 250, onError } = {}) {
  return startPolling(takeCallSignals, { intervalMs, onResult: (r) => deliver(parseCallSignals(r)), onError });
}
