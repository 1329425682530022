// The technician's start: sign in to the backend, enter the customer's Kiv ID, and open the session window
// that will run the viewer.
import { useState } from 'react';
import { LogIn, MonitorSmartphone } from 'lucide-react';
import { formatKivId, normalizeKivId } from '../protocol/kivId.js';
import { requestSession, signIn } from '../protocol/technicianBackend.js';
import { forgetSessionSecret, sessionSecret, stashSessionSecret } from '../native/sessionSecrets.js';
import { errorText } from '../native/commands.js';
import { openViewerWindow, TECHNICIAN_SECRET_ID } from '../native/windows.js';
import { Button, Card, Notice, Spinner, cx, focusRing } from '../components/ui.jsx';

const input = cx('w-full rounded-xl border border-line bg-white px-3 py-2.5 text-sm dark:border-night-line dark:bg-night-surface-2', focusRing);

export function TechnicianConnect({ backendUrl }) {
  const [agent, setAgent] = useState(null);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [kivId, setKivId] = useState('');
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);

  const run = async (fn) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const onSignIn = (e) => {
    e.preventDefault();
    run(async () => {
      const r = await signIn(backendUrl, { email, password });
      // The session windows sign their own signaling link in with it.
      await stashSessionSecret(TECHNICIAN_SECRET_ID, r.agentToken);
      setPassword('');
      setAgent(r.agent);
    });
  };
  const onSignOut = () => run(async () => {
    await forgetSessionSecret(TECHNICIAN_SECRET_ID);
    setAgent(null);
  });

  const digits = normalizeKivId(kivId);
  const onConnect = (e) => {
    e.preventDefault();
    run(async () => {
      const token = await sessionSecret(TECHNICIAN_SECRET_ID);
      if (!token) throw 'Sign in again';
      const s = await requestSession(backendUrl, token, { kivId: digits, reason });
      await stashSessionSecret(s.sessionId, s.sessionToken);
      await openViewerWindow(s.sessionId, { kivId: digits, backendUrl, iceServers: s.iceServers, forceRelay: s.forceRelay });
    });
  };

  return (
    <Card className="mx-auto max-w-xl p-6" id="technician-connect">
      <div className="mb-4 flex items-center gap-3">
        <MonitorSmartphone aria-hidden="true" className="size-6 text-brand dark:text-night-brand" />
        <h2 className="text-lg font-semibold">Help someone</h2>
      </div>
      {error && <Notice className="mb-4" id="technician-error">{error}</Notice>}
      {!agent ? (
        <form onSubmit={onSignIn} className="flex flex-col gap-3" id="technician-sign-in">
          <label className="text-sm font-semibold">E-mail
            <input className={cx(input, 'mt-1')} type="email" autoComplete="username" autoFocus value={email} onChange={(e) => setEmail(e.target.value)} id="tech-email" />
          </label>
          <label className="text-sm font-semibold">Password
            <input className={cx(input, 'mt-1')} type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} id="tech-password" />
          </label>
          <Button type="submit" disabled={busy || !email || !password} id="tech-sign-in">
            {busy ? <Spinner /> : <LogIn aria-hidden="true" className="size-4" />}Sign in
          </Button>
        </form>
      ) : (
        <form onSubmit={onConnect} className="flex flex-col gap-3" id="technician-kiv-id">
          <p className="text-sm text-muted dark:text-night-muted">
            Signed in as <span className="font-semibold" id="tech-name">{agent.name || agent.email}</span>
            {agent.organizationName ? ` · ${agent.organizationName}` : ''}
            {' · '}
            <button type="button" className={cx('underline', focusRing)} onClick={onSignOut}>Sign out</button>
          </p>
          <label className="text-sm font-semibold">The customer's Kiv ID
            <input className={cx(input, 'mt-1 font-mono text-lg tracking-wider')} inputMode="numeric" autoFocus value={formatKivId(kivId) || kivId.replace(/[^0-9 ]/g, '')}
              onChange={(e) => setKivId(normalizeKivId(e.target.value))} placeholder="123 456 789" id="tech-kiv-id" />
          </label>
          <label className="text-sm font-semibold">Reason (shown to the customer)
            <input className={cx(input, 'mt-1')} value={reason} maxLength={200} onChange={(e) => setReason(e.target.value)} id="tech-reason" />
          </label>
          <Button type="submit" disabled={busy || digits.length === 0} id="tech-connect">
            {busy && <Spinner />}Connect
          </Button>
        </form>
      )}
    </Card>
  );
}
