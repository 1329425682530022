// The display form of a device id: at most nine digits in groups of three.
export function formatKivId(text) {
  const digits = String(text ?? '').replace(/[^0-9]/g, '').slice(0, 9);
  return digits.replace(/(\d{3})(?=\d)/g, '$1 ');
}

// The digits of a device id.
export function normalizeKivId(text) {
  return String(text ?? '').replace(/[^0-9]/g, '');
}
