// The agent's status screen: polls get_agent_status and shows the device and its connection.
import { invoke } from './shell/index.js';
import { formatKivId } from './protocol.js';

const POLL_MS = 1000;

const STATE_TEXT = {
  connecting: 'Connecting…',
  online: 'Ready for support',
  offline: 'Offline',
  pending_consent: 'A technician asks to connect',
  in_session: 'Support session running',
};

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function row(label, value) {
  return [el('dt', {}, label), el('dd', {}, value)];
}

export function renderStatus(root, status, error) {
  const page = el('div', { class: 'status', 'data-state': status ? status.connectionState : 'unknown' });
  page.append(
    el('header', {}, el('div', { class: 'logo' }, 'K'),
      el('div', {}, el('h1', {}, 'Kiv Connect'), el('div', { class: 'sub' }, 'Remote support agent'))),
  );
  if (!status) {
    page.append(el('div', { class: 'card' }, el('div', { class: 'state' }, el('span', { class: 'dot' }), 'Starting…'),
      error ? el('div', { class: 'error' }, error) : ''));
    root.replaceChildren(page);
    return;
  }
  const state = status.connectionState;
  const stateCard = el('div', { class: 'card', id: 'connection' },
    el('div', { class: 'state' }, el('span', { class: 'dot ' + state }), STATE_TEXT[state] || state));
  if (status.lastError) stateCard.append(el('div', { class: 'error' }, status.lastError));
  page.append(stateCard);

  const idCard = el('div', { class: 'card' }, el('div', { class: 'sub' }, 'Your device ID'),
    el('div', { class: 'kivid', id: 'kiv-id' }, status.kivId ? formatKivId(status.kivId) : '— — —'));
  page.append(idCard);

  if (status.pendingRequest) {
    const r = status.pendingRequest;
    page.append(el('div', { class: 'card notice' },
      el('div', { class: 'state' }, `${r.agentName} (${r.organizationName}) asks to connect`),
      el('div', { class: 'sub' }, r.reason)));
  }
  if (status.activeSession) {
    const s = status.activeSession;
    page.append(el('div', { class: 'card notice' },
      el('div', { class: 'state' }, `Connected with ${s.agentName}`),
      el('div', { class: 'sub' }, `${s.organizationName} · ${s.fps} fps · ${s.bitrateKbps} kbit/s`)));
  }

  const monitors = status.monitors.map((m) => `${m.name} ${m.width}×${m.height}${m.isPrimary ? ' (primary)' : ''}`);
  const dl = el('dl', {});
  dl.append(...row('Computer', status.hostname), ...row('System', status.osVersion),
    ...row('Displays', monitors.join(', ')), ...row('Backend', status.backendUrl));
  page.append(el('div', { class: 'card' }, dl));
  root.replaceChildren(page);
}

export function startStatusScreen(root) {
  let stopped = false;
  async function poll() {
    if (stopped) return;
    try {
      renderStatus(root, await invoke('get_agent_status'));
    } catch (e) {
      renderStatus(root, null, String(e));
    }
    setTimeout(poll, POLL_MS);
  }
  renderStatus(root, null);
  poll();
  return () => {
    stopped = true;
  };
}
