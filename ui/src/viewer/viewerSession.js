// One viewer session of the technician: the native receiving peer, the relay of the host's offer and
// candidates, the envelope of its four channels, the host's messages and the frame loop. It owns the
// session's keys and counters for as long as it lives; nothing of them is stored, so no other page can go on
// with them (a reload starts a new support session instead).
import { DATA_CHANNELS as L, isCallSignal } from '../protocol/signaling.js';
import { base64Encode } from '../common/base64.js';
import { ENVELOPE_MIN_BYTES, ENVELOPE_PREFIX, ViewerEnvelope } from '../protocol/envelope.js';
import { CLIPBOARD_TEXT_MAX_BYTES, writeClipboardText } from '../native/clipboard.js';
import { parseFramePacket } from './frames.js';
import * as native from '../native/viewer.js';
import { Channel } from '../shell/index.js';

// A sealed chunk (Base64 inside JSON inside the Base64 of the envelope) stays under the channels' 65536-byte
// message limit: 32 KiB of file become about 58 KB on the wire.
export const FILE_CHUNK_BYTES = 32 * 1024;
// Chunks sealed and handed over per viewer_send_many call.
const CHUNKS_PER_BATCH = 8;
// The largest message of a data channel; a clipboard text whose envelope would be longer is not sent.
const MAX_MESSAGE_BYTES = 65536;
const sealedLength = (n) => ENVELOPE_PREFIX.length + 4 * Math.ceil((ENVELOPE_MIN_BYTES + n) / 3);
const utf8Length = (text) => new TextEncoder().encode(text).length;

function safeParse(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) && typeof v.type === 'string' ? v : null;
  } catch {
    return null;
  }
}

async function sha256Hex(bytes) {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
}

function newId() {
  return globalThis.crypto && crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

/**
 * `signaling`: { sendAnswer(sdp), sendCandidate(c) }; `onChange(snapshot)` is called after every change;
 * `onFrame(frame)` with each parsed frame packet, whose planes are only valid during the call; `onCallSignal(message)` with opened call signals.
 */
export class ViewerSession {
  constructor({ sessionId, token, iceServers = [], forceRelay = false, viewerId = `viewer-${newId()}`, signaling, onChange = () => {}, onFrame = () => {}, onCallSignal = () => {}, commands = native }) {
    Object.assign(this, { sessionId, token, iceServers, forceRelay, viewerId, signaling, onChange, onFrame, onCallSignal, cmd: commands });
    this.envelope = null;
    this.remoteSet = false;
    this.heldCandidates = [];
    this.lastFrame = 0;
    this.closed = false;
    this.seq = 0;
    this.drops = 0;
    this.transfers = new Map();
    this.state = {
      connection: 'new', open: [], monitors: [], activeMonitor: 0, isElevated: false, frameSize: null,
      framesShown: 0, latencyMs: null, agentStats: null, stats: null, clipboardSync: true, remoteClipboard: null,
      clipboardTooLarge: null, transfers: [], error: null, track: false,
    };
  }

  #set(change) {
    this.state = { ...this.state, ...change };
    this.onChange(this.state);
  }

  async start() {
    this.envelope = await ViewerEnvelope.create(this.sessionId, this.token);
    this.channel = new Channel((event) => this.#onEvent(event));
    await this.cmd.viewerCreate(this.viewerId, { iceServers: this.iceServers, forceRelay: this.forceRelay }, this.channel);
  }

  // ---- signaling relay ----
  async onOffer(sdp) {
    try {
      await this.cmd.viewerSetRemoteDescription(this.viewerId, sdp);
      this.remoteSet = true;
      for (const c of this.heldCandidates.splice(0)) await this.#addCandidate(c);
      const answer = await this.cmd.viewerCreateAnswer(this.viewerId);
      this.signaling.sendAnswer(answer);
    } catch (e) {
      this.#set({ error: `The host's offer was refused: ${e}` });
    }
  }

  async onHostCandidate(candidate) {
    if (!this.remoteSet) return void this.heldCandidates.push(candidate);
    await this.#addCandidate(candidate);
  }

  async #addCandidate(c) {
    try {
      await this.cmd.viewerAddIceCandidate(this.viewerId, c);
    } catch (e) {
      console.warn('a host candidate was refused:', e);
    }
  }

  // ---- native events ----
  #onEvent(ev) {
    if (this.closed || !ev || typeof ev.type !== 'string') return;
    switch (ev.type) {
      case 'iceCandidate':
        if (ev.candidate) this.signaling.sendCandidate(ev.candidate);
        break;
      case 'connectionState':
        this.#set({ connection: String(ev.state) });
        // The native side leaves a failed peer as it is: this side gives up on it.
        if (ev.state === 'failed') {
          this.#set({ error: 'The connection to the customer failed' });
          this.close();
        }
        break;
      case 'dataChannelOpen':
        if (!this.state.open.includes(ev.label)) this.#set({ open: [...this.state.open, ev.label] });
        break;
      case 'dataChannelClose':
        this.#set({ open: this.state.open.filter((l) => l !== ev.label) });
        break;
      case 'dataChannelMessage':
        this.#onMessage(String(ev.label), ev.data);
        break;
      case 'track':
        if (!this.state.track) {
          this.#set({ track: true });
          this.#frameLoop();
        }
        break;
      default:
        break;
    }
  }

  async #onMessage(label, data) {
    const text = await this.envelope.open(label, data, () => { this.drops++; });
    if (text === null || this.closed) return;
    const m = safeParse(text);
    if (!m) return;
    if (label === L.CONTROL) this.#onControl(m);
    else if (label === L.CLIPBOARD) this.#onClipboard(m);
    else if (label === L.FILE_TRANSFER) this.#onFile(m);
  }

  #onControl(m) {
    if (isCallSignal(m)) return this.onCallSignal(m);
    if (m.type === 'monitors_list' && Array.isArray(m.monitors)) {
      const monitors = m.monitors.filter((x) => x && typeof x === 'object').map((x, i) => ({
        index: Number.isInteger(x.index) ? x.index : i, name: String(x.name ?? ''), width: Number(x.width) || 0,
        height: Number(x.height) || 0, isPrimary: x.isPrimary === true,
      }));
      const active = Number.isInteger(m.activeMonitorIndex) ? m.activeMonitorIndex : 0;
      this.#set({ monitors, activeMonitor: active, isElevated: m.isElevated === true });
    } else if (m.type === 'pong' && typeof m.timestamp === 'number') {
      this.#set({ latencyMs: Math.max(0, Date.now() - m.timestamp), agentStats: m.agentStats && typeof m.agentStats === 'object' ? m.agentStats : null });
    }
  }

  #onClipboard(m) {
    if (m.type === 'clipboard_toggle' && typeof m.enabled === 'boolean') this.#set({ clipboardSync: m.enabled });
    else if (m.type === 'clipboard_text' && typeof m.text === 'string' && this.state.clipboardSync) {
      this.lastClipboard = m.text;
      this.#set({ remoteClipboard: m.text });
      this.#writeLocalClipboard(m.text);
    }
  }

  // The shell writes the technician's clipboard at once. Where it cannot, the page writes it itself, which
  // WebKit allows only close to a user's action: a text that could not be written waits for the next click or
  // key in the view (flushClipboard).
  #writeLocalClipboard(text) {
    this.pendingClipboard = text;
    const written = () => {
      if (this.pendingClipboard === text) this.pendingClipboard = null;
    };
    writeClipboardText(text).then(written, () => {
      if (!navigator.clipboard || !navigator.clipboard.writeText) return;
      navigator.clipboard.writeText(text).then(written, () => {});
    });
  }

  flushClipboard() {
    if (this.pendingClipboard != null) this.#writeLocalClipboard(this.pendingClipboard);
  }

  #onFile(m) {
    const t = typeof m.transferId === 'string' ? this.transfers.get(m.transferId) : null;
    if (!t) return;
    if (m.type === 'file_accept' && t.status === 'offered') this.#sendChunks(t);
    else if (m.type === 'file_reject') this.#updateTransfer(t, { status: 'rejected', note: String(m.reason ?? '') });
    else if (m.type === 'file_error') this.#updateTransfer(t, { status: 'error', note: String(m.error ?? '') });
  }

  // ---- sending ----
  /** Seals and sends one message on its label; resolves false when the channel is not there or not open. */
  send(label, message) {
    if (this.closed || !this.envelope) return Promise.resolve(false);
    return this.envelope.sealAndSend(label, JSON.stringify(message), (e) => this.cmd.viewerSend(this.viewerId, label, e))
      .catch((e) => {
        console.warn(`sending on ${label} failed:`, e);
        return false;
      });
  }

  nextSeq() {
    this.seq += 1;
    return this.seq;
  }

  selectMonitor(index) {
    this.#set({ activeMonitor: index });
    return this.send(L.CONTROL, { type: 'select_monitor', monitorIndex: index });
  }

  requestKeyframe({ viaControl = false } = {}) {
    if (viaControl) return this.send(L.CONTROL, { type: 'request_keyframe' });
    return this.cmd.viewerRequestKeyframe(this.viewerId).catch(() => this.send(L.CONTROL, { type: 'request_keyframe' }));
  }

  qualityHint(maxBitrateKbps, targetFps) {
    return this.send(L.CONTROL, { type: 'quality_hint', maxBitrateKbps, targetFps });
  }

  ping() {
    return this.send(L.CONTROL, { type: 'ping', timestamp: Date.now() });
  }

  async refreshStats() {
    try {
      this.#set({ stats: await this.cmd.viewerStats(this.viewerId) });
    } catch {
      // A closed viewer has no statistics; the panel keeps the last ones.
    }
  }

  setClipboardSync(enabled) {
    this.#set({ clipboardSync: enabled });
    return this.send(L.CLIPBOARD, { type: 'clipboard_toggle', enabled });
  }

  /**
   * Sends the local clipboard text when sync is on and it changed since it was last sent or received: 1 to
   * 65,536 bytes of UTF-8 whose envelope fits in one message. A longer text is not sent and is noted in
   * `clipboardTooLarge` (its size in bytes).
   */
  sendClipboardText(text) {
    if (!this.state.clipboardSync || typeof text !== 'string' || text === '' || text === this.lastClipboard) return Promise.resolve(false);
    const message = { type: 'clipboard_text', text, timestamp: Date.now() };
    const bytes = utf8Length(text);
    if (bytes > CLIPBOARD_TEXT_MAX_BYTES || sealedLength(utf8Length(JSON.stringify(message))) > MAX_MESSAGE_BYTES) {
      this.#set({ clipboardTooLarge: bytes });
      return Promise.resolve(false);
    }
    this.lastClipboard = text;
    if (this.state.clipboardTooLarge != null) this.#set({ clipboardTooLarge: null });
    return this.send(L.CLIPBOARD, message);
  }

  /**
   * A read of the technician's clipboard ({ text, bytes } from the shell). The first read after sync went on
   * is only the starting point, as on the host: what was copied before is not sent. A later read that differs
   * is a copy by the technician: it goes to the host, unless it is the host's own text coming back.
   */
  localClipboard(read) {
    if (!this.state.clipboardSync || !read || typeof read !== 'object') return Promise.resolve(false);
    const text = typeof read.text === 'string' ? read.text : null;
    const bytes = Number(read.bytes) || 0;
    const key = text ?? `#${bytes}`;
    if (!this.localPrimed) {
      this.localPrimed = true;
      this.lastLocal = key;
      return Promise.resolve(false);
    }
    if (key === this.lastLocal) return Promise.resolve(false);
    this.lastLocal = key;
    // A newer copy of the technician's wins over a host text that still waits to be written here.
    this.pendingClipboard = null;
    if (text === null) {
      if (bytes > CLIPBOARD_TEXT_MAX_BYTES) this.#set({ clipboardTooLarge: bytes });
      return Promise.resolve(false);
    }
    return this.sendClipboardText(text);
  }

  /** Sync went off (or the watch stopped): the next read is a new starting point. */
  resetLocalClipboard() {
    this.localPrimed = false;
    this.lastLocal = undefined;
  }

  // ---- files ----
  #updateTransfer(t, change) {
    Object.assign(t, change);
    this.#set({ transfers: [...this.transfers.values()].map((x) => ({ transferId: x.transferId, fileName: x.fileName, size: x.size, sent: x.sent, status: x.status, note: x.note })) });
  }

  /** Offers a file (name, type and bytes); the chunks follow only after the host's file_accept. */
  async offerFile(name, mimeType, bytes) {
    const transferId = newId();
    const totalChunks = Math.ceil(bytes.length / FILE_CHUNK_BYTES);
    const t = { transferId, fileName: name, size: bytes.length, sent: 0, status: 'offered', note: '', bytes, totalChunks };
    this.transfers.set(transferId, t);
    this.#updateTransfer(t, {});
    const sha256 = await sha256Hex(bytes);
    t.sha256 = sha256;
    const ok = await this.send(L.FILE_TRANSFER, {
      type: 'file_offer', transferId, direction: 'viewer_to_host', fileName: name, fileSizeBytes: bytes.length,
      mimeType: mimeType || 'application/octet-stream', sha256, chunkSize: FILE_CHUNK_BYTES, totalChunks,
    });
    if (!ok) this.#updateTransfer(t, { status: 'error', note: 'The file channel is not open' });
    return transferId;
  }

  cancelFile(transferId) {
    const t = this.transfers.get(transferId);
    if (!t || !['offered', 'sending'].includes(t.status)) return Promise.resolve(false);
    this.#updateTransfer(t, { status: 'cancelled' });
    return this.send(L.FILE_TRANSFER, { type: 'file_cancel', transferId, reason: 'Technician cancelled' });
  }

  async #sendChunks(t) {
    this.#updateTransfer(t, { status: 'sending' });
    for (let i = 0; i < t.totalChunks; i += CHUNKS_PER_BATCH) {
      if (t.status !== 'sending' || this.closed) return;
      const texts = [];
      for (let k = i; k < Math.min(i + CHUNKS_PER_BATCH, t.totalChunks); k++) {
        const part = t.bytes.subarray(k * FILE_CHUNK_BYTES, (k + 1) * FILE_CHUNK_BYTES);
        texts.push(JSON.stringify({ type: 'file_chunk', transferId: t.transferId, chunkIndex: k, dataBase64: base64Encode(part) }));
      }
      let ok = false;
      try {
        ok = await this.envelope.sealAndSendMany(L.FILE_TRANSFER, texts, (list) => this.cmd.viewerSendMany(this.viewerId, L.FILE_TRANSFER, list));
      } catch (e) {
        console.warn('file chunks were not sent:', e);
      }
      if (!ok) return this.#updateTransfer(t, { status: 'error', note: 'The file channel closed' });
      this.#updateTransfer(t, { sent: Math.min(t.size, (i + texts.length) * FILE_CHUNK_BYTES) });
    }
    if (t.status !== 'sending') return;
    await this.send(L.FILE_TRANSFER, { type: 'file_complete', transferId: t.transferId, sha256: t.sha256 });
    this.#updateTransfer(t, { status: 'sent', sent: t.size });
  }

  // ---- frames ----
  async #frameLoop() {
    while (!this.closed) {
      let buf;
      try {
        buf = await this.cmd.viewerNextFrame(this.viewerId, this.lastFrame);
      } catch (e) {
        if (!this.closed) this.#set({ error: `No more pictures: ${e}` });
        return;
      }
      if (this.closed) return;
      // An empty reply: no newer frame within the native side's wait; ask again at once.
      if (buf instanceof ArrayBuffer && buf.byteLength === 0) continue;
      if (!(buf instanceof ArrayBuffer)) {
        await new Promise((r) => setTimeout(r, 100));
        continue;
      }
      const f = parseFramePacket(buf);
      if (!f) continue;
      this.lastFrame = f.number;
      // The drawing copies the planes before it returns, so the buffer can go back for the next frame: a fresh
      // 3 MB buffer per 1080p frame costs the web process page faults and collections.
      this.onFrame(f);
      this.cmd.viewerRecycleFrame?.(buf);
      const size = this.state.frameSize;
      if (!size || size.width !== f.width || size.height !== f.height) this.#set({ frameSize: { width: f.width, height: f.height } });
      this.state.framesShown += 1;
    }
  }

  /** Releases held keys, closes the native viewer and stops every loop. */
  async close() {
    if (this.closed) return;
    await this.send(L.INPUT, { type: 'release_all_keys' });
    this.closed = true;
    try {
      await this.cmd.viewerClose(this.viewerId);
    } catch {
      // Already gone.
    }
    this.channel?.close();
  }
}
