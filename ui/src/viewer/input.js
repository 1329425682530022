// Remote control messages of "kiv-input": pointer positions as fractions of the shown monitor's picture and
// keys with their Windows virtual-key codes.
import { mapBrowserCodeToWindowsVk, mapBrowserKeyToWindowsVk } from '../protocol/signaling.js';

const clamp01 = (x) => (x < 0 ? 0 : x > 1 ? 1 : x);

/** The pointer at (clientX, clientY) as fractions of `box` (the picture's box on the page), clamped to 0..1. */
export function pointerFraction(clientX, clientY, box) {
  return {
    x: box.width > 0 ? clamp01((clientX - box.left) / box.width) : 0,
    y: box.height > 0 ? clamp01((clientY - box.top) / box.height) : 0,
  };
}

export const BUTTONS = ['left', 'middle', 'right'];

/** A key_event for a KeyboardEvent-like object; a code without a row takes its vkCode from the key value. */
export function keyEventMessage(e, action, seq) {
  const row = mapBrowserCodeToWindowsVk(e.code);
  return {
    type: 'key_event', action, code: String(e.code ?? ''),
    vkCode: row ? row.vk : mapBrowserKeyToWindowsVk(e.key) ?? 0, extended: row ? row.extended : false,
    shift: !!e.shiftKey, ctrl: !!e.ctrlKey, alt: !!e.altKey, meta: !!e.metaKey, seq,
  };
}

/** Wheel deltas in pixels whatever the event's unit. */
export function wheelDeltas(e) {
  const k = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 800 : 1;
  return { deltaX: Math.round(e.deltaX * k), deltaY: Math.round(e.deltaY * k) };
}
