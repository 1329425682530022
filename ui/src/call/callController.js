// One side of an audio/video call between the two UIs: the native call peer, the call signals that carry its
// offer, answer and candidates to the other side, and the media loops. Either side may ring; the other gets an
// incoming call to accept or decline. One call at a time: a second offer while busy is declined.
import * as native from '../native/call.js';
import { Channel } from '../shell/index.js';
import { CALL_SIGNALS as S, readCallSignal } from '../protocol/callSignals.js';
import { parseFramePacket } from '../viewer/frames.js';
import { audioLevel, startCamera, startMicrophone, startPlayback } from './media.js';

// Candidates held for a call whose remote description is not set yet; more than a peer gathers, fewer than a flood.
const MAX_HELD = 64;
const MAX_EARLY_CALLS = 4;
// Audio pushes waiting while earlier ones are in flight; beyond this the oldest is dropped (it is late anyway).
const MAX_AUDIO_QUEUE = 25;
// The remote sound level falls to nothing this long after the last sound arrived, and decays by this factor per
// pulled piece, so the meter follows speech rather than flickering with each piece.
const LEVEL_HOLD_MS = 300;
const LEVEL_DECAY = 0.85;

// Before the call's media start and after they stop.
const NOTHING_SENT = Object.freeze({ mic: 'off', micProblem: null, camera: 'off', cameraProblem: null, muted: false, cameraOff: true });

function newId() {
  return (crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`).replace(/[^0-9a-zA-Z-]/g, '');
}

// One device at a time: the microphone when the call starts, the camera only when the user chooses it.
async function localMedia(kind) {
  const md = navigator.mediaDevices;
  if (!md || !md.getUserMedia) throw Object.assign(new Error('no media devices'), { name: 'NoMediaDevices' });
  return md.getUserMedia(kind === 'audio'
    ? { audio: { channelCount: 1, echoCancellation: true } }
    : { video: { width: { ideal: 640 }, height: { ideal: 480 } } });
}

/** Why a device gives nothing, in the user's words: `kind` 'audio' or 'video', `e` what getUserMedia threw. */
export function deviceProblem(kind, e) {
  const device = kind === 'audio' ? 'microphone' : 'camera';
  switch (e && e.name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return `access to the ${device} was refused`;
    case 'NotReadableError':
    case 'AbortError':
      return `the ${device} could not be started`;
    case 'NoMediaDevices':
      return 'this window has no access to devices';
    default:
      // NotFoundError, OverconstrainedError, or no stream at all.
      return `no ${device} found`;
  }
}

/**
 * `sendSignal(message)` delivers a call signal to the other side; `onChange(snapshot)` after every change.
 * Snapshot: { phase: idle|calling|incoming|connecting|active|ended, callId, offerer, connection, remoteKinds,
 * video (the caller asks for video), mic: off|starting|on|muted|unavailable, micProblem, camera:
 * off|starting|on|unavailable, cameraProblem, muted, cameraOff, error, ended (why the last call ended) }.
 * `mic` and `camera` say what is really sent: "on" only while the device's samples or pictures are pushed.
 */
export class CallController {
  constructor({ sendSignal, iceServers = [], onChange = () => {}, commands = native, getMedia = localMedia }) {
    Object.assign(this, { sendSignal, iceServers, onChange, cmd: commands, getMedia });
    this.videoSink = null;
    this.run = null;
    // Candidates of a call whose offer has not come yet (signals of the two paths may cross), by call id.
    this.early = new Map();
    this.state = { phase: 'idle', callId: null, offerer: false, connection: 'new', remoteKinds: [], ...NOTHING_SENT, video: false, error: null, ended: null };
  }

  #set(patch) {
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
  }

  /** Where remote pictures go: fn(frame) with a parsed frame packet. */
  setVideoSink(fn) {
    this.videoSink = fn;
  }

  get busy() {
    return this.run !== null;
  }

  /** How loud the far end's sound is now, 0 (nothing) to 1 (full scale), on a decibel scale. */
  remoteLevel() {
    const run = this.run;
    if (!run || performance.now() - run.heardAt > LEVEL_HOLD_MS) return 0;
    return run.level;
  }

  #begin(callId, offerer, video) {
    const run = { callId, offerer, video, iceServers: this.iceServers, level: 0, heardAt: 0, remoteSet: false, held: [], offer: null, channel: null, created: false, micStream: null, cameraStream: null, mic: null, camera: null, cameraWanted: false, audioQueue: [], audioBusy: false, lastFrame: 0, ended: false };
    this.run = run;
    this.#set({ phase: offerer ? 'calling' : 'incoming', callId, offerer, video, connection: 'new', remoteKinds: [], ...NOTHING_SENT, error: null, ended: null });
    return run;
  }

  /** The canvas holding the last picture of this side's camera that was sent (the self-view), else null. */
  localVideo() {
    return this.run && this.state.camera === 'on' && this.run.camera ? this.run.camera.canvas : null;
  }

  async #createPeer(run) {
    run.channel = new Channel((ev) => this.#onEvent(run, ev));
    await this.cmd.callCreate(run.callId, { iceServers: run.iceServers }, run.channel);
    run.created = true;
  }

  /** Rings the other side; with `video`, this side's camera starts too and the other side is asked for its own. */
  async start({ video = false } = {}) {
    if (this.run) return;
    const run = this.#begin(`call-${newId()}`, true, !!video);
    run.cameraWanted = !!video;
    try {
      await this.#createPeer(run);
      const offer = await this.cmd.callCreateOffer(run.callId);
      if (run.ended) return;
      // The callee may not know the session's ICE servers: it is told the ones this side uses.
      const servers = run.iceServers && run.iceServers.length ? { iceServers: run.iceServers } : {};
      await this.sendSignal({ type: S.OFFER, callId: run.callId, sdp: { type: 'offer', sdp: offer.sdp }, video: run.video, ...servers });
      await this.#startMedia(run);
    } catch (e) {
      await this.#finish(run, { error: String(e), signal: true });
    }
  }

  /** Accepts the incoming call; the camera starts only with `video`. */
  async accept({ video = false } = {}) {
    const run = this.run;
    if (!run || run.offerer || this.state.phase !== 'incoming') return;
    run.cameraWanted = !!video;
    this.#set({ phase: 'connecting' });
    try {
      await this.#createPeer(run);
      await this.cmd.callSetRemoteDescription(run.callId, run.offer);
      run.remoteSet = true;
      const answer = await this.cmd.callCreateAnswer(run.callId);
      if (run.ended) return;
      await this.sendSignal({ type: S.ANSWER, callId: run.callId, sdp: { type: 'answer', sdp: answer.sdp } });
      await this.#flushHeld(run);
      await this.#startMedia(run);
    } catch (e) {
      await this.#finish(run, { error: String(e), signal: true });
    }
  }

  /** Refuses the incoming call. */
  async decline() {
    const run = this.run;
    if (!run || run.offerer || this.state.phase !== 'incoming') return;
    await this.#finish(run, { reason: 'declined', send: S.DECLINE });
  }

  /** Ends the call (or withdraws the ringing). */
  async hangUp() {
    const run = this.run;
    if (!run) return;
    await this.#finish(run, { reason: 'hung-up', send: S.END });
  }

  setMuted(v) {
    const run = this.run;
    if (!run || !run.mic) return;
    run.mic.setMuted(v);
    this.#set({ muted: !!v, mic: v ? 'muted' : 'on' });
  }

  /** Starts or stops sending this side's camera (asked for the first time when it starts). */
  async setCameraOn(v) {
    const run = this.run;
    if (!run) return;
    run.cameraWanted = !!v;
    if (!v) {
      this.#stopCamera(run);
      this.#set({ camera: 'off', cameraOff: true, cameraProblem: null });
      return;
    }
    // Before the media start the camera waits for them; afterwards it starts now.
    if (run.mediaStarted) await this.#startCamera(run);
    else this.#set({ camera: 'starting', cameraProblem: null });
  }

  setCameraOff(v) {
    return this.setCameraOn(!v);
  }

  /** A call signal from the other side. */
  async onSignal(raw) {
    const m = readCallSignal(raw);
    if (!m) return;
    const run = this.run;
    if (m.type === S.OFFER) {
      if (run && run.callId === m.callId) return;
      if (run) {
        this.sendSignal({ type: S.DECLINE, callId: m.callId }).catch(() => {});
        return;
      }
      const next = this.#begin(m.callId, false, m.video);
      next.offer = m.sdp;
      next.iceServers = m.iceServers;
      next.held = (this.early.get(m.callId) || []).slice(0, MAX_HELD);
      this.early.clear();
      return;
    }
    if (!run && m.type === S.ICE) {
      if (!this.early.has(m.callId)) {
        if (this.early.size >= MAX_EARLY_CALLS) this.early.delete(this.early.keys().next().value);
        this.early.set(m.callId, []);
      }
      const list = this.early.get(m.callId);
      if (list.length < MAX_HELD) list.push(m.candidate);
      return;
    }
    if (!run || run.callId !== m.callId) return;
    switch (m.type) {
      case S.ANSWER:
        if (!run.offerer || run.remoteSet) return;
        try {
          await this.cmd.callSetRemoteDescription(run.callId, m.sdp);
          run.remoteSet = true;
          this.#set({ phase: 'connecting' });
          await this.#flushHeld(run);
        } catch (e) {
          await this.#finish(run, { error: String(e), send: S.END });
        }
        break;
      case S.ICE:
        if (run.remoteSet) this.cmd.callAddIceCandidate(run.callId, m.candidate).catch(() => {});
        else if (run.held.length < MAX_HELD) run.held.push(m.candidate);
        break;
      case S.DECLINE:
        await this.#finish(run, { reason: 'declined' });
        break;
      case S.END:
        await this.#finish(run, { reason: 'remote-ended' });
        break;
      default:
        break;
    }
  }

  async #flushHeld(run) {
    const held = run.held.splice(0);
    for (const c of held) await this.cmd.callAddIceCandidate(run.callId, c).catch(() => {});
  }

  #onEvent(run, ev) {
    if (run !== this.run || !ev || typeof ev !== 'object') return;
    switch (ev.type) {
      case 'iceCandidate':
        if (ev.candidate) this.sendSignal({ type: S.ICE, callId: run.callId, candidate: ev.candidate }).catch(() => {});
        break;
      case 'connectionState':
        if (typeof ev.state !== 'string') return;
        this.#set({ connection: ev.state, ...(ev.state === 'connected' ? { phase: 'active' } : {}) });
        // Nothing on the native side gives up on a failed peer: the call ends here.
        if (ev.state === 'failed' || ev.state === 'closed') this.#finish(run, { reason: 'failed', send: S.END });
        break;
      case 'track':
        if (ev.kind === 'audio' || ev.kind === 'video') {
          if (!this.state.remoteKinds.includes(ev.kind)) this.#set({ remoteKinds: [...this.state.remoteKinds, ev.kind] });
        }
        break;
      default:
        break;
    }
  }

  async #startMedia(run) {
    if (run.ended) return;
    run.mediaStarted = true;
    this.#set({ mic: 'starting' });
    let stream = null;
    let problem = null;
    try {
      stream = await this.getMedia('audio');
    } catch (e) {
      problem = deviceProblem('audio', e);
    }
    if (run.ended) {
      stream?.getTracks().forEach((t) => t.stop());
      return;
    }
    const track = stream && stream.getAudioTracks()[0];
    if (track) {
      run.micStream = stream;
      try {
        run.mic = await startMicrophone(stream, (pcm) => this.#queueAudio(run, pcm));
        run.mic.setMuted(this.state.muted);
        this.#set({ mic: this.state.muted ? 'muted' : 'on', micProblem: null });
        track.addEventListener('ended', () => {
          if (run !== this.run || run.ended) return;
          run.mic?.stop();
          run.mic = null;
          this.#set({ mic: 'unavailable', micProblem: 'the microphone stopped' });
        });
      } catch (e) {
        stream.getTracks().forEach((t) => t.stop());
        run.micStream = null;
        this.#set({ mic: 'unavailable', micProblem: `the microphone could not be started: ${e}` });
      }
    } else {
      stream?.getTracks().forEach((t) => t.stop());
      this.#set({ mic: 'unavailable', micProblem: problem || deviceProblem('audio', null) });
    }
    if (run.ended) return this.#stopMedia(run);
    run.playback = startPlayback();
    this.#pullAudio(run);
    this.#pullVideo(run);
    if (run.cameraWanted) await this.#startCamera(run);
    return undefined;
  }

  async #startCamera(run) {
    if (run.ended || run.camera || run.cameraStarting) return;
    run.cameraStarting = true;
    this.#set({ camera: 'starting', cameraProblem: null });
    let stream = null;
    let problem = null;
    try {
      stream = await this.getMedia('video');
    } catch (e) {
      problem = deviceProblem('video', e);
    }
    run.cameraStarting = false;
    const track = stream && stream.getVideoTracks()[0];
    // Turned off (or the call ended) while the camera was being opened: it is closed again at once.
    if (run.ended || !run.cameraWanted || run !== this.run) {
      stream?.getTracks().forEach((t) => t.stop());
      return;
    }
    if (!track) {
      stream?.getTracks().forEach((t) => t.stop());
      this.#set({ camera: 'unavailable', cameraOff: true, cameraProblem: problem || deviceProblem('video', null) });
      return;
    }
    run.cameraStream = stream;
    run.camera = startCamera(stream, (w, h, i420) => {
      if (run.ended || this.state.camera !== 'on') return undefined;
      return this.cmd.callPushVideo(run.callId, w, h, i420).catch(() => {});
    });
    track.addEventListener('ended', () => {
      if (run !== this.run || run.ended || run.cameraStream !== stream) return;
      this.#stopCamera(run);
      this.#set({ camera: 'unavailable', cameraOff: true, cameraProblem: 'the camera stopped' });
    });
    this.#set({ camera: 'on', cameraOff: false, cameraProblem: null });
  }

  #stopCamera(run) {
    run.camera?.stop();
    run.cameraStream?.getTracks().forEach((t) => t.stop());
    run.camera = null;
    run.cameraStream = null;
  }

  // Audio pieces go one after the other so the far end hears them in order.
  #queueAudio(run, pcm) {
    if (run.ended) return;
    run.audioQueue.push(pcm);
    if (run.audioQueue.length > MAX_AUDIO_QUEUE) run.audioQueue.shift();
    if (run.audioBusy) return;
    run.audioBusy = true;
    (async () => {
      while (!run.ended && run.audioQueue.length) {
        await this.cmd.callPushAudio(run.callId, run.audioQueue.shift()).catch(() => {});
      }
      run.audioBusy = false;
    })();
  }

  async #pullAudio(run) {
    while (!run.ended) {
      let buf;
      try {
        buf = await this.cmd.callPullAudio(run.callId);
      } catch {
        return;
      }
      if (run.ended) return;
      if (buf instanceof ArrayBuffer && buf.byteLength >= 2) {
        run.playback.play(buf);
        run.level = Math.max(audioLevel(buf), run.level * LEVEL_DECAY);
        run.heardAt = performance.now();
      }
      else if (!(buf instanceof ArrayBuffer)) await new Promise((r) => setTimeout(r, 60));
    }
  }

  async #pullVideo(run) {
    while (!run.ended) {
      let buf;
      try {
        buf = await this.cmd.callNextVideoFrame(run.callId, run.lastFrame);
      } catch {
        return;
      }
      if (run.ended) return;
      if (!(buf instanceof ArrayBuffer)) {
        await new Promise((r) => setTimeout(r, 100));
        continue;
      }
      if (buf.byteLength === 0) continue;
      const f = parseFramePacket(buf);
      if (!f) continue;
      run.lastFrame = f.number;
      if (this.videoSink) this.videoSink(f);
    }
  }

  #stopMedia(run) {
    run.mic?.stop();
    run.playback?.stop();
    run.micStream?.getTracks().forEach((t) => t.stop());
    run.mic = run.playback = null;
    run.micStream = null;
    this.#stopCamera(run);
  }

  async #finish(run, { reason = 'ended', error = null, send = null, signal = false }) {
    if (run.ended) return;
    run.ended = true;
    if (this.run === run) this.run = null;
    this.#stopMedia(run);
    const kind = send || (signal ? S.END : null);
    if (kind) this.sendSignal({ type: kind, callId: run.callId }).catch(() => {});
    if (run.created) await this.cmd.callClose(run.callId).catch(() => {});
    run.channel?.close();
    this.#set({ phase: 'ended', connection: 'closed', ended: reason, error: error ?? this.state.error, remoteKinds: [], ...NOTHING_SENT });
  }

  /** Ends any call when the session goes away. */
  async close() {
    if (this.run) await this.hangUp();
  }
}
