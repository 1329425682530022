// The display form of a device id: its first nine digits in groups of three.
export function formatKivId(text) {
  const digits = normalizeKivId(text).slice(0, 9);
  return digits.replace(/(\d{3})(?=\d)/g, '$1 ');
}

// The digits of a device id.
export function normalizeKivId(text) {
  return String(text ?? '').replace(/[^0-9]/g, '');
}
