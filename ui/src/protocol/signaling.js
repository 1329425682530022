// Names that the UI and the native side agree on: signaling events, data-channel labels, call signals and the
// translation of browser key codes into Windows virtual-key codes for remote input.

export const SIGNALING_EVENTS = Object.freeze({
  DEVICE_AUTH: 'device:auth',
  DEVICE_HEARTBEAT: 'device:heartbeat',
  DEVICE_MONITORS_UPDATE: 'device:monitors_update',
  CONSENT_RESPONSE: 'session:consent_response',
  AGENT_AUTH: 'agent:auth',
  SESSION_JOIN: 'session:join',
  WEBRTC_OFFER: 'webrtc:offer',
  WEBRTC_ANSWER: 'webrtc:answer',
  WEBRTC_ICE_CANDIDATE: 'webrtc:ice_candidate',
  SESSION_TERMINATE: 'session:terminate',
  CONNECTION_REQUEST: 'session:connection_request',
  SESSION_APPROVED: 'session:approved',
  SESSION_DENIED: 'session:denied',
  SESSION_TERMINATED: 'session:terminated',
  SESSION_EXPIRED: 'session:expired',
  DEVICE_STATUS_CHANGED: 'device:status_changed',
  PEER_DISCONNECTED: 'session:peer_disconnected',
  ERROR: 'signaling:error',
});

export const DATA_CHANNELS = Object.freeze({
  INPUT: 'kiv-input',
  CONTROL: 'kiv-control',
  CLIPBOARD: 'kiv-clipboard',
  FILE_TRANSFER: 'kiv-file',
});

/** Call signals are the control messages whose type begins "call_"; the two UIs relay them to each other. */
export function isCallSignal(message) {
  return message != null && typeof message === 'object' && typeof message.type === 'string' &&
    message.type.startsWith('call_');
}

// KeyboardEvent.code -> [Windows virtual-key code, extended key]. Left and right modifiers keep their
// side-specific codes.
const KEYS = new Map([
  ['Backspace', [8]], ['Tab', [9]], ['Enter', [13]], ['NumpadEnter', [13, true]],
  ['ShiftLeft', [160]], ['ShiftRight', [161]], ['ControlLeft', [162]], ['ControlRight', [163, true]],
  ['AltLeft', [164]], ['AltRight', [165, true]], ['Pause', [19]], ['CapsLock', [20]], ['Escape', [27]],
  ['Space', [32]], ['PageUp', [33, true]], ['PageDown', [34, true]], ['End', [35, true]], ['Home', [36, true]],
  ['ArrowLeft', [37, true]], ['ArrowUp', [38, true]], ['ArrowRight', [39, true]], ['ArrowDown', [40, true]],
  ['PrintScreen', [44, true]], ['Insert', [45, true]], ['Delete', [46, true]], ['MetaLeft', [91, true]],
  ['MetaRight', [92, true]], ['ContextMenu', [93, true]],
  ...Array.from({ length: 10 }, (_, i) => [`Digit${i}`, [48 + i]]),
  ...Array.from({ length: 26 }, (_, i) => [`Key${String.fromCharCode(65 + i)}`, [65 + i]]),
  ...Array.from({ length: 10 }, (_, i) => [`Numpad${i}`, [96 + i]]),
  ['NumpadMultiply', [106]], ['NumpadAdd', [107]], ['NumpadSubtract', [109]], ['NumpadDecimal', [110]],
  ['NumpadDivide', [111, true]], ['NumLock', [144, true]], ['ScrollLock', [145]],
  ...Array.from({ length: 24 }, (_, i) => [`F${i + 1}`, [112 + i]]),
  ['Semicolon', [186]], ['Equal', [187]], ['Comma', [188]], ['Minus', [189]], ['Period', [190]], ['Slash', [191]],
  ['Backquote', [192]], ['BracketLeft', [219]], ['Backslash', [220]], ['BracketRight', [221]], ['Quote', [222]],
  ['IntlBackslash', [226]],
]);

/** The virtual-key code and extended flag of a KeyboardEvent.code, or null for a code without a row. */
export function mapBrowserCodeToWindowsVk(code) {
  const row = typeof code === 'string' ? KEYS.get(code) : undefined;
  return row ? { vk: row[0], extended: row[1] === true } : null;
}

/** A virtual-key code from a KeyboardEvent.key, for keys without a usable code; no extended flag here. */
export function mapBrowserKeyToWindowsVk(key) {
  if (typeof key !== 'string') return null;
  if (key.length === 1) {
    const unit = key.toUpperCase().charCodeAt(0);
    if ((unit >= 48 && unit <= 57) || (unit >= 65 && unit <= 90)) return unit;
  }
  const row = KEYS.get(key);
  return row ? row[0] : null;
}

