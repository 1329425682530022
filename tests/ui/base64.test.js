// The UI's one Base64: the envelope, the file chunks, the native documents and the exports all go through it.
import { base64Decode, base64DecodeStrict, base64Encode } from '../../ui/src/common/base64.js';

test.each([
  ['', []],
  ['AA==', [0]],
  ['AAE=', [0, 1]],
  ['AAEC', [0, 1, 2]],
  ['+/+/', [251, 255, 191]],
])('base64 %j decodes and encodes back', (text, bytes) => {
  expect([...base64DecodeStrict(text)]).toEqual(bytes);
  expect(base64Encode(new Uint8Array(bytes))).toBe(text);
});

test.each(['AB==', 'AAF=', 'AA=', 'AA', 'A===', 'AA==AA==', 'AA =', 'AA-_', 'AA\n==', '=AAA', 'AA=A', 'AAé=', 'AA\u0100=', '===='])(
  'base64 %j is refused', (text) => {
    expect(base64DecodeStrict(text)).toBeNull();
    expect(() => base64Decode(text)).toThrow('the reply is not valid Base64');
  });

test('Base64 of texts and bytes', () => {
  expect(base64Encode('')).toBe('');
  expect(base64Encode('héllo')).toBe(Buffer.from('héllo').toString('base64'));
  expect(base64Encode(new Uint8Array([0, 255, 1]))).toBe('AP8B');
  expect(base64Encode(new Uint8Array([9, 0, 255, 1, 9]).subarray(1, 4))).toBe('AP8B');
  expect(base64Encode(new Uint8Array([0, 255, 1]).buffer)).toBe('AP8B');
  expect(base64DecodeStrict(null)).toBeNull();
});

test('large buffers of every length mod 3 go through both ways as Node reads them', () => {
  for (const n of [100_000, 100_001, 100_002]) {
    const big = new Uint8Array(n).map((_, i) => (i * 7919) & 0xff);
    const text = base64Encode(big);
    expect(Buffer.from(text, 'base64').equals(Buffer.from(big))).toBe(true);
    expect(text).toBe(Buffer.from(big).toString('base64'));
    expect(Buffer.from(base64Decode(text)).equals(Buffer.from(big))).toBe(true);
  }
});
