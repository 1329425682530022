// The messaging tool's own logic: phone numbers normalised and checked before anything is sent, CSV reading,
// placeholders, the results as CSV, the reading of the host's messages, and the screen's state of the host.
import { fillTemplate, normalizePhone, parseCsv, recipientsFromRows, recipientsFromText, toCsv, unknownPlaceholders } from '../../ui/src/tools/whatsapp/recipients.js';
import { readHostMessage, requestLine } from '../../ui/src/tools/whatsapp/hostProtocol.js';
import { EXIT_TEXT, exportRows, hostReducer, initialHostState, jobRunning } from '../../ui/src/tools/whatsapp/hostState.js';

test.each([
  // what people type or sheets hold, the country code for national numbers, the result
  ['+49 151 2345678', '', { number: '491512345678' }],
  ['0049 (151) 234-5678', '', { number: '491512345678' }],
  ['+1 415.555.0132', '', { number: '14155550132' }],
  ['491512345678', '', { number: '491512345678' }],
  [491512345678, '', { number: '491512345678' }],
  ['0151 2345678', '49', { number: '491512345678' }],
  ['0151 2345678', '+49', { number: '491512345678' }],
  ['0151 2345678', '', { error: 'has no country code' }],
  ['0151 2345678', '0049x', { error: 'has no country code' }],
  ['+0151 2345678', '', { error: 'is not a phone number' }],
  ['4.91512E+11', '', { error: 'is not a phone number' }],
  [4.91512e11 + 0.5, '', { error: 'is not a phone number' }],
  [2 ** 60, '', { error: 'is not a phone number' }],
  ['49 151 CALL ME', '', { error: 'is not a phone number' }],
  ['+49 151', '', { error: 'is too short' }],
  ['+49 151 2345 6789 0123', '', { error: 'is too long' }],
  ['   ', '', { error: 'is empty' }],
  [null, '', { error: 'is empty' }],
])('normalizePhone(%j, %j)', (raw, cc, want) => {
  expect(normalizePhone(raw, cc)).toEqual(want);
});

test('CSV: the delimiter of the header line, quotes, doubled quotes, CRLF, a BOM and blank lines', () => {
  expect(parseCsv('\ufeffPhone;Name\r\n"+49 151 1";"Doe; Jane"\r\n\r\n+49 152;"say ""hi"""\n')).toEqual([
    ['Phone', 'Name'], ['+49 151 1', 'Doe; Jane'], ['+49 152', 'say "hi"'],
  ]);
  expect(parseCsv('a,b\n1,"multi\nline"')).toEqual([['a', 'b'], ['1', 'multi\nline']]);
  expect(parseCsv('a\tb\n1\t2')).toEqual([['a', 'b'], ['1', '2']]);
});

test('rows become recipients with their sheet row numbers; bad and repeated rows are reported', () => {
  const r = recipientsFromRows([['Name', 'Tel.'], ['Ana', '+49 151 1111111'], ['Ben', '12'], ['Cy', '+49151 1111111'], ['Dee', '']]);
  expect(r.phoneColumn).toBe('Tel.');
  expect(r.recipients).toEqual([{ row: 2, number: '491511111111', fields: { Name: 'Ana', 'Tel.': '+49 151 1111111' } }]);
  expect(r.rejected).toEqual([
    { row: 3, value: '12', error: 'is too short' },
    { row: 4, value: '+49151 1111111', error: 'repeats row 2' },
    { row: 5, value: '', error: 'is empty' },
  ]);
  // Without a column that says "phone", the first one is taken.
  expect(recipientsFromRows([['Contact', 'Name'], ['+44 20 7946 0958', 'Eli']]).recipients[0].number).toBe('442079460958');
  const typed = recipientsFromText('+49 151 1111111, Ana\n\n0151 2222222; Ben\n', '49');
  expect(typed.recipients.map((x) => [x.row, x.number, x.fields.Name])).toEqual([[1, '491511111111', 'Ana'], [3, '491512222222', 'Ben']]);
});

test('placeholders are filled by column name without regard to case; unknown ones are named', () => {
  expect(fillTemplate('Hi {{ name }}, {{Order}} {{Missing}}', { Name: 'Ana', order: 'A-1' })).toBe('Hi Ana, A-1 {{Missing}}');
  expect(unknownPlaceholders('{{Name}} {{City}} {{name}}', ['Name', 'Phone'])).toEqual(['City']);
});

test('CSV export quotes what needs it and keeps formula-like cells as text', () => {
  expect(toCsv([['a', 'b, c', 'say "x"'], ['=SUM(A1)', '-1', 'plain']])).toBe('a,"b, c","say ""x"""\r\n\'=SUM(A1),\'-1,plain\r\n');
});

test('host messages: pushes, the exit notice, and nothing else', () => {
  expect(readHostMessage('{"event":"exit"}')).toEqual({ kind: 'exit' });
  expect(readHostMessage('{"type":"qr","qr":"x"}')).toEqual({ kind: 'push', msg: { type: 'qr', qr: 'x' } });
  for (const bad of ['', 'nope', '[1]', '{"event":"exit","x":1}', '{"type":3}', 42]) expect(readHostMessage(bad)).toBe(null);
  // A request line never holds a line feed, whatever its texts hold.
  const line = requestLine('ui-1', 'send', { to: '491512345678', text: 'two\nlines\r\n' });
  expect(line).not.toContain('\n');
  expect(JSON.parse(line).params.text).toBe('two\nlines\r\n');
});

const ana = { row: 2, number: '491512345678', fields: {} };
const ben = { row: 3, number: '491512345679', fields: {} };
const mine = { id: 'job-1', recipients: [ana, ben], texts: ['Hi Ana', 'Hi Ben'], summary: null };
const summary = (over) => ({ type: 'job', jobId: 'job-1', state: 'running', done: 0, total: 2, sent: [], failed: [], unknown: [], notSent: [], results: [], ...over });
const ended = summary({ state: 'stopped', reason: 'host_ended', done: 1, sent: [0], notSent: [1],
  results: [{ index: 0, ref: 2, to: ana.number, status: 'sent', messageId: 'M1' }, { index: 1, ref: 3, to: ben.number, status: 'pending' }] });
const push = (msg) => ({ type: 'push', msg });
const withQr = [push({ type: 'qr', qr: 'QR1' }), push({ type: 'pairing_code', code: 'ABCD-1234' })];

test.each([
  // what happened, in order; what the state then holds
  ['open clears both login codes', [...withQr, push({ type: 'state', state: 'open', account: { number: '49151' } })],
    { conn: { state: 'open', account: { number: '49151' } }, qr: null, code: null }],
  ['a logout without a job clears the QR code', [...withQr, push({ type: 'state', state: 'logged_out', account: null })],
    { conn: { state: 'logged_out' }, qr: null, code: 'ABCD-1234' }],
  ['a logout during a job keeps it', [{ type: 'jobStarting', job: mine }, ...withQr, push({ type: 'state', state: 'logged_out', account: null })],
    { qr: 'QR1', job: { id: 'job-1' } }],
  ['asking for a QR code drops the pairing code, and the other way round', [...withQr, { type: 'qrAsked' }], { qr: 'QR1', code: null }],
  ['asking for a pairing code drops the QR code', [...withQr, { type: 'codeAsked' }], { qr: null, code: 'ABCD-1234' }],
  ['the login names the account, or its number', [push({ type: 'login', account: { number: '49151' } })],
    { notice: { tone: 'ok', text: 'Logged in as 49151.' } }],
  ['a host error is the notice, as it came', [push({ type: 'error', message: 'Not logged in' })], { notice: { tone: 'err', text: 'Not logged in' } }],
  ['a push for the job just started reaches it', [{ type: 'jobStarting', job: mine }, push(summary({ done: 1 }))],
    { job: { id: 'job-1', texts: ['Hi Ana', 'Hi Ben'], summary: { done: 1 } }, report: null }],
  ["another window's job leaves this one alone", [{ type: 'jobStarting', job: mine }, push(summary({ jobId: 'job-2', done: 1 }))],
    { job: { summary: null } }],
  ["a job cut short by the host's restart is reported, whoever started it", [push(summary({ ...ended, jobId: 'job-2' }))],
    { job: null, report: { jobId: 'job-2', reason: 'host_ended' } }],
  ['the status reply sets the connection, the job and the report', [{ type: 'unavailable', why: 'x' }, { type: 'jobStarting', job: mine },
    { type: 'status', status: { state: 'open', account: { number: '49151' }, job: ended } }],
  { conn: { state: 'open', account: { number: '49151' } }, job: { summary: { reason: 'host_ended' } }, report: { jobId: 'job-1' } }],
  ["the host's exit: starting again, with the account still shown",
    [push({ type: 'state', state: 'open', account: { number: '49151' } }), { type: 'exit' }],
    { conn: { state: 'starting', account: { number: '49151' } }, notice: { tone: 'warn', text: EXIT_TEXT } }],
  ['a refused start drops its job', [{ type: 'saved', path: '/d/a.csv' }, { type: 'jobStarting', job: mine }, { type: 'jobRefused', id: 'job-1' }],
    { job: null, saved: null }],
  ['a late refusal of an earlier job leaves the new one', [{ type: 'jobStarting', job: mine }, { type: 'jobRefused', id: 'job-0' }], { job: { id: 'job-1' } }],
  ['"New message" drops the job and the saved path', [{ type: 'jobStarting', job: mine }, { type: 'saved', path: '/d/a.csv' }, { type: 'newMessage' }],
    { job: null, saved: null }],
  ['dismissing', [push({ type: 'error', message: 'x' }), push(ended), { type: 'noticeDismissed' }, { type: 'reportDismissed' }],
    { notice: null, report: null }],
  ['an installation without the host', [{ type: 'unavailable', why: 'The WhatsApp runtime is missing from this installation.' }],
    { conn: { state: 'unavailable', account: null, why: 'The WhatsApp runtime is missing from this installation.' } }],
])('host state: %s', (_, actions, expected) => {
  const state = actions.reduce(hostReducer, initialHostState);
  expect(state).toMatchObject(expected);
});

test('host state: what it does not know leaves the state as it was', () => {
  for (const a of [push({ type: 'message', from: 'x' }), push({ type: 'reply', id: 'x' }), { type: 'nothing' }]) {
    expect(hostReducer(initialHostState, a)).toBe(initialHostState);
  }
});

test('a job runs until the host says it ended; the export takes the job, or else the report', () => {
  expect([null, mine, { ...mine, summary: summary() }, { ...mine, summary: ended }].map(jobRunning)).toEqual([false, true, true, false]);
  const header = ['Row', 'Phone', 'Status', 'Detail', 'Message'];
  expect(exportRows({ ...mine, summary: ended }, ended)).toEqual([header,
    [2, ana.number, 'Sent', 'M1', 'Hi Ana'], [3, ben.number, 'Not sent', '', 'Hi Ben']]);
  // The report alone knows no texts.
  expect(exportRows(null, ended)).toEqual([header, [2, ana.number, 'Sent', 'M1', ''], [3, ben.number, 'Not sent', '', '']]);
});
