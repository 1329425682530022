// Plain-text helpers of Intelligence: cutting a text into pieces for the translation service, a line
// comparison of two texts, and search with context.

const space = /^\s$/u;

/**
 * Cuts `text` into consecutive pieces of at most `max` characters (Unicode scalar values), preferring to
 * cut after a line break, then after the end of a sentence, then at a space. Each piece is { lead, core,
 * trail }: the white space around it stays here, so only `core` is sent, and a piece of white space alone
 * has an empty core and is not sent at all. Joining lead + core + trail of every piece gives the text back.
 */
export function splitForTranslation(text, max = 500) {
  const chars = Array.from(String(text ?? ''));
  const pieces = [];
  let i = 0;
  while (i < chars.length) {
    let j = Math.min(chars.length, i + max);
    if (j < chars.length) {
      let cut = -1;
      for (let k = j; k > i && cut < 0; k--) if (chars[k - 1] === '\n') cut = k;
      for (let k = j; k > i && cut < 0; k--) if (/[.!?;:。]/u.test(chars[k - 1]) && space.test(chars[k] ?? '')) cut = k;
      for (let k = j; k > i && cut < 0; k--) if (space.test(chars[k - 1])) cut = k;
      if (cut > i) j = cut;
    }
    const part = chars.slice(i, j);
    let a = 0;
    while (a < part.length && space.test(part[a])) a++;
    let b = part.length;
    while (b > a && space.test(part[b - 1])) b--;
    pieces.push({ lead: part.slice(0, a).join(''), core: part.slice(a, b).join(''), trail: part.slice(b).join('') });
    i = j;
  }
  return pieces;
}

/**
 * The lines of `a` and `b` side by side: rows { kind: 'same' | 'changed' | 'removed' | 'added', left, right }
 * from a longest-common-subsequence match (removals next to additions are shown as changed lines).
 */
export function diffLines(a, b) {
  const n = a.length;
  const m = b.length;
  // Common lines at the ends are matched directly; the table covers only the middle.
  let start = 0;
  while (start < n && start < m && a[start] === b[start]) start++;
  let endA = n;
  let endB = m;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) { endA--; endB--; }
  const rows = [];
  for (let k = 0; k < start; k++) rows.push({ kind: 'same', left: a[k], right: b[k] });
  const A = a.slice(start, endA);
  const B = b.slice(start, endB);
  const ops = [];
  if (A.length * B.length > 16_000_000) {
    // Too large to match line by line in the page: everything in the middle differs.
    for (const l of A) ops.push(['-', l]);
    for (const l of B) ops.push(['+', l]);
  } else {
    const w = B.length + 1;
    const table = new Uint32Array((A.length + 1) * w);
    for (let x = A.length - 1; x >= 0; x--) {
      for (let y = B.length - 1; y >= 0; y--) {
        table[x * w + y] = A[x] === B[y] ? table[(x + 1) * w + y + 1] + 1 : Math.max(table[(x + 1) * w + y], table[x * w + y + 1]);
      }
    }
    let x = 0;
    let y = 0;
    while (x < A.length || y < B.length) {
      if (x < A.length && y < B.length && A[x] === B[y]) { ops.push(['=', A[x], B[y]]); x++; y++; }
      else if (y < B.length && (x === A.length || table[x * w + y + 1] >= table[(x + 1) * w + y])) { ops.push(['+', B[y]]); y++; }
      else { ops.push(['-', A[x]]); x++; }
    }
  }
  for (let k = 0; k < ops.length;) {
    if (ops[k][0] === '=') { rows.push({ kind: 'same', left: ops[k][1], right: ops[k][2] }); k++; continue; }
    const removed = [];
    const added = [];
    while (k < ops.length && ops[k][0] !== '=') { (ops[k][0] === '-' ? removed : added).push(ops[k][1]); k++; }
    for (let r = 0; r < Math.max(removed.length, added.length); r++) {
      const left = removed[r] ?? null;
      const right = added[r] ?? null;
      rows.push({ kind: left !== null && right !== null ? 'changed' : left !== null ? 'removed' : 'added', left, right });
    }
  }
  for (let k = endA; k < n; k++) rows.push({ kind: 'same', left: a[k], right: b[k - endA + endB] });
  return rows;
}

/**
 * Where `query` occurs (ignoring case) in the pages' texts: [{ page, before, match, after }] with up to
 * `context` characters either side, at most `limit` hits.
 */
export function findMatches(pages, query, { context = 40, limit = 500 } = {}) {
  const q = String(query ?? '').trim().toLocaleLowerCase();
  const hits = [];
  if (!q) return hits;
  pages.forEach((text, i) => {
    const lower = text.toLocaleLowerCase();
    // Lower-casing can change a text's length; positions are only trusted where it did not.
    const same = lower.length === text.length;
    for (let at = lower.indexOf(q); at >= 0 && hits.length < limit; at = lower.indexOf(q, at + q.length)) {
      const src = same ? text : lower;
      hits.push({
        page: i + 1,
        before: src.slice(Math.max(0, at - context), at).replace(/\s+/g, ' '),
        match: src.slice(at, at + q.length),
        after: src.slice(at + q.length, at + q.length + context).replace(/\s+/g, ' '),
      });
    }
  });
  return hits;
}
