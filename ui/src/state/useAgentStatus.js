// Polls get_agent_status for as long as the screen shows the agent: requests, state changes, sessions and
// offered files become visible only this way.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, getAgentStatus } from '../native/commands.js';
import { startPolling } from './poller.js';

export const STATUS_POLL_MS = 700;

export function useAgentStatus(intervalMs = STATUS_POLL_MS) {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const poll = useRef(null);
  useEffect(() => {
    const p = startPolling(getAgentStatus, {
      intervalMs,
      onResult: (s) => {
        setStatus(s);
        setError(null);
      },
      onError: (e) => setError(errorText(e)),
    });
    poll.current = p;
    return () => p.stop();
  }, [intervalMs]);
  const refresh = useCallback(() => poll.current && poll.current.now(), []);
  return { status, error, refresh };
}

/** Runs one command at a time for a button: busy while it runs, its failure text kept for display. */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = useCallback(async (fn) => {
    setBusy(true);
    setError(null);
    try {
      const r = await fn();
      return { ok: true, value: r };
    } catch (e) {
      const text = errorText(e);
      if (alive.current) setError(text);
      return { ok: false, error: text };
    } finally {
      if (alive.current) setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}
