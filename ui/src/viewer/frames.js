// Frame packets of viewer_next_frame (and of a call's remote video) and their drawing. In the program's own
// window a 2D canvas is fed RGBA at the shown size by the web process's native conversion (window.__KIV_RING__
// .toRgba): with no GPU, WebGL runs in a software rasteriser and its layer is composited and read back on every
// frame, several times the cost. Elsewhere WebGL with three single-channel textures and a BT.601 limited-range
// YUV->RGB shader, a 2D canvas converting in script only where WebGL is missing.
export const FRAME_HEADER_BYTES = 16;

/** { width, height, number, y, u, v } of a packet, or null when its length does not match its header. */
export function parseFramePacket(buffer) {
  if (!buffer || buffer.byteLength < FRAME_HEADER_BYTES) return null;
  const dv = new DataView(buffer, 0, FRAME_HEADER_BYTES);
  const width = dv.getUint32(0, true);
  const height = dv.getUint32(4, true);
  const number = dv.getUint32(8, true);
  if (!width || !height || width > 4096 || height > 4096) return null;
  const cw = Math.floor((width + 1) / 2);
  const ch = Math.floor((height + 1) / 2);
  const ySize = width * height;
  const cSize = cw * ch;
  if (buffer.byteLength !== FRAME_HEADER_BYTES + ySize + 2 * cSize) return null;
  return {
    width, height, number, cw, ch,
    y: new Uint8Array(buffer, FRAME_HEADER_BYTES, ySize),
    u: new Uint8Array(buffer, FRAME_HEADER_BYTES + ySize, cSize),
    v: new Uint8Array(buffer, FRAME_HEADER_BYTES + ySize + cSize, cSize),
  };
}

const VERTEX = `
attribute vec2 pos;
varying vec2 uv;
void main() {
  uv = vec2((pos.x + 1.0) * 0.5, (1.0 - pos.y) * 0.5);
  gl_Position = vec4(pos, 0.0, 1.0);
}`;

const FRAGMENT = `
precision mediump float;
varying vec2 uv;
uniform sampler2D ty;
uniform sampler2D tu;
uniform sampler2D tv;
void main() {
  float y = 1.164 * (texture2D(ty, uv).r * 255.0 - 16.0);
  float u = texture2D(tu, uv).r * 255.0 - 128.0;
  float v = texture2D(tv, uv).r * 255.0 - 128.0;
  vec3 rgb = vec3(y + 1.596 * v, y - 0.392 * u - 0.813 * v, y + 2.017 * u) / 255.0;
  gl_FragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}`;

function compile(gl, type, text) {
  const s = gl.createShader(type);
  gl.shaderSource(s, text);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) || 'shader');
  return s;
}

// The size a picture is drawn at: a picture larger than it is shown is drawn at the shown size, so that the
// page's compositor (in software where there is no GPU) copies fewer pixels and no longer scales them itself.
function drawnSize(canvas, f) {
  const dpr = window.devicePixelRatio || 1;
  const shownW = canvas.clientWidth * dpr, shownH = canvas.clientHeight * dpr;
  const scale = shownW > 0 && shownH > 0 ? Math.min(1, shownW / f.width, shownH / f.height) : 1;
  return { scale, w: Math.max(1, Math.round(f.width * scale)), h: Math.max(1, Math.round(f.height * scale)) };
}

function nativeDrawer(canvas, toRgba) {
  const ctx = canvas.getContext('2d', { alpha: false });
  if (!ctx) return null;
  let image = null;
  // The planes as last drawn, which the conversion compares each frame with: a shared screen mostly changes in
  // small places, and only those are converted and painted again.
  let previous = null;
  let whole = true;
  let source = '';
  const drawn = new Uint32Array(4);
  return {
    kind: 'native',
    draw(f) {
      const { w, h } = drawnSize(canvas, f);
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
        whole = true;
      }
      // One ImageData while the size stays: the conversion writes into it, putImageData copies it once.
      if (!image || image.width !== w || image.height !== h) {
        image = ctx.createImageData(w, h);
        whole = true;
      }
      const size = `${f.width}x${f.height}`;
      if (size !== source) {
        source = size;
        previous = new Uint8Array(f.y.length + f.u.length + f.v.length);
        whole = true;
      }
      if (!toRgba(f.y, f.u, f.v, f.width, f.height, image.data, w, h, previous, whole, drawn)) {
        whole = true;
        return;
      }
      whole = false;
      if (drawn[2] && drawn[3]) ctx.putImageData(image, 0, 0, drawn[0], drawn[1], drawn[2], drawn[3]);
    },
  };
}

function webglDrawer(canvas) {
  const gl = canvas.getContext('webgl', { preserveDrawingBuffer: true, antialias: false, alpha: false });
  if (!gl) return null;
  const prog = gl.createProgram();
  gl.attachShader(prog, compile(gl, gl.VERTEX_SHADER, VERTEX));
  gl.attachShader(prog, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT));
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) return null;
  gl.useProgram(prog);
  const buf = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buf);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const pos = gl.getAttribLocation(prog, 'pos');
  gl.enableVertexAttribArray(pos);
  gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  const textures = ['ty', 'tu', 'tv'].map((name, i) => {
    const t = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0 + i);
    gl.bindTexture(gl.TEXTURE_2D, t);
    // The canvas is as large as the frame, so luma is read one texel a pixel; chroma is repeated over its 2x2
    // pixels, as the 2D drawing does. Linear filtering would only cost the software rasteriser four reads a texel.
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.uniform1i(gl.getUniformLocation(prog, name), i);
    return t;
  });
  let allocated = null;  // "WxH" of the textures' storage
  let filter = gl.NEAREST;
  return {
    kind: 'webgl',
    draw(f) {
      // The shader scales a picture larger than it is shown.
      const { scale, w, h } = drawnSize(canvas, f);
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
      }
      const wanted = scale < 1 ? gl.LINEAR : gl.NEAREST;
      if (wanted !== filter) {
        filter = wanted;
        textures.forEach((t, i) => {
          gl.activeTexture(gl.TEXTURE0 + i);
          gl.bindTexture(gl.TEXTURE_2D, t);
          gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
          gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
        });
      }
      gl.viewport(0, 0, w, h);
      // The textures keep their storage while the size stays: each frame only replaces their texels.
      const size = `${f.width}x${f.height}`;
      const fresh = allocated !== size;
      allocated = size;
      const planes = [[f.y, f.width, f.height], [f.u, f.cw, f.ch], [f.v, f.cw, f.ch]];
      planes.forEach(([data, w, h], i) => {
        gl.activeTexture(gl.TEXTURE0 + i);
        gl.bindTexture(gl.TEXTURE_2D, textures[i]);
        if (fresh) gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, w, h, 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, data);
        else gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, gl.LUMINANCE, gl.UNSIGNED_BYTE, data);
      });
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    },
  };
}

const clampByte = (x) => (x < 0 ? 0 : x > 255 ? 255 : x);

function canvas2dDrawer(canvas) {
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  let image = null;
  return {
    kind: '2d',
    draw(f) {
      if (canvas.width !== f.width || canvas.height !== f.height || !image) {
        canvas.width = f.width;
        canvas.height = f.height;
        image = ctx.createImageData(f.width, f.height);
      }
      const out = image.data;
      for (let row = 0; row < f.height; row++) {
        const crow = (row >> 1) * f.cw;
        for (let col = 0; col < f.width; col++) {
          const y = 1.164 * (f.y[row * f.width + col] - 16);
          const u = f.u[crow + (col >> 1)] - 128;
          const v = f.v[crow + (col >> 1)] - 128;
          const o = (row * f.width + col) * 4;
          out[o] = clampByte(y + 1.596 * v);
          out[o + 1] = clampByte(y - 0.392 * u - 0.813 * v);
          out[o + 2] = clampByte(y + 2.017 * u);
          out[o + 3] = 255;
        }
      }
      ctx.putImageData(image, 0, 0);
    },
  };
}

/**
 * A drawer for the canvas: the native conversion into a 2D canvas in the program's window, else WebGL when the
 * page has it, else the 2D canvas converting in script; `prefer2d` asks for the last, `native: false` skips the
 * first.
 */
export function createFrameDrawer(canvas, { prefer2d = false, native = true } = {}) {
  const toRgba = typeof window !== 'undefined' ? window.__KIV_RING__?.toRgba : undefined;
  if (!prefer2d && native && typeof toRgba === 'function') {
    const d = nativeDrawer(canvas, toRgba);
    if (d) return d;
  }
  if (!prefer2d) {
    try {
      const d = webglDrawer(canvas);
      if (d) return d;
    } catch (e) {
      console.warn('WebGL drawing is not available:', e);
    }
  }
  return canvas2dDrawer(canvas);
}

/** The box in which a picture of w x h is shown inside `rect` with its aspect kept (centred). */
export function fittedBox(rect, w, h) {
  if (!w || !h || !rect.width || !rect.height) return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
  const s = Math.min(rect.width / w, rect.height / h);
  const width = w * s;
  const height = h * s;
  return { left: rect.left + (rect.width - width) / 2, top: rect.top + (rect.height - height) / 2, width, height };
}
