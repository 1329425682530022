// The messaging tool's own logic: phone numbers normalised and checked before anything is sent, CSV reading,
// placeholders, the results as CSV, and the reading of the host's messages.
import { fillTemplate, normalizePhone, parseCsv, recipientsFromRows, recipientsFromText, toCsv, unknownPlaceholders } from '../../ui/src/tools/whatsapp/recipients.js';
import { readHostMessage, requestLine } from '../../ui/src/tools/whatsapp/hostProtocol.js';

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
