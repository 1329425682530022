// What the messaging tool knows of its host: the connection, the login codes, the job this window started,
// a job the host's restart cut short, and the notice shown. One reducer holds it, so a push that arrives
// while a job is being started is judged against that job, and the hook around it is the only place that
// talks to the host.
import { useCallback, useEffect, useReducer, useRef } from 'react';
import { base64Encode } from '../../common/base64.js';
import { errorText } from '../../native/commands.js';
import { HostClient, JOB, METHODS, MISSING_TEXTS, PUSH, STATE, STOP_REASON, saveWaFile } from './hostProtocol.js';
import { RESULT_COLUMNS, resultRows, toCsv, toXlsx } from './recipients.js';

/** The connection states of the screen beside the host's own: before the host answers, and without a host. */
export const SCREEN_STATE = Object.freeze({ starting: 'starting', unavailable: 'unavailable' });

export const EXIT_TEXT = 'The WhatsApp component stopped and is being restarted.';

export const initialHostState = Object.freeze({
  conn: { state: SCREEN_STATE.starting, account: null },
  qr: null,
  code: null,
  notice: null, // { tone: 'ok' | 'warn' | 'err', text }
  busy: false,
  job: null, // { id, recipients, texts, summary }: the job this window started
  report: null, // the summary of a job the host stopped when it restarted
  saved: null, // the path of the last export
});

// A job summary, from a push or from a status reply: it updates this window's job, and a job that the host's
// restart ended is reported whichever window started it.
function withSummary(s, summary) {
  if (!summary) return s;
  let next = s;
  if (s.job && summary.jobId === s.job.id) next = { ...next, job: { ...s.job, summary } };
  if (summary.reason === STOP_REASON.hostEnded) next = { ...next, report: summary };
  return next;
}

function withPush(s, msg) {
  switch (msg.type) {
    case PUSH.state: {
      const next = { ...s, conn: { state: msg.state, account: msg.account } };
      if (msg.state === STATE.open) return { ...next, qr: null, code: null };
      if (msg.state === STATE.loggedOut && s.job === null) return { ...next, qr: null };
      return next;
    }
    case PUSH.qr: return { ...s, qr: msg.qr };
    case PUSH.pairingCode: return { ...s, code: msg.code };
    case PUSH.login: return { ...s, notice: { tone: 'ok', text: `Logged in as ${msg.account?.name || msg.account?.number}.` } };
    case PUSH.error: return { ...s, notice: { tone: 'err', text: msg.message } };
    case PUSH.job: return withSummary(s, msg);
    default: return s;
  }
}

/** The next state after one event of the host or one step of the user. */
export function hostReducer(s, a) {
  switch (a.type) {
    // The host ended; the native side starts it again.
    case 'exit': return { ...s, notice: { tone: 'warn', text: EXIT_TEXT }, conn: { ...s.conn, state: SCREEN_STATE.starting } };
    case 'push': return withPush(s, a.msg);
    case 'status': return withSummary({ ...s, conn: { state: a.status.state, account: a.status.account } }, a.status.job);
    case 'unavailable': return { ...s, conn: { state: SCREEN_STATE.unavailable, account: null, why: a.why } };
    case 'failed': return { ...s, notice: { tone: 'err', text: a.text } };
    case 'noticeDismissed': return { ...s, notice: null };
    case 'busy': return { ...s, busy: a.busy };
    case 'qrAsked': return { ...s, code: null };
    case 'codeAsked': return { ...s, qr: null };
    case 'jobStarting': return { ...s, job: a.job, saved: null };
    case 'jobRefused': return s.job && s.job.id === a.id ? { ...s, job: null } : s;
    case 'newMessage': return { ...s, job: null, saved: null };
    case 'reportDismissed': return { ...s, report: null };
    case 'saved': return { ...s, saved: a.path };
    default: return s;
  }
}

/** Whether this window's job is still going (or not yet acknowledged by the host). */
export const jobRunning = (job) => !!job && (!job.summary || job.summary.state === JOB.running);

/** The rows of the results export: of this window's job, or else of the job the host's restart cut short. */
export function exportRows(job, report) {
  const src = job
    ? { recipients: job.recipients, results: job.summary?.results || [], texts: job.texts }
    : { recipients: report.results.map((r) => ({ row: r.ref, number: r.to })), results: report.results, texts: [] };
  return [RESULT_COLUMNS, ...resultRows(src.recipients, src.results, src.texts)];
}

/** The host's state for the screen and the steps that talk to the host. */
export function useWhatsAppHost() {
  const [state, dispatch] = useReducer(hostReducer, initialHostState);
  const clientRef = useRef(null);

  const refresh = useCallback(async () => {
    const c = clientRef.current;
    if (!c) return;
    try {
      dispatch({ type: 'status', status: await c.request(METHODS.status) });
    } catch (e) {
      dispatch({ type: 'failed', text: errorText(e) });
    }
  }, []);

  useEffect(() => {
    const client = new HostClient((m) => dispatch(m.kind === 'exit' ? { type: 'exit' } : { type: 'push', msg: m.msg }));
    clientRef.current = client;
    let alive = true;
    client.open().then(() => alive && refresh(), (e) => {
      if (!alive) return;
      const text = errorText(e);
      dispatch(MISSING_TEXTS.includes(text) ? { type: 'unavailable', why: text } : { type: 'failed', text });
    });
    return () => {
      alive = false;
      client.close();
      clientRef.current = null;
    };
  }, [refresh]);

  // After the host's end, the native side starts it again; ask again once it answers.
  useEffect(() => {
    if (state.conn.state !== SCREEN_STATE.starting || !clientRef.current) return undefined;
    const t = setInterval(refresh, 1500);
    return () => clearInterval(t);
  }, [state.conn.state, refresh]);

  // One request; a failure becomes the notice and resolves undefined.
  const call = useCallback(async (method, params) => {
    dispatch({ type: 'busy', busy: true });
    try {
      return await clientRef.current.request(method, params);
    } catch (e) {
      dispatch({ type: 'failed', text: errorText(e) });
      return undefined;
    } finally {
      dispatch({ type: 'busy', busy: false });
    }
  }, []);

  return {
    ...state,
    running: jobRunning(state.job),
    loginQr: () => {
      dispatch({ type: 'qrAsked' });
      call(METHODS.login, { mode: 'qr' });
    },
    loginCode: (phone) => {
      dispatch({ type: 'codeAsked' });
      call(METHODS.login, { mode: 'code', phone: phone.replace(/[^\d+]/g, '') });
    },
    logout: () => call(METHODS.logout),
    /** Sends `texts[i]` to `recipients[i]`, one every `pauseMs`. */
    startJob: async (recipients, texts, pauseMs) => {
      const id = `job-${Date.now().toString(36)}`;
      const items = recipients.map((r, i) => ({ to: r.number, text: texts[i], ref: r.row }));
      dispatch({ type: 'jobStarting', job: { id, recipients, texts, summary: null } });
      const r = await call(METHODS.jobStart, { jobId: id, items, pauseMs });
      if (r === undefined) dispatch({ type: 'jobRefused', id });
    },
    stopJob: () => call(METHODS.jobStop, { jobId: state.job.id }),
    newMessage: () => dispatch({ type: 'newMessage' }),
    dismissNotice: () => dispatch({ type: 'noticeDismissed' }),
    dismissReport: () => {
      dispatch({ type: 'reportDismissed' });
      call(METHODS.jobDismiss);
    },
    /** Saves the results as .xlsx or .csv (`kind`) through the bridge. */
    saveResults: async (kind) => {
      const rows = exportRows(state.job, state.report);
      const day = new Date().toISOString().slice(0, 10);
      try {
        const data = kind === 'xlsx' ? await toXlsx(rows) : toCsv(rows);
        dispatch({ type: 'saved', path: await saveWaFile(`whatsapp-results-${day}.${kind}`, base64Encode(data)) });
      } catch (e) {
        dispatch({ type: 'failed', text: errorText(e) });
      }
    },
  };
}
