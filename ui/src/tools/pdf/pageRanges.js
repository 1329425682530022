// Page ranges as people write them ("1-3, 5, 8-"), read strictly against a document's page count.

/**
 * Reads `text` into a list of [first, last] ranges (1-based, inclusive) for a document of `count` pages.
 * "8-" runs to the last page. Throws an Error with a readable text for anything else.
 */
export function parseRanges(text, count) {
  const parts = String(text ?? '').split(',').map((p) => p.trim());
  if (parts.length === 1 && parts[0] === '') throw new Error('Enter the pages, for example 1-3, 5');
  const ranges = [];
  for (const part of parts) {
    const m = /^(\d{1,6})(?:\s*(-)\s*(\d{1,6})?)?$/.exec(part);
    if (!m) throw new Error(`"${part}" is not a page or a range of pages`);
    const first = Number(m[1]);
    const last = m[2] ? (m[3] === undefined ? count : Number(m[3])) : first;
    if (first < 1 || last < 1 || first > count || last > count) {
      throw new Error(`"${part}" is outside the document's ${count} page${count === 1 ? '' : 's'}`);
    }
    if (last < first) throw new Error(`"${part}" runs backwards`);
    ranges.push([first, last]);
  }
  return ranges;
}

/** Ranges of `n` pages each covering a document of `count` pages (the last one may be shorter). */
export function everyN(n, count) {
  const size = Number(n);
  if (!Number.isInteger(size) || size < 1) throw new Error('Enter a whole number of pages, 1 or more');
  const ranges = [];
  for (let first = 1; first <= count; first += size) ranges.push([first, Math.min(count, first + size - 1)]);
  return ranges;
}

/** The 0-based page indices of ranges, in order. */
export function indicesOf(ranges) {
  const out = [];
  for (const [first, last] of ranges) for (let n = first; n <= last; n++) out.push(n - 1);
  return out;
}

/** A range's name for a file: "3" or "1-4". */
export const rangeLabel = ([first, last]) => (first === last ? String(first) : `${first}-${last}`);
