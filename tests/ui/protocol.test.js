// The shared protocol constants: event names, channel labels, call signals, both key maps and the device id.
import {
  DATA_CHANNELS, SIGNALING_EVENTS, isCallSignal, mapBrowserCodeToWindowsVk, mapBrowserKeyToWindowsVk,
} from '../../ui/src/protocol/signaling.js';
import { formatKivId, normalizeKivId } from '../../ui/src/protocol/kivId.js';

test('signaling events: 18 names in their order', () => {
  expect(Object.entries(SIGNALING_EVENTS)).toEqual([
    ['DEVICE_AUTH', 'device:auth'], ['DEVICE_HEARTBEAT', 'device:heartbeat'],
    ['DEVICE_MONITORS_UPDATE', 'device:monitors_update'], ['CONSENT_RESPONSE', 'session:consent_response'],
    ['AGENT_AUTH', 'agent:auth'], ['SESSION_JOIN', 'session:join'], ['WEBRTC_OFFER', 'webrtc:offer'],
    ['WEBRTC_ANSWER', 'webrtc:answer'], ['WEBRTC_ICE_CANDIDATE', 'webrtc:ice_candidate'],
    ['SESSION_TERMINATE', 'session:terminate'], ['CONNECTION_REQUEST', 'session:connection_request'],
    ['SESSION_APPROVED', 'session:approved'], ['SESSION_DENIED', 'session:denied'],
    ['SESSION_TERMINATED', 'session:terminated'], ['SESSION_EXPIRED', 'session:expired'],
    ['DEVICE_STATUS_CHANGED', 'device:status_changed'], ['PEER_DISCONNECTED', 'session:peer_disconnected'],
    ['ERROR', 'signaling:error'],
  ]);
  expect(Object.isFrozen(SIGNALING_EVENTS)).toBe(true);
});

test('data channel labels', () => {
  expect(DATA_CHANNELS).toEqual({ INPUT: 'kiv-input', CONTROL: 'kiv-control', CLIPBOARD: 'kiv-clipboard', FILE_TRANSFER: 'kiv-file' });
  expect(Object.isFrozen(DATA_CHANNELS)).toBe(true);
});

test.each([
  [{ type: 'call_' }, true],
  [{ type: 'call_offer', sdp: 'x' }, true],
  [{ type: 'call' }, false],
  [{ type: 'CALL_offer' }, false],
  [{ type: 'Call_offer' }, false],
  [{ type: 'ping' }, false],
  [{ type: 42 }, false],
  [{ type: null }, false],
  [{}, false],
  [null, false],
  ['call_offer', false],
])('isCallSignal(%j) is %s', (m, want) => {
  expect(isCallSignal(m)).toBe(want);
});

// The full key table: code -> [vk, extended].
const TABLE = {
  Backspace: [8], Tab: [9], Enter: [13], NumpadEnter: [13, true], ShiftLeft: [160], ShiftRight: [161],
  ControlLeft: [162], ControlRight: [163, true], AltLeft: [164], AltRight: [165, true], Pause: [19], CapsLock: [20],
  Escape: [27], Space: [32], PageUp: [33, true], PageDown: [34, true], End: [35, true], Home: [36, true],
  ArrowLeft: [37, true], ArrowUp: [38, true], ArrowRight: [39, true], ArrowDown: [40, true], PrintScreen: [44, true],
  Insert: [45, true], Delete: [46, true], MetaLeft: [91, true], MetaRight: [92, true], ContextMenu: [93, true],
  NumpadMultiply: [106], NumpadAdd: [107], NumpadSubtract: [109], NumpadDecimal: [110], NumpadDivide: [111, true],
  NumLock: [144, true], ScrollLock: [145], Semicolon: [186], Equal: [187], Comma: [188], Minus: [189], Period: [190],
  Slash: [191], Backquote: [192], BracketLeft: [219], Backslash: [220], BracketRight: [221], Quote: [222],
  IntlBackslash: [226],
};
for (let i = 0; i < 10; i++) TABLE[`Digit${i}`] = [48 + i];
for (let i = 0; i < 26; i++) TABLE[`Key${String.fromCharCode(65 + i)}`] = [65 + i];
for (let i = 0; i < 10; i++) TABLE[`Numpad${i}`] = [96 + i];
for (let i = 1; i <= 24; i++) TABLE[`F${i}`] = [111 + i];

test('key table: 117 rows, 19 extended, every row as listed', () => {
  expect(Object.keys(TABLE)).toHaveLength(117);
  expect(Object.values(TABLE).filter((r) => r[1]).length).toBe(19);
  for (const [code, [vk, ext]] of Object.entries(TABLE)) {
    expect(mapBrowserCodeToWindowsVk(code), code).toEqual({ vk, extended: ext === true });
  }
});

test.each([
  ['NumpadEnter', { vk: 13, extended: true }],
  ['Enter', { vk: 13, extended: false }],
  ['KeyA', { vk: 65, extended: false }],
  ['ShiftRight', { vk: 161, extended: false }],
  ['MetaLeft', { vk: 91, extended: true }],
  ['NumpadEqual', null],
  ['NumpadComma', null],
  ['IntlRo', null],
  ['AudioVolumeUp', null],
  ['keya', null],
  ['', null],
  [undefined, null],
])('mapBrowserCodeToWindowsVk(%j)', (code, want) => {
  expect(mapBrowserCodeToWindowsVk(code)).toEqual(want);
});

test.each([
  ['a', 65], ['A', 65], ['z', 90], ['7', 55], ['0', 48], ['Enter', 13], ['F1', 112], ['F24', 135], ['Escape', 27],
  ['ArrowLeft', 37], ['Backspace', 8], ['ß', 83], [' ', null], ['Shift', null], ['Control', null], ['Alt', null],
  ['Meta', null], [';', null], ['é', null], ['KeyA', 65], ['', null], [null, null],
])('mapBrowserKeyToWindowsVk(%j) is %j', (key, want) => {
  expect(mapBrowserKeyToWindowsVk(key)).toBe(want);
});

test.each([
  ['123456789', '123 456 789'],
  ['123-456-789', '123 456 789'],
  ['1234567890', '123 456 789'],
  [' 12 34 5 ', '123 45'],
  ['1234', '123 4'],
  ['12', '12'],
  ['123', '123'],
  ['abc', ''],
  ['', ''],
  [null, ''],
])('formatKivId(%j) is %j', (input, want) => {
  expect(formatKivId(input)).toBe(want);
});

test.each([
  [' 123 456 789 ', '123456789'],
  ['123-456-789-012', '123456789012'],
  ['id: 42', '42'],
  ['none', ''],
])('normalizeKivId(%j) is %j', (input, want) => {
  expect(normalizeKivId(input)).toBe(want);
});
