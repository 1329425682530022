// Draws the product logo, a 512x512 8-bit RGB PNG: a white "K" of rounded strokes on the product's
// blue-to-green diagonal. Run with node; writes src/assets/kiv-icon.png.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const N = 512;
const SS = 4; // samples per axis and pixel
const strokes = [
  [[172, 132], [172, 380], 38],
  [[172, 306], [342, 140], 38],
  [[262, 238], [350, 376], 38],
];
const mix = (a, b, t) => a + (b - a) * t;
const A = [0x1d, 0x63, 0xff];
const B = [0x0f, 0x9d, 0x7a];

function distSeg(px, py, [ax, ay], [bx, by]) {
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}
function inK(x, y) {
  return strokes.some(([a, b, r]) => distSeg(x, y, a, b) <= r);
}

const rows = [];
for (let y = 0; y < N; y++) {
  const row = Buffer.alloc(1 + N * 3);
  for (let x = 0; x < N; x++) {
    const t = (x + y) / (2 * (N - 1));
    // A soft light from the top-left corner.
    const glow = Math.max(0, 1 - Math.hypot(x - 80, y - 60) / 520) * 0.18;
    const bg = A.map((c, i) => mix(c, B[i], t) + (255 - mix(c, B[i], t)) * glow);
    let cover = 0;
    for (let sy = 0; sy < SS; sy++)
      for (let sx = 0; sx < SS; sx++) if (inK(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS)) cover++;
    const k = cover / (SS * SS);
    for (let i = 0; i < 3; i++) row[1 + x * 3 + i] = Math.round(mix(bg[i], 255, k));
  }
  rows.push(row);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const c = Buffer.alloc(4);
  c.writeUInt32BE(crc(td));
  return Buffer.concat([len, td, c]);
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(N, 0);
ihdr.writeUInt32BE(N, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 2; // RGB
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../src/assets/kiv-icon.png', import.meta.url), png);
