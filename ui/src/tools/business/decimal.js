// Exact decimal numbers for money and rates: a BigInt of units and a count of decimal places. Binary floating
// point never touches an amount, so 0.10 + 0.20 is 0.30 and every rounding is the one asked for.

const TEN = 10n;
const pow10 = (n) => TEN ** BigInt(n);

/** Rounding of a half: 'half-up' rounds halves away from zero, 'half-even' to the even neighbour. */
export const ROUNDING = ['half-up', 'half-even'];

function divRound(num, den, mode) {
  // num / den rounded to an integer; den > 0.
  if (mode !== 'half-up' && mode !== 'half-even') throw new Error(`unknown rounding ${mode}`);
  const neg = num < 0n;
  const a = neg ? -num : num;
  let q = a / den;
  const r = a % den;
  const twice = r * 2n;
  if (twice > den || (twice === den && (mode === 'half-up' || q % 2n === 1n))) q += 1n;
  return neg ? -q : q;
}

export class Decimal {
  constructor(units, scale) {
    this.units = units;
    this.scale = scale;
  }

  static of(v) {
    if (v instanceof Decimal) return v;
    if (typeof v === 'bigint') return new Decimal(v, 0);
    if (typeof v === 'number') {
      if (!Number.isSafeInteger(v)) throw new Error('only whole numbers may be given as numbers');
      return new Decimal(BigInt(v), 0);
    }
    const d = parseDecimal(String(v));
    if (!d) throw new Error(`not a number: ${v}`);
    return d;
  }

  #align(o) {
    const s = Math.max(this.scale, o.scale);
    return [this.units * pow10(s - this.scale), o.units * pow10(s - o.scale), s];
  }
  plus(o) {
    const [a, b, s] = this.#align(Decimal.of(o));
    return new Decimal(a + b, s);
  }
  minus(o) {
    const [a, b, s] = this.#align(Decimal.of(o));
    return new Decimal(a - b, s);
  }
  times(o) {
    o = Decimal.of(o);
    return new Decimal(this.units * o.units, this.scale + o.scale);
  }
  /** this / o rounded to `places` decimals. */
  div(o, places, mode = 'half-even') {
    o = Decimal.of(o);
    if (o.units === 0n) throw new Error('division by zero');
    // (u1/10^s1) / (u2/10^s2) * 10^p = u1 * 10^(s2 + p) / (u2 * 10^s1)
    let num = this.units * pow10(o.scale + places);
    let den = o.units * pow10(this.scale);
    if (den < 0n) {
      num = -num;
      den = -den;
    }
    return new Decimal(divRound(num, den, mode), places);
  }
  /** Rounded to `places` decimals (never adds precision that is not there: it only pads). */
  round(places, mode = 'half-even') {
    if (places >= this.scale) return new Decimal(this.units * pow10(places - this.scale), places);
    return new Decimal(divRound(this.units, pow10(this.scale - places), mode), places);
  }
  /** Percent of this: this × p / 100, exact. */
  percent(p) {
    const t = this.times(Decimal.of(p));
    return new Decimal(t.units, t.scale + 2);
  }
  neg() {
    return new Decimal(-this.units, this.scale);
  }
  abs() {
    return this.units < 0n ? this.neg() : this;
  }
  cmp(o) {
    const [a, b] = this.#align(Decimal.of(o));
    return a < b ? -1 : a > b ? 1 : 0;
  }
  isZero() {
    return this.units === 0n;
  }
  isNeg() {
    return this.units < 0n;
  }
  max(o) {
    return this.cmp(o) >= 0 ? this : Decimal.of(o);
  }
  min(o) {
    return this.cmp(o) <= 0 ? this : Decimal.of(o);
  }
  /** Plain text, trailing zeros of the scale kept: "12.50". */
  toString() {
    const neg = this.units < 0n;
    let digits = (neg ? -this.units : this.units).toString();
    if (this.scale > 0) {
      digits = digits.padStart(this.scale + 1, '0');
      digits = `${digits.slice(0, -this.scale)}.${digits.slice(-this.scale)}`;
    }
    return (neg ? '-' : '') + digits;
  }
  /** Without trailing zeros: "12.5". */
  toPlain() {
    let s = this.toString();
    if (s.includes('.')) s = s.replace(/0+$/, '').replace(/\.$/, '');
    return s === '-0' ? '0' : s;
  }
  /** For display and charts only, never for arithmetic. */
  toNumber() {
    return Number(this.toString());
  }
}

export const D = (v) => Decimal.of(v);
export const ZERO = new Decimal(0n, 0);

/**
 * Strict reading of a number: digits with an optional minus and one decimal mark, `mark` ("." unless given).
 * Only that one mark is taken: "1,000" is never read as one where "," groups thousands, it is refused.
 */
export function parseDecimal(text, mark = '.') {
  const t = String(text).trim();
  const m = /^(-)?(\d*)(?:([.,])(\d*))?$/.exec(t);
  if (!m || (m[2] === '' && (m[4] === undefined || m[4] === ''))) return null;
  if (m[3] !== undefined && m[3] !== mark) return null;
  const frac = m[4] || '';
  if (frac.length > 12 || m[2].length > 15) return null;
  const units = BigInt((m[2] || '0') + frac);
  return new Decimal(m[1] ? -units : units, frac.length);
}

export function sum(list) {
  return list.reduce((a, b) => a.plus(b), ZERO);
}
