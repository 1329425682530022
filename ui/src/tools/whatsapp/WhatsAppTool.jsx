// The messaging tool: log in by scanning a QR code (or with a pairing code), then send one message to many
// recipients, typed in or imported from a sheet, with placeholders from the sheet's columns, a pause between
// messages, live progress, a stop, and the results exported as .xlsx or .csv.
import { useEffect, useMemo, useRef, useState } from 'react';
import QRCode from 'qrcode';
import './whatsapp.css';
import { errorText } from '../../native/commands.js';
import { JOB, LIMITS, STATE, STOP_REASON } from './hostProtocol.js';
import { SCREEN_STATE, useWhatsAppHost } from './hostState.js';
import {
  fillTemplate, parseCsv, parseXlsx, recipientsFromRows, recipientsFromText, statusWord, unknownPlaceholders,
} from './recipients.js';

const STATE_WORDS = {
  [STATE.loggedOut]: 'Not logged in',
  [STATE.connecting]: 'Connecting…',
  [STATE.qr]: 'Waiting for the scan',
  [STATE.pairing]: 'Waiting for the code',
  [STATE.open]: 'Connected',
  [STATE.reconnecting]: 'Reconnecting…',
  [SCREEN_STATE.starting]: 'Starting…',
  [SCREEN_STATE.unavailable]: 'Not available in this installation',
};
const STOP_WORDS = {
  [STOP_REASON.user]: 'Stopped.',
  [STOP_REASON.loggedOut]: 'Stopped: the account was logged out.',
  [STOP_REASON.notConnected]: 'Stopped: the connection was lost.',
  [STOP_REASON.hostEnded]: 'Stopped: the WhatsApp component restarted during the job. Nothing was sent again.',
};
const PAUSES = [2, 5, 10, 20, 30, 60, 120];

const kShownRecipients = 200;
const count = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

function systemTheme() {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

function QrCode({ text }) {
  const ref = useRef(null);
  useEffect(() => {
    if (ref.current && text) QRCode.toCanvas(ref.current, text, { width: 232, margin: 1, errorCorrectionLevel: 'L' }).catch(() => {});
  }, [text]);
  return <span className="wap-qr"><canvas id="wap-qr" ref={ref} data-qr={text} aria-label="QR code to scan with the phone" /></span>;
}

function Login({ conn, qr, code, busy, onQr, onCode }) {
  const [phone, setPhone] = useState('');
  return (
    <section className="wap-card wap-grid" id="wap-login">
      <h2 className="wap-h2">Link this computer to WhatsApp</h2>
      <p className="wap-muted">On the phone, open WhatsApp, go to Linked devices and scan the code, or enter the pairing code.</p>
      {conn.state === STATE.qr && qr ? <QrCode text={qr} /> : null}
      {code ? <div className="wap-code selectable" id="wap-pairing-code">{code}</div> : null}
      <div className="wap-row">
        <button type="button" className="wap-btn" id="wap-login-qr" disabled={busy} onClick={onQr}>Show QR code</button>
        <input className="wap-input" style={{ width: '34ch', maxWidth: '100%' }} id="wap-pair-phone" placeholder="Phone, e.g. +49 151 2345678"
          value={phone} onChange={(e) => setPhone(e.target.value)} />
        <button type="button" className="wap-btn secondary" id="wap-login-code" disabled={busy || !phone.trim()}
          onClick={() => onCode(phone)}>Get a pairing code</button>
      </div>
    </section>
  );
}

function Recipients({ list, setList, countryCode, setCountryCode }) {
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const fileRef = useRef(null);
  const retype = (text, cc = countryCode) => {
    setTyped(text);
    setList({ source: 'typed', name: null, ...recipientsFromText(text, cc) });
  };
  const load = async (file) => {
    setBusy(true);
    setError(null);
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const rows = /\.xlsx$/i.test(file.name) ? await parseXlsx(bytes) : parseCsv(new TextDecoder().decode(bytes));
      setList({ source: 'sheet', name: file.name, rows, ...recipientsFromRows(rows, countryCode) });
    } catch (e) {
      setError(`Could not read ${file.name}: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };
  const extra = list.columns.filter((c) => c !== list.phoneColumn).slice(0, 3);
  const changeCountry = (cc) => {
    setCountryCode(cc);
    if (list.source === 'sheet') setList({ ...list, ...recipientsFromRows(list.rows, cc) });
    else retype(typed, cc);
  };
  return (
    <section className="wap-card wap-grid" id="wap-recipients">
      <h2 className="wap-h2">Recipients</h2>
      <div className="wap-row">
        <button type="button" className="wap-btn secondary" disabled={busy} onClick={() => fileRef.current.click()}>Import .xlsx or .csv</button>
        <input ref={fileRef} id="wap-import" type="file" accept=".xlsx,.csv" hidden
          onChange={(e) => { if (e.target.files[0]) load(e.target.files[0]); e.target.value = ''; }} />
        <label className="wap-row">
          <span className="wap-muted">Country code for numbers starting with 0</span>
          <input className="wap-input" style={{ width: 80 }} id="wap-country" placeholder="e.g. 49" value={countryCode}
            onChange={(e) => changeCountry(e.target.value)} />
        </label>
      </div>
      {list.source === 'sheet' ? (
        <p className="wap-muted" id="wap-sheet">From {list.name}: phone numbers in the column "{list.phoneColumn}".{' '}
          <button type="button" className="wap-chip" onClick={() => retype(typed)}>Type numbers instead</button></p>
      ) : (
        <textarea className="wap-textarea" id="wap-recipients-text" value={typed} onChange={(e) => retype(e.target.value)}
          placeholder={'One per line: number, name\n+49 151 2345678, Ana'} />
      )}
      {error ? <div className="wap-notice err" role="alert">{error}</div> : null}
      <div className="wap-row">
        <span className="wap-badge" id="wap-recipient-count">{count(list.recipients.length, 'recipient')}</span>
        {list.rejected.length ? <span className="wap-badge err">{count(list.rejected.length, 'row')} left out</span> : null}
      </div>
      {list.recipients.length ? (
        <div className="wap-scroll">
          <table className="wap-table" id="wap-recipient-list">
            <thead><tr><th>Row</th><th>Phone</th>{extra.map((c) => <th key={c}>{c}</th>)}</tr></thead>
            <tbody>
              {list.recipients.slice(0, kShownRecipients).map((r) => (
                <tr key={r.number}><td>{r.row}</td><td className="selectable">+{r.number}</td>
                  {extra.map((c) => <td key={c} className="selectable">{r.fields[c]}</td>)}</tr>
              ))}
            </tbody>
          </table>
          {list.recipients.length > kShownRecipients ? <p className="wap-muted">and {list.recipients.length - kShownRecipients} more</p> : null}
        </div>
      ) : null}
      {list.rejected.length ? (
        <div className="wap-notice warn" id="wap-rejected">
          <strong>These rows will not be sent:</strong>
          <ul>{list.rejected.map((r) => (
            <li key={`${r.row}-${r.value}`} data-row={r.row} className="selectable">
              {r.value === '' ? `Row ${r.row}: no phone number` : `Row ${r.row}: “${r.value}” ${r.error}`}</li>
          ))}</ul>
        </div>
      ) : null}
    </section>
  );
}

function Message({ template, setTemplate, columns, first }) {
  const ref = useRef(null);
  const insert = (name) => {
    const el = ref.current;
    const at = el ? el.selectionStart : template.length;
    setTemplate(template.slice(0, at) + `{{${name}}}` + template.slice(at));
  };
  const unknown = unknownPlaceholders(template, columns);
  return (
    <section className="wap-card wap-grid" id="wap-compose">
      <h2 className="wap-h2">Message</h2>
      <div className="wap-row" id="wap-placeholders">
        <span className="wap-muted">Insert:</span>
        {columns.map((c) => <button type="button" key={c} className="wap-chip" onClick={() => insert(c)}>{`{{${c}}}`}</button>)}
      </div>
      <textarea ref={ref} className="wap-textarea" id="wap-message" value={template} maxLength={LIMITS.maxTextChars}
        onChange={(e) => setTemplate(e.target.value)} placeholder="Hello {{Name}}, …" />
      {unknown.length ? <div className="wap-notice warn" id="wap-unknown">No column for {unknown.map((u) => `{{${u}}}`).join(', ')}</div> : null}
      {first ? <div className="wap-notice" id="wap-preview"><span className="wap-muted">First message: </span><span className="selectable">{first}</span></div> : null}
    </section>
  );
}

function Header({ host, theme, setTheme }) {
  const { conn } = host;
  const waiting = [SCREEN_STATE.starting, STATE.connecting, STATE.qr, STATE.pairing, STATE.reconnecting].includes(conn.state);
  return (
    <header className="wap-row" style={{ justifyContent: 'space-between', marginBottom: 14 }}>
      <div className="wap-row">
        <h1 className="wap-h">WhatsApp</h1>
        <span className={`wap-badge ${conn.state === STATE.open ? 'ok' : waiting ? 'warn' : ''}`} id="wap-state" data-state={conn.state}>
          <span className={`wap-dot${waiting ? ' pulse' : ''}`} />{STATE_WORDS[conn.state] || conn.state}
        </span>
        {conn.account ? <span className="wap-muted selectable" id="wap-account">{conn.account.name ? `${conn.account.name} · ` : ''}+{conn.account.number}</span> : null}
      </div>
      <div className="wap-row">
        <button type="button" className="wap-btn secondary" id="wap-theme" onClick={() => setTheme(theme === 'dark' ? 'light' : 'dark')}>
          {theme === 'dark' ? 'Light' : 'Dark'}
        </button>
        {conn.state === STATE.open ? (
          <button type="button" className="wap-btn secondary" id="wap-logout" disabled={host.busy || host.running}
            onClick={host.logout}>Log out</button>
        ) : null}
      </div>
    </header>
  );
}

/** A job that the host's restart cut short, whichever window started it. */
function Report({ host }) {
  const { report } = host;
  return (
    <div className="wap-notice warn" id="wap-report">
      {STOP_WORDS[report.reason]} Sent {report.sent.length} of {report.total}
      {report.unknown.length ? `, ${report.unknown.length} unknown (may have been sent)` : ''}
      {report.failed.length ? `, ${report.failed.length} failed` : ''}, {report.notSent.length} not sent.{' '}
      {!host.job ? (
        <>
          <button type="button" className="wap-chip" onClick={() => host.saveResults('xlsx')}>Export .xlsx</button>{' '}
          <button type="button" className="wap-chip" onClick={() => host.saveResults('csv')}>Export .csv</button>{' '}
        </>
      ) : null}
      <button type="button" className="wap-chip" id="wap-report-dismiss" onClick={host.dismissReport}>Dismiss</button>
    </div>
  );
}

/** This window's job: progress, each recipient's result, and the exports once it ended. */
function JobProgress({ host }) {
  const { job } = host;
  const s = job.summary;
  const total = job.recipients.length;
  const done = s ? s.done : 0;
  return (
    <div className="wap-grid" id="wap-job" data-state={s?.state || 'starting'}>
      <div className="wap-row" style={{ justifyContent: 'space-between' }}>
        <span id="wap-progress-text">{done} of {total} done · {s?.sent.length ?? 0} sent · {s?.failed.length ?? 0} failed
          {s?.state === JOB.done ? ' · finished' : ''}{s?.state === JOB.stopped ? ` · ${STOP_WORDS[s.reason] || 'stopped'}` : ''}
          {s?.waitingMs && s.state === JOB.running ? ` · next in ${Math.round(s.waitingMs / 1000)} s` : ''}</span>
        {s && s.state !== JOB.running ? (
          <span className="wap-row">
            <button type="button" className="wap-btn secondary" id="wap-export-xlsx" onClick={() => host.saveResults('xlsx')}>Export .xlsx</button>
            <button type="button" className="wap-btn secondary" id="wap-export-csv" onClick={() => host.saveResults('csv')}>Export .csv</button>
            <button type="button" className="wap-btn secondary" id="wap-new" onClick={host.newMessage}>New message</button>
          </span>
        ) : null}
      </div>
      <div className="wap-progress" id="wap-progress" role="progressbar" aria-valuemin={0} aria-valuemax={total} aria-valuenow={done}>
        <span style={{ width: `${total ? (100 * done) / total : 0}%` }} />
      </div>
      <div className="wap-scroll">
        <table className="wap-table" id="wap-results">
          <thead><tr><th>Row</th><th>Phone</th><th>Status</th><th>Detail</th></tr></thead>
          <tbody>
            {job.recipients.map((r, i) => {
              const res = s?.results?.[i] || { status: 'pending' };
              const tone = res.status === 'sent' ? 'ok' : res.status === 'failed' ? 'err' : res.status === 'unknown' ? 'warn' : 'wap-muted';
              return (
                <tr key={r.number} data-status={res.status}>
                  <td>{r.row}</td><td className="selectable">+{r.number}</td>
                  <td className={tone}>{statusWord(res.status)}</td><td className="selectable">{res.error || ''}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </div>
  );
}

export default function WhatsAppTool() {
  const host = useWhatsAppHost();
  const [theme, setTheme] = useState(systemTheme);
  const [list, setList] = useState({ source: 'typed', recipients: [], rejected: [], columns: ['Phone', 'Name'], phoneColumn: 'Phone' });
  const [countryCode, setCountryCode] = useState('');
  const [template, setTemplate] = useState('');
  const [pause, setPause] = useState(5);
  const { conn, job, notice } = host;

  const texts = useMemo(() => list.recipients.map((r) => fillTemplate(template, r.fields)), [list, template]);
  // A finished job stays on screen until "New message", so the same list is never sent twice by a second click.
  const canSend = conn.state === STATE.open && !job && list.recipients.length > 0 && template.trim() !== ''
    && list.recipients.length <= LIMITS.maxItems && unknownPlaceholders(template, list.columns).length === 0;

  return (
    <div className="wap-root" data-theme={theme} id="wap-root">
      <Header host={host} theme={theme} setTheme={setTheme} />
      <div className="wap-grid">
        {notice ? (
          <div className={`wap-notice ${notice.tone}`} role={notice.tone === 'err' ? 'alert' : 'status'} id="wap-notice">
            {notice.text} <button type="button" className="wap-chip" onClick={host.dismissNotice}>Dismiss</button>
          </div>
        ) : null}
        {host.report ? <Report host={host} /> : null}
        {conn.state === SCREEN_STATE.unavailable ? (
          <section className="wap-card wap-grid" id="wap-unavailable">
            <h2 className="wap-h2">WhatsApp is not available in this installation</h2>
            <p className="wap-muted selectable">{conn.why} Install Kiv Connect again to use this tool.</p>
          </section>
        ) : null}
        {conn.state !== STATE.open && conn.state !== SCREEN_STATE.unavailable && !job ? (
          <Login conn={conn} qr={host.qr} code={host.code} busy={host.busy || conn.state === SCREEN_STATE.starting}
            onQr={host.loginQr} onCode={host.loginCode} />
        ) : null}
        {conn.state === STATE.open || job ? (
          <>
            <Recipients list={list} setList={setList} countryCode={countryCode} setCountryCode={setCountryCode} />
            <Message template={template} setTemplate={setTemplate} columns={list.columns} first={template && texts[0]} />
            <section className="wap-card wap-grid" id="wap-send-card">
              <div className="wap-row">
                <label className="wap-row" htmlFor="wap-pause">
                  <span className="wap-label" style={{ margin: 0 }}>Pause between messages</span>
                  <select className="wap-select" style={{ width: 140 }} id="wap-pause" value={pause} onChange={(e) => setPause(Number(e.target.value))}>
                    {PAUSES.map((p) => <option key={p} value={p}>{p} seconds</option>)}
                  </select>
                </label>
                <button type="button" className="wap-btn" id="wap-send" disabled={!canSend || host.busy}
                  onClick={() => host.startJob(list.recipients, texts, pause * 1000)}>
                  Send to {count(list.recipients.length, 'recipient')}
                </button>
                {host.running ? (
                  <button type="button" className="wap-btn danger" id="wap-stop" onClick={host.stopJob}>Stop</button>
                ) : null}
              </div>
              {job ? <JobProgress host={host} /> : null}
              {host.saved ? <div className="wap-notice ok selectable" id="wap-saved">Saved to {host.saved}</div> : null}
            </section>
          </>
        ) : null}
      </div>
    </div>
  );
}
