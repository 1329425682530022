// The support chat: the conversation with the support team, read and written through the native side.
import { Fragment, useCallback, useEffect, useRef, useState } from 'react';
import { Download, MessageCircle, RefreshCw, Send } from 'lucide-react';
import { errorText, sendSupportMessage, supportMessages } from '../native/commands.js';
import { saveToDownloads } from '../native/downloads.js';
import { normalizeSupportMessages } from '../state/agentView.js';
import { useAction } from '../state/useAgentStatus.js';
import { startPolling } from '../state/poller.js';
import { Button, Card, Notice, Spinner, cx, focusRing } from '../components/ui.jsx';

const LINK = /(https:\/\/[^\s<>"']+[^\s<>"'.,;:!?)])/g;

// Until the device has registered, the native side answers every chat call with a text that ends so; the user
// is told what is going on instead.
const NOT_REGISTERED = 'not registered yet';
export const REGISTERING_TEXT = 'Kiv Connect is still registering with the support service…';
const saysNotRegistered = (text) => typeof text === 'string' && text.endsWith(NOT_REGISTERED);

/** A message's text with its https links as links (opened in the user's browser). */
function Linked({ text }) {
  const parts = text.split(LINK);
  return parts.map((p, i) =>
    i % 2 === 1 ? <a key={i} href={p} className="underline underline-offset-2">{p}</a> : <Fragment key={i}>{p}</Fragment>);
}

function when(at) {
  const t = Date.parse(at);
  return Number.isNaN(t) ? null : new Date(t).toLocaleString([], { dateStyle: 'short', timeStyle: 'short' });
}

export function transcript(messages) {
  return messages.map((m) => {
    const t = when(m.at);
    return `${t ? `[${t}] ` : ''}${m.fromSupport ? (m.author || 'Support') : 'You'}: ${m.body}`;
  }).join('\n') + '\n';
}

/** Why the chat cannot be reached while the agent has no link to the support service. */
export function offlineText(lastError) {
  return `Kiv Connect is offline, so the support chat cannot be reached${lastError ? `: ${lastError}` : '.'}`;
}

/**
 * `registered`: whether the device has registered (its ID is known), or null while the agent's state is unknown.
 * `offline`: the last failure's text while the agent is offline (empty when none is known), else null.
 */
export function SupportChat({ registered = null, offline = null }) {
  const [messages, setMessages] = useState(null);
  const [loadError, setLoadError] = useState(null);
  const [body, setBody] = useState('');
  const [contact, setContact] = useState('');
  const [saved, setSaved] = useState(null);
  const send = useAction();
  const save = useAction();
  const poll = useRef(null);
  const listEnd = useRef(null);

  // Nothing to read before the registration; once it is done the conversation is read at once.
  useEffect(() => {
    setLoadError(null);
    if (registered === false) {
      setMessages(null);
      return undefined;
    }
    const p = startPolling(supportMessages, {
      intervalMs: 15000,
      onResult: (r) => {
        setMessages(normalizeSupportMessages(r));
        setLoadError(null);
      },
      onError: (e) => setLoadError(errorText(e)),
    });
    poll.current = p;
    return () => {
      p.stop();
      poll.current = null;
    };
  }, [registered]);
  const isOffline = offline !== null;
  // Offline, the native side cannot register either: the reason is the link, not a registration under way.
  const registering = !isOffline && (registered === false || saysNotRegistered(loadError));
  const unavailable = registering || isOffline;
  useEffect(() => {
    if (listEnd.current && listEnd.current.scrollIntoView) listEnd.current.scrollIntoView({ block: 'end' });
  }, [messages]);

  const reload = useCallback(() => poll.current && poll.current.now(), []);
  const submit = async (e) => {
    e.preventDefault();
    if (unavailable) return;
    const r = await send.run(() => sendSupportMessage(body, contact));
    if (r.ok) {
      setBody('');
      reload();
    }
  };
  const saveTranscript = async () => {
    setSaved(null);
    const r = await save.run(() => saveToDownloads('support-chat.txt', transcript(messages || [])));
    if (r.ok) setSaved(r.value);
  };

  const field = cx('w-full rounded-xl border border-line bg-white px-3.5 py-2.5 text-sm text-ink placeholder:text-[#8b96aa]',
    'dark:border-night-line dark:bg-night-surface-2 dark:text-night-text', focusRing);
  return (
    <div className="grid gap-5 min-[860px]:grid-cols-[minmax(0,1.4fr)_minmax(0,1fr)]" id="support-chat">
      <Card className="flex min-h-[320px] flex-col" aria-labelledby="chat-title">
        <div className="flex items-center gap-3 border-b border-line px-6 py-4 dark:border-night-line">
          <MessageCircle aria-hidden="true" className="size-5 text-brand dark:text-night-brand" />
          <h2 id="chat-title" className="flex-1 text-base font-semibold">Conversation</h2>
          <Button variant="ghost" size="sm" onClick={saveTranscript} disabled={save.busy || !messages || messages.length === 0}
            aria-label="Save the conversation to Downloads">
            <Download aria-hidden="true" className="size-4" />Save
          </Button>
          <Button variant="ghost" size="sm" onClick={reload} disabled={unavailable} aria-label="Refresh the conversation">
            <RefreshCw aria-hidden="true" className="size-4" />
          </Button>
        </div>
        <div className="flex max-h-[min(52vh,520px)] min-h-0 flex-1 flex-col gap-3 overflow-y-auto px-6 py-5" aria-live="polite">
          {isOffline && (
            <Notice id="chat-offline">
              {offlineText(offline)} It tries again by itself; the conversation appears here once it is back online.
            </Notice>
          )}
          {registering && (
            <Notice tone="info" id="chat-registering">
              {REGISTERING_TEXT} The conversation appears here once it is done.
            </Notice>
          )}
          {loadError && !unavailable && <Notice id="chat-load-error">{loadError}</Notice>}
          {saved && <Notice tone="success" onDismiss={() => setSaved(null)}>Saved to {saved}</Notice>}
          {save.error && <Notice>{save.error}</Notice>}
          {messages === null && !loadError && !unavailable && (
            <div className="flex items-center gap-2 text-sm text-muted dark:text-night-muted"><Spinner />Loading…</div>
          )}
          {messages && messages.length === 0 && (
            <div className="m-auto max-w-[320px] py-8 text-center text-sm text-muted dark:text-night-muted">
              No messages yet. Describe your problem and the support team will answer here.
            </div>
          )}
          {messages && messages.map((m) => (
            <div key={m.id} className={cx('flex', m.fromSupport ? 'justify-start' : 'justify-end')} data-from={m.fromSupport ? 'support' : 'me'}>
              <div className={cx('max-w-[85%] rounded-2xl px-4 py-2.5 text-sm',
                m.fromSupport ? 'rounded-bl-md bg-surface-2 dark:bg-night-surface-2' : 'rounded-br-md bg-brand text-white dark:bg-night-brand dark:text-night')}>
                {m.fromSupport && <div className="mb-0.5 text-xs font-semibold opacity-80">{m.author || 'Support'}</div>}
                <div className="selectable whitespace-pre-wrap break-words"><Linked text={m.body} /></div>
                {when(m.at) && <div className="mt-1 text-[11px] opacity-70">{when(m.at)}</div>}
              </div>
            </div>
          ))}
          <div ref={listEnd} />
        </div>
      </Card>
      <Card as="form" className="flex flex-col gap-4 p-6" onSubmit={submit} aria-labelledby="compose-title">
        <h2 id="compose-title" className="text-base font-semibold">Write to support</h2>
        <label className="flex flex-col gap-1.5 text-sm font-medium" htmlFor="chat-body">
          Your message
          <textarea id="chat-body" rows={6} value={body} onChange={(e) => setBody(e.target.value)}
            placeholder="What do you need help with?" className={cx(field, 'resize-y')} />
        </label>
        <div className="-mt-2 text-right text-xs text-muted tabular-nums dark:text-night-muted">{[...body.trim()].length} / 2000</div>
        <label className="flex flex-col gap-1.5 text-sm font-medium" htmlFor="chat-contact">
          How can we reach you? <span className="font-normal text-muted dark:text-night-muted">Optional: phone or e-mail</span>
          <input id="chat-contact" type="text" value={contact} onChange={(e) => setContact(e.target.value)} maxLength={200}
            className={field} autoComplete="off" />
        </label>
        {send.error && (
          <Notice id="chat-send-error">
            {isOffline ? offlineText(offline) : saysNotRegistered(send.error) ? REGISTERING_TEXT : send.error}
          </Notice>
        )}
        {unavailable && (
          <p className="-mb-1 text-sm text-muted dark:text-night-muted" id="chat-send-hint">
            {isOffline ? 'You can send your message once Kiv Connect is back online.'
              : 'You can send your message once Kiv Connect has registered.'}
          </p>
        )}
        <Button type="submit" disabled={send.busy || unavailable} id="chat-send">
          {send.busy ? <Spinner /> : <Send aria-hidden="true" className="size-4" />}Send message
        </Button>
      </Card>
    </div>
  );
}
