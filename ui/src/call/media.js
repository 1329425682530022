// Local media of a call, in the forms the native call peer takes: the microphone as signed 16-bit
// little-endian mono samples at 48 kHz (an AudioWorklet in a 48 kHz context, which resamples the device), the
// camera as I420 frames of an even size no larger than 1920x1080. Remote audio is played the same way back.
export const CALL_SAMPLE_RATE = 48000;
export const MAX_VIDEO = Object.freeze({ width: 1920, height: 1080 });
// 20 ms of samples per push: one Opus frame, so nothing waits long in the native queue.
export const AUDIO_PUSH_SAMPLES = 960;

/** Float samples (-1..1) as s16le bytes. */
export function floatToS16le(samples) {
  const out = new Uint8Array(samples.length * 2);
  const dv = new DataView(out.buffer);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    dv.setInt16(i * 2, s < 0 ? Math.round(s * 0x8000) : Math.round(s * 0x7fff), true);
  }
  return out;
}

/** s16le bytes (an odd last byte dropped) as float samples. */
export function s16leToFloat(buffer) {
  const n = buffer.byteLength >> 1;
  const dv = new DataView(buffer, 0, n * 2);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = dv.getInt16(i * 2, true) / 0x8000;
  return out;
}

// The quietest sound the level shows, in dB below full scale.
const LEVEL_FLOOR_DB = 60;

/** The loudness of s16le samples as 0..1: their RMS level from -60 dBFS (0) to full scale (1). */
export function audioLevel(buffer) {
  const n = buffer.byteLength >> 1;
  if (!n) return 0;
  const dv = new DataView(buffer, 0, n * 2);
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const v = dv.getInt16(i * 2, true) / 0x8000;
    sum += v * v;
  }
  const rms = Math.sqrt(sum / n);
  if (rms <= 0) return 0;
  return Math.max(0, Math.min(1, 1 + (20 * Math.log10(rms)) / LEVEL_FLOOR_DB));
}

/** The size a camera picture of w x h is sent at: aspect kept, within 1920x1080, both sides even, at least 2. */
export function callVideoSize(w, h) {
  if (!(w > 0) || !(h > 0)) return null;
  const s = Math.min(1, MAX_VIDEO.width / w, MAX_VIDEO.height / h);
  const even = (v) => Math.max(2, Math.floor(v / 2) * 2);
  return { width: Math.min(even(w * s), MAX_VIDEO.width), height: Math.min(even(h * s), MAX_VIDEO.height) };
}

/** RGBA pixels of an even-sized w x h picture as one packed I420 image (BT.601 limited range). */
export function rgbaToI420(rgba, w, h) {
  const ySize = w * h;
  const cw = w >> 1;
  const out = new Uint8Array(ySize + 2 * cw * (h >> 1));
  let ui = ySize;
  let vi = ySize + cw * (h >> 1);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const p = (y * w + x) * 4;
      out[y * w + x] = ((66 * rgba[p] + 129 * rgba[p + 1] + 25 * rgba[p + 2] + 128) >> 8) + 16;
    }
  }
  for (let y = 0; y < h; y += 2) {
    for (let x = 0; x < w; x += 2) {
      let r = 0, g = 0, b = 0;
      for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) {
        const p = ((y + dy) * w + x + dx) * 4;
        r += rgba[p]; g += rgba[p + 1]; b += rgba[p + 2];
      }
      r >>= 2; g >>= 2; b >>= 2;
      out[ui++] = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
      out[vi++] = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
    }
  }
  return out;
}

// Hands the worklet's 128-sample blocks to the page, which gathers them into pushes.
const CAPTURE_WORKLET = `
class KivCapture extends AudioWorkletProcessor {
  process(inputs) {
    const ch = inputs[0] && inputs[0][0];
    if (ch) this.port.postMessage(ch.slice(0));
    return true;
  }
}
registerProcessor('kiv-capture', KivCapture);
`;

/** Captures the microphone: `onPcm(bytes)` with s16le pieces of 960 samples. Resolves { stop, setMuted }. */
export async function startMicrophone(stream, onPcm) {
  const ctx = new AudioContext({ sampleRate: CALL_SAMPLE_RATE });
  const url = URL.createObjectURL(new Blob([CAPTURE_WORKLET], { type: 'text/javascript' }));
  try {
    await ctx.audioWorklet.addModule(url);
  } finally {
    URL.revokeObjectURL(url);
  }
  const src = ctx.createMediaStreamSource(stream);
  const node = new AudioWorkletNode(ctx, 'kiv-capture', { numberOfInputs: 1, numberOfOutputs: 0, channelCount: 1, channelCountMode: 'explicit' });
  let muted = false;
  let pending = new Float32Array(0);
  node.port.onmessage = (e) => {
    const block = muted ? new Float32Array(e.data.length) : e.data;
    const all = new Float32Array(pending.length + block.length);
    all.set(pending);
    all.set(block, pending.length);
    let off = 0;
    while (all.length - off >= AUDIO_PUSH_SAMPLES) {
      onPcm(floatToS16le(all.subarray(off, off + AUDIO_PUSH_SAMPLES)));
      off += AUDIO_PUSH_SAMPLES;
    }
    pending = all.slice(off);
  };
  src.connect(node);
  if (ctx.state === 'suspended') ctx.resume().catch(() => {});
  return {
    // Muted, silence goes on being sent so the far end's playback keeps its pace.
    setMuted(v) { muted = !!v; },
    stop() {
      node.port.onmessage = null;
      src.disconnect();
      ctx.close().catch(() => {});
    },
  };
}

/**
 * Captures camera pictures about `fps` times a second: `onFrame(width, height, i420)`; one at a time.
 * `canvas` holds the last picture sent, for the self-view: the user sees exactly what goes to the far end, and
 * the page plays the camera in one media element only.
 */
export function startCamera(stream, onFrame, { fps = 15 } = {}) {
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.srcObject = stream;
  video.play().catch(() => {});
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  let off = false;
  let busy = false;
  const tick = async () => {
    if (off || busy || video.readyState < 2) return;
    const size = callVideoSize(video.videoWidth, video.videoHeight);
    if (!size) return;
    if (canvas.width !== size.width || canvas.height !== size.height) Object.assign(canvas, size);
    ctx.drawImage(video, 0, 0, size.width, size.height);
    const rgba = ctx.getImageData(0, 0, size.width, size.height).data;
    busy = true;
    try {
      await onFrame(size.width, size.height, rgbaToI420(rgba, size.width, size.height));
    } finally {
      busy = false;
    }
  };
  const timer = setInterval(tick, Math.round(1000 / fps));
  return {
    canvas,
    stop() {
      clearInterval(timer);
      video.srcObject = null;
    },
  };
}

/** Plays remote s16le pieces back to back in a 48 kHz context. */
export function startPlayback() {
  const ctx = new AudioContext({ sampleRate: CALL_SAMPLE_RATE });
  let at = 0;
  return {
    play(buffer) {
      const f = s16leToFloat(buffer);
      if (!f.length) return;
      const b = ctx.createBuffer(1, f.length, CALL_SAMPLE_RATE);
      b.copyToChannel(f, 0);
      const node = ctx.createBufferSource();
      node.buffer = b;
      node.connect(ctx.destination);
      // A small lead absorbs the pull loop's jitter; after a gap the lead starts again.
      if (at < ctx.currentTime + 0.02) at = ctx.currentTime + 0.06;
      node.start(at);
      at += b.duration;
    },
    stop() {
      ctx.close().catch(() => {});
    },
  };
}
