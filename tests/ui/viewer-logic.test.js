// The viewer's pure parts: frame packets, the aspect-kept picture box, pointer fractions and key messages.
import { fittedBox, parseFramePacket } from '../../ui/src/viewer/frames.js';
import { keyEventMessage, pointerFraction, wheelDeltas } from '../../ui/src/viewer/input.js';

function packet(w, h, n, extra = 0) {
  const cw = Math.floor((w + 1) / 2);
  const ch = Math.floor((h + 1) / 2);
  const b = new ArrayBuffer(16 + w * h + 2 * cw * ch + extra);
  const dv = new DataView(b);
  dv.setUint32(0, w, true);
  dv.setUint32(4, h, true);
  dv.setUint32(8, n, true);
  return b;
}

test('frame packets: odd sizes take the larger chroma half; a length that does not match is refused', () => {
  const f = parseFramePacket(packet(1281, 3, 7));
  expect([f.width, f.height, f.number, f.cw, f.ch]).toEqual([1281, 3, 7, 641, 2]);
  expect(f.u.length).toBe(641 * 2);
  expect(parseFramePacket(packet(4, 4, 1, 1))).toBeNull();
  expect(parseFramePacket(packet(4, 4, 1).slice(0, 30))).toBeNull();
  expect(parseFramePacket(new ArrayBuffer(8))).toBeNull();
  expect(parseFramePacket(packet(0, 4, 1))).toBeNull();
  expect(parseFramePacket(new ArrayBuffer(0))).toBeNull();
});

test.each([
  [{ left: 0, top: 0, width: 800, height: 600 }, 1920, 1080, { left: 0, top: 75, width: 800, height: 450 }],
  [{ left: 10, top: 20, width: 800, height: 600 }, 600, 800, { left: 185, top: 20, width: 450, height: 600 }],
  [{ left: 0, top: 0, width: 640, height: 480 }, 640, 480, { left: 0, top: 0, width: 640, height: 480 }],
])('the picture box in %j for %ix%i', (rect, w, h, want) => {
  expect(fittedBox(rect, w, h)).toEqual(want);
});

test.each([
  [0, 75, { x: 0, y: 0 }],
  [800, 525, { x: 1, y: 1 }],
  [400, 300, { x: 0.5, y: 0.5 }],
  [-20, 10, { x: 0, y: 0 }],
  [900, 590, { x: 1, y: 1 }],
])('pointer (%i, %i) on a 800x450 picture at y 75', (x, y, want) => {
  expect(pointerFraction(x, y, { left: 0, top: 75, width: 800, height: 450 })).toEqual(want);
});

test.each([
  [{ code: 'NumpadEnter', key: 'Enter' }, 13, true],
  [{ code: 'Enter', key: 'Enter' }, 13, false],
  [{ code: 'ArrowLeft', key: 'ArrowLeft' }, 37, true],
  // No row for the code: the key value gives the virtual key, or 0.
  [{ code: 'IntlRo', key: 'a' }, 65, false],
  [{ code: '', key: 'Dead' }, 0, false],
])('key_event for %j', (e, vk, extended) => {
  const m = keyEventMessage({ ...e, shiftKey: true, ctrlKey: false, altKey: false, metaKey: true }, 'down', 9);
  expect(m).toEqual({ type: 'key_event', action: 'down', code: e.code, vkCode: vk, extended, shift: true, ctrl: false, alt: false, meta: true, seq: 9 });
});

test('wheel deltas are pixels whatever the unit', () => {
  expect(wheelDeltas({ deltaMode: 0, deltaX: 0, deltaY: 120 })).toEqual({ deltaX: 0, deltaY: 120 });
  expect(wheelDeltas({ deltaMode: 1, deltaX: 1, deltaY: -3 })).toEqual({ deltaX: 16, deltaY: -48 });
});
