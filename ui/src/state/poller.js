// A loop that calls an asynchronous function again and again, each call after the previous one has answered.
export function startPolling(fn, { intervalMs, onResult, onError, setTimer = setTimeout, clearTimer = clearTimeout }) {
  let stopped = false;
  let timer = null;
  const tick = async () => {
    timer = null;
    if (stopped) return;
    try {
      const r = await fn();
      if (!stopped && onResult) onResult(r);
    } catch (e) {
      if (!stopped && onError) onError(e);
    }
    if (!stopped) timer = setTimer(tick, typeof intervalMs === 'function' ? intervalMs() : intervalMs);
  };
  tick();
  return {
    stop() {
      stopped = true;
      if (timer !== null) clearTimer(timer);
    },
    /** Asks again at once, e.g. right after the user answered something. */
    now() {
      if (stopped || timer === null) return;
      clearTimer(timer);
      tick();
    },
  };
}
