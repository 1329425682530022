// What the customer's side shows for one agent status.

/**
 * The screen for a status: "starting" before the first answer, "connecting", "offline", "online",
 * "session-starting" (approved, the screen sharing not yet running) and "session". The consent prompt is shown
 * on top of any of them while a request waits (see consentRequest).
 */
export function screenFor(status) {
  if (!status) return 'starting';
  if (status.activeSession) return 'session';
  switch (status.connectionState) {
    case 'in_session':
      return 'session-starting';
    case 'offline':
      return 'offline';
    case 'connecting':
      return 'connecting';
    default:
      return 'online';
  }
}

/** The request the user must answer, or null. */
export function consentRequest(status) {
  return (status && status.pendingRequest) || null;
}

/** Offered files that wait for the user's answer. */
export function filesAwaitingAnswer(status) {
  return ((status && status.pendingFiles) || []).filter((f) => f.status === 'pending_approval');
}

export function formatBytes(n) {
  const v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let x = v / 1024;
  let i = 0;
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024;
    i++;
  }
  return `${x >= 100 ? x.toFixed(0) : x.toFixed(1)} ${units[i]}`;
}

export function formatBitrate(kbps) {
  const v = Number(kbps) || 0;
  return v >= 1000 ? `${(v / 1000).toFixed(1)} Mbit/s` : `${v} kbit/s`;
}

/** The fraction of a file received so far, 0..1. */
export function fileProgress(file) {
  if (file.status === 'completed') return 1;
  const size = Number(file.fileSizeBytes) || 0;
  if (size <= 0) return 0;
  return Math.min(1, Math.max(0, (Number(file.receivedBytes) || 0) / size));
}

/** The time left until an expiry instant, as "m:ss" within the last hour, or null (no valid time, or later). */
export function timeLeft(expiresAt, now = Date.now()) {
  const t = Date.parse(expiresAt);
  if (Number.isNaN(t)) return null;
  const s = Math.max(0, Math.round((t - now) / 1000));
  if (s >= 3600) return null;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const REASON_LIMIT = 500;

/**
 * A technician's reason as the prompt shows it: a reason longer than `limit` characters is cut there and marked as
 * cut, so that a huge one stays readable rather than overwhelming the prompt.
 */
export function readableReason(reason, limit = REASON_LIMIT) {
  const text = typeof reason === 'string' ? reason : '';
  if (text.length <= limit) return { text, cut: false, length: text.length };
  // Cut on a code point, never inside a surrogate pair.
  let end = limit;
  const c = text.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end -= 1;
  let length = text.length;
  for (let i = 0; i < text.length; i++) {
    const u = text.charCodeAt(i);
    if (u >= 0xdc00 && u <= 0xdfff) length -= 1;
  }
  return { text: `${text.slice(0, end)}…`, cut: true, length };
}

/** The support chat's messages from whatever list form the backend answers with. */
export function normalizeSupportMessages(reply) {
  const list = Array.isArray(reply) ? reply
    : reply && Array.isArray(reply.messages) ? reply.messages
    : reply && Array.isArray(reply.items) ? reply.items : [];
  return list.map((m, i) => {
    const who = String(m.from ?? m.sender ?? m.author ?? m.role ?? m.direction ?? '').toLowerCase();
    const fromSupport = m.fromSupport === true || m.isStaff === true ||
      ['support', 'staff', 'agent', 'admin', 'technician', 'outbound', 'out'].includes(who);
    return {
      id: String(m.id ?? i),
      body: String(m.body ?? m.text ?? m.message ?? ''),
      fromSupport,
      author: typeof m.authorName === 'string' ? m.authorName : (typeof m.name === 'string' ? m.name : null),
      at: m.createdAt ?? m.created_at ?? m.timestamp ?? m.sentAt ?? null,
    };
  });
}
