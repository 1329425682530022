// Formatting for the user's locale, and escaping of user text for the exported documents.
import { D } from './decimal.js';

// WebKitGTK reports the POSIX locale as the language "C", which Intl rejects: such a tag falls back to en-US.
export const userLocale = () => {
  try {
    return Intl.getCanonicalLocales((typeof navigator !== 'undefined' && navigator.language) || [])[0] || 'en-US';
  } catch {
    return 'en-US';
  }
};

/** The locale's decimal mark: "." or ",". */
export function decimalMark(locale = userLocale()) {
  const part = new Intl.NumberFormat(locale).formatToParts(1.5).find((x) => x.type === 'decimal');
  return part && part.value === ',' ? ',' : '.';
}

export const CURRENCIES = ['USD', 'EUR', 'GBP', 'CHF', 'CAD', 'AUD', 'JPY', 'INR', 'SEK', 'NOK', 'DKK', 'PLN', 'BRL', 'MXN', 'ZAR'];

/** Decimal places of a currency's minor unit (2 for EUR, 0 for JPY). */
export function currencyPlaces(currency) {
  return new Intl.NumberFormat('en', { style: 'currency', currency }).resolvedOptions().maximumFractionDigits;
}

/**
 * An exact decimal as money in the locale. The decimal's text goes to Intl as a string, so no digit passes
 * through binary floating point; the amount is already rounded to the currency's places.
 */
export function money(d, currency, locale = userLocale()) {
  const places = currencyPlaces(currency);
  return new Intl.NumberFormat(locale, { style: 'currency', currency, minimumFractionDigits: places, maximumFractionDigits: places })
    .format(d.toString());
}

// The decimals a number was given with, trailing zeros dropped ("8.875" has 3), at least `min`; Intl takes 20 at most.
const givenPlaces = (d, min) => {
  const s = D(d).toPlain();
  const dot = s.indexOf('.');
  return Math.min(20, Math.max(min, dot < 0 ? 0 : s.length - dot - 1));
};

/**
 * A unit price as it was entered: the currency's places, more when the price was given with more ("€33.335"),
 * so that quantity × unit price on a line comes to the amount beside it.
 */
export function unitMoney(d, currency, locale = userLocale()) {
  const places = currencyPlaces(currency);
  return new Intl.NumberFormat(locale, { style: 'currency', currency, minimumFractionDigits: places, maximumFractionDigits: givenPlaces(d, places) })
    .format(D(d).toString());
}

/** A decimal as a plain number in the locale, with up to `max` decimals. */
export function number(d, locale = userLocale(), max = 2, min = 0) {
  return new Intl.NumberFormat(locale, { minimumFractionDigits: min, maximumFractionDigits: max }).format(d.toString());
}

/** A computed percentage, to two decimals. */
export function percent(d, locale = userLocale(), max = 2) {
  return d == null ? '—' : `${number(d, locale, max)} %`.replace(' %', locale.startsWith('en') ? '%' : '\u00a0%');
}

/** A rate as it was entered, every decimal kept ("8.875%"). */
export const rate = (d, locale = userLocale()) => (d == null ? '—' : percent(d, locale, givenPlaces(d, 2)));

/** A date typed as YYYY-MM-DD, written out in the locale; the text itself when it is not such a date. */
export function longDate(iso, locale = userLocale()) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso || '');
  if (!m) return iso || '';
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeZone: 'UTC' }).format(d);
}

/** Today as YYYY-MM-DD in local time, and a number of days later. */
export function isoDay(offsetDays = 0, from = new Date()) {
  const d = new Date(from.getFullYear(), from.getMonth(), from.getDate() + offsetDays);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
/** Text made safe to place inside HTML text or a quoted attribute. */
export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ESC[c]);
}

/** Escaped text with its line breaks kept. */
export const escapeLines = (text) => escapeHtml(text).replace(/\r?\n/g, '<br>');
