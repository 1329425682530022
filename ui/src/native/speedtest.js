// The native speed test: one run at a time, followed through the "speedtest-progress" broadcast.
import { invoke, listen } from '../shell/index.js';

/** Resolves with { pingMs, jitterMs, downloadMbps, uploadMbps, server: { ip, city, country, colo, asn } }. */
export const speedtestRun = () => invoke('speedtest_run');
export const speedtestCancel = () => invoke('speedtest_cancel');
/** handler({ phase, fraction, value }); resolves with a function that stops listening. */
export const onSpeedtestProgress = (handler) => listen('speedtest-progress', (e) => handler(e.payload));
