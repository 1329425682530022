// Recipients for the messaging tool: phone numbers as people type them or as sheets hold them, normalised and
// checked before anything is sent; sheets read from .csv and .xlsx; placeholders filled from a row's columns;
// and the results written back out as .csv and .xlsx.

/**
 * A phone number in the plain international form the host takes (8 to 15 digits, not starting with 0), or an
 * error text. Spaces, dashes, dots, slashes and brackets are dropped; "+" or "00" start the country code; a
 * number in national form (a leading 0) needs `countryCode` and is otherwise refused, never guessed.
 */
export function normalizePhone(raw, countryCode = '') {
  if (typeof raw === 'number') {
    // A sheet's numeric cell: only whole numbers that the spreadsheet stored exactly.
    if (!Number.isSafeInteger(raw) || raw <= 0) return { error: 'is not a phone number' };
    raw = String(raw);
  }
  if (typeof raw !== 'string') return { error: 'is empty' };
  let s = raw.trim().replace(/[\s\u00a0\u2007\u202f().\-/]/g, '');
  if (s === '') return { error: 'is empty' };
  let international = false;
  if (s.startsWith('+')) {
    s = s.slice(1);
    international = true;
  } else if (s.startsWith('00')) {
    s = s.slice(2);
    international = true;
  }
  if (!/^\d+$/.test(s)) return { error: 'is not a phone number' };
  if (!international && s.startsWith('0')) {
    const cc = String(countryCode ?? '').replace(/^\+|^00/, '').trim();
    if (!/^[1-9]\d{0,2}$/.test(cc)) return { error: 'has no country code' };
    s = cc + s.replace(/^0+/, '');
  }
  if (s.startsWith('0')) return { error: 'is not a phone number' };
  if (s.length < 8) return { error: 'is too short' };
  if (s.length > 15) return { error: 'is too long' };
  return { number: s };
}

/** Reads CSV text (comma, semicolon or tab separated, quotes as RFC 4180) into rows of cell texts. */
export function parseCsv(text) {
  let s = String(text ?? '');
  if (s.charCodeAt(0) === 0xfeff) s = s.slice(1);
  const firstLine = s.slice(0, s.search(/\r?\n|$/));
  const counts = [',', ';', '\t'].map((d) => [d, firstLine.split(d).length]);
  const delim = counts.sort((a, b) => b[1] - a[1])[0][0];
  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quoted) {
      if (c === '"' && s[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (c === '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c === '"' && cell === '') {
      quoted = true;
    } else if (c === delim) {
      row.push(cell);
      cell = '';
    } else if (c === '\n' || c === '\r') {
      if (c === '\r' && s[i + 1] === '\n') i++;
      row.push(cell);
      rows.push(row);
      row = [];
      cell = '';
    } else {
      cell += c;
    }
  }
  if (cell !== '' || row.length) {
    row.push(cell);
    rows.push(row);
  }
  return rows.filter((r) => r.some((c) => c.trim() !== ''));
}

// The value of an .xlsx cell as the sheet shows it; numbers stay numbers so phone columns can be checked.
function cellValue(v) {
  if (v == null) return '';
  if (typeof v === 'number' || typeof v === 'string') return v;
  if (typeof v === 'boolean') return String(v);
  if (v instanceof Date) return v.toISOString().slice(0, 10);
  if (typeof v === 'object') {
    if (Array.isArray(v.richText)) return v.richText.map((r) => r.text).join('');
    if ('result' in v) return cellValue(v.result);
    if (typeof v.text === 'string') return v.text;
  }
  return String(v);
}

async function excel() {
  const mod = await import('exceljs');
  return mod.default || mod;
}

/** Reads the first worksheet of an .xlsx file into rows of cell values. */
export async function parseXlsx(bytes) {
  const ExcelJS = await excel();
  const book = new ExcelJS.Workbook();
  await book.xlsx.load(bytes);
  const sheet = book.worksheets[0];
  if (!sheet) return [];
  const rows = [];
  const width = sheet.columnCount;
  sheet.eachRow({ includeEmpty: false }, (r) => {
    const cells = [];
    for (let c = 1; c <= width; c++) cells.push(cellValue(r.getCell(c).value));
    rows.push(cells);
  });
  return rows.filter((r) => r.some((c) => String(c).trim() !== ''));
}

const PHONE_HEADER = /phone|mobile|cell|number|whats ?app|tel|handy|nummer|numéro|número|telefon/i;

/**
 * Turns the rows of a sheet (the first row holds the column names) into recipients: the phone column is the
 * one whose name says so, or else the first column. Returns {columns, phoneColumn, recipients, rejected}: each
 * recipient {row, number, fields}, each rejected row {row, value, error}, with the sheet's row numbers.
 */
export function recipientsFromRows(rows, countryCode = '') {
  if (rows.length === 0) return { columns: [], phoneColumn: null, recipients: [], rejected: [] };
  const columns = rows[0].map((h, i) => String(h ?? '').trim() || `Column ${i + 1}`);
  let phone = columns.findIndex((h) => PHONE_HEADER.test(h));
  if (phone < 0) phone = 0;
  return collect(rows.slice(1).map((cells, i) => ({
    row: i + 2,
    value: cells[phone],
    fields: Object.fromEntries(columns.map((h, c) => [h, String(cells[c] ?? '').trim()])),
  })), columns, columns[phone], countryCode);
}

/** Recipients typed one per line: a number, optionally followed by "," or ";" and a name. */
export function recipientsFromText(text, countryCode = '') {
  const lines = String(text ?? '').split(/\r?\n/);
  const entries = [];
  lines.forEach((line, i) => {
    if (line.trim() === '') return;
    const m = /^([^,;\t]*)[,;\t]?(.*)$/.exec(line);
    entries.push({ row: i + 1, value: m[1], fields: { Phone: m[1].trim(), Name: m[2].trim() } });
  });
  return collect(entries, ['Phone', 'Name'], 'Phone', countryCode);
}

function collect(entries, columns, phoneColumn, countryCode) {
  const recipients = [];
  const rejected = [];
  const seen = new Map();
  for (const e of entries) {
    const shown = typeof e.value === 'number' ? String(e.value) : String(e.value ?? '').trim();
    const n = normalizePhone(e.value, countryCode);
    if (n.error) {
      rejected.push({ row: e.row, value: shown, error: n.error });
    } else if (seen.has(n.number)) {
      rejected.push({ row: e.row, value: shown, error: `repeats row ${seen.get(n.number)}` });
    } else {
      seen.set(n.number, e.row);
      recipients.push({ row: e.row, number: n.number, fields: e.fields });
    }
  }
  return { columns, phoneColumn, recipients, rejected };
}

/** The placeholders of a message: the names inside {{ }}. */
export function placeholdersOf(template) {
  return [...new Set([...String(template).matchAll(/\{\{\s*([^{}]+?)\s*\}\}/g)].map((m) => m[1]))];
}

/** Fills {{Column}} placeholders from a recipient's fields (names compared without regard to case). */
export function fillTemplate(template, fields) {
  const lower = Object.fromEntries(Object.entries(fields || {}).map(([k, v]) => [k.toLowerCase(), v]));
  return String(template).replace(/\{\{\s*([^{}]+?)\s*\}\}/g, (all, name) => {
    const v = lower[name.toLowerCase()];
    return v === undefined ? all : String(v);
  });
}

/** Placeholders that name no column. */
export function unknownPlaceholders(template, columns) {
  const known = new Set(columns.map((c) => c.toLowerCase()));
  return placeholdersOf(template).filter((p) => !known.has(p.toLowerCase()));
}

// ---- results ----

export const RESULT_COLUMNS = ['Row', 'Phone', 'Status', 'Detail', 'Message'];

const STATUS_WORDS = { pending: 'Not sent', sending: 'Sending', sent: 'Sent', failed: 'Failed', unknown: 'Unknown' };
export const statusWord = (s) => STATUS_WORDS[s] || s;

/** The results table: one row per recipient, in order. */
export function resultRows(recipients, results, texts) {
  return recipients.map((r, i) => {
    const res = results[i] || { status: 'pending' };
    return [r.row, r.number, statusWord(res.status), res.error || res.messageId || '', texts[i] ?? ''];
  });
}

function csvCell(v) {
  let s = String(v ?? '');
  // A cell a spreadsheet would run as a formula is kept as text.
  if (/^[=+\-@\t\r]/.test(s)) s = `'${s}`;
  return /[",\r\n;]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export function toCsv(rows) {
  return rows.map((r) => r.map(csvCell).join(',')).join('\r\n') + '\r\n';
}

export async function toXlsx(rows) {
  const ExcelJS = await excel();
  const book = new ExcelJS.Workbook();
  const sheet = book.addWorksheet('Results');
  for (const r of rows) sheet.addRow(r.map((v) => (typeof v === 'string' ? v : v)));
  sheet.getRow(1).font = { bold: true };
  return new Uint8Array(await book.xlsx.writeBuffer());
}
