// The PDF modules' pure parts: page ranges, the mapping of a point picked on a shown page to PDF
// coordinates across crop boxes and rotations, the pieces a text is cut into for translation, and which
// letters the standard font writes.
import { everyN, indicesOf, parseRanges } from '../../ui/src/tools/pdf/pageRanges.js';
import { placeOnPage, shownSize, toPdfPoint, toShownFraction, uprightOrigin, visibleBox } from '../../ui/src/tools/pdf/placement.js';
import { diffLines, findMatches, splitForTranslation } from '../../ui/src/tools/pdf/textTools.js';
import { canWrite, fontFor } from '../../ui/src/tools/pdf/fonts.js';
import { pdfLib } from './support/pdfs.js';

test('page ranges are read strictly against the page count', () => {
  expect(parseRanges('1-3, 5, 8-', 10)).toEqual([[1, 3], [5, 5], [8, 10]]);
  expect(parseRanges(' 2 - 4 ', 4)).toEqual([[2, 4]]);
  expect(indicesOf(parseRanges('3,1-2', 3))).toEqual([2, 0, 1]);
  for (const [text, error] of [
    ['', 'Enter the pages, for example 1-3, 5'],
    ['0', '"0" is outside the document\'s 4 pages'],
    ['5', '"5" is outside the document\'s 4 pages'],
    ['1,,2', '"" is not a page or a range of pages'],
    ['4-2', '"4-2" runs backwards'],
    ['1-2-3', '"1-2-3" is not a page or a range of pages'],
    ['-2', '"-2" is not a page or a range of pages'],
    ['1.5', '"1.5" is not a page or a range of pages'],
  ]) expect(() => parseRanges(text, 4)).toThrow(error);
  expect(() => parseRanges('2', 1)).toThrow('"2" is outside the document\'s 1 page');
  expect(everyN('2', 5)).toEqual([[1, 2], [3, 4], [5, 5]]);
  expect(everyN(7, 5)).toEqual([[1, 5]]);
  for (const bad of ['0', '-1', '1.5', 'x', '']) expect(() => everyN(bad, 5)).toThrow('Enter a whole number of pages, 1 or more');
});

test('a point on the shown page maps to PDF coordinates across crop boxes and rotations', () => {
  // Media box 0 0 600 800, crop box 20 30 420 630: the visible 400 x 600 region.
  const box = visibleBox({ x0: 0, y0: 0, x1: 600, y1: 800 }, { x0: 420, y0: 630, x1: 20, y1: 30 });
  expect(box).toEqual({ x0: 20, y0: 30, x1: 420, y1: 630 });
  const cases = [
    // rotate, shown size, [fx, fy] → [x, y] for the top-left corner, the bottom-right corner and (0.25, 0.5)
    [0, [400, 600], [[20, 630], [420, 30], [120, 330]]],
    [90, [600, 400], [[20, 30], [420, 630], [220, 180]]],
    [180, [400, 600], [[420, 30], [20, 630], [320, 330]]],
    [270, [600, 400], [[420, 630], [20, 30], [220, 480]]],
    [-90, [600, 400], [[420, 630], [20, 30], [220, 480]]],
    [450, [600, 400], [[20, 30], [420, 630], [220, 180]]],
  ];
  for (const [rotate, size, points] of cases) {
    expect(shownSize(box, rotate)).toEqual({ width: size[0], height: size[1] });
    [[0, 0], [1, 1], [0.25, 0.5]].forEach(([fx, fy], i) => {
      const p = toPdfPoint(fx, fy, box, rotate);
      expect([p.x, p.y]).toEqual(points[i]);
      const back = toShownFraction(p.x, p.y, box, rotate);
      expect([back.fx, back.fy]).toEqual([fx, fy]);
    });
  }
  // A crop box outside the media box shows the media box; one partly outside is cut to it.
  expect(visibleBox({ x0: 0, y0: 0, x1: 100, y1: 100 }, { x0: 200, y0: 200, x1: 300, y1: 300 })).toEqual({ x0: 0, y0: 0, x1: 100, y1: 100 });
  expect(visibleBox({ x0: 0, y0: 0, x1: 100, y1: 100 }, { x0: 50, y0: -10, x1: 150, y1: 60 })).toEqual({ x0: 50, y0: 0, x1: 100, y1: 60 });
});

test('an object centred on a point stands upright for the reader on a turned page', () => {
  for (const [rotate, origin] of [[0, [80, 90]], [90, [110, 80]], [180, [120, 110]], [270, [90, 120]]]) {
    const o = uprightOrigin({ x: 100, y: 100 }, 40, 20, rotate);
    expect([o.x, o.y, o.angle]).toEqual([...origin, rotate]);
  }
  // Near an edge the object is moved inward so that it stays whole on the page.
  const page = {
    getMediaBox: () => ({ x: 0, y: 0, width: 200, height: 100 }),
    getCropBox: () => ({ x: 0, y: 0, width: 200, height: 100 }),
    getRotation: () => ({ angle: 0 }),
  };
  expect(placeOnPage(page, 1, 1, 40, 20)).toEqual({ x: 160, y: 0, angle: 0 });
  expect(placeOnPage(page, 0.5, 0.5, 40, 20)).toEqual({ x: 80, y: 40, angle: 0 });
});

test('a text is cut into pieces of at most 500 characters that join back into it', () => {
  const sentence = 'The quick brown fox jumps over the lazy dog. ';
  const cases = [
    ['short', '  Hello world \n', 1],
    ['sentences', sentence.repeat(40), 4],
    ['lines', Array.from({ length: 30 }, (_, i) => `Line ${i} of the report with some words`).join('\n'), 3],
    ['astral characters counted once', '😀'.repeat(1200), 3],
    ['one long word', 'x'.repeat(1001), 3],
    ['white space only', ' \n\t ', 1],
    ['empty', '', 0],
  ];
  for (const [, text, count] of cases) {
    const pieces = splitForTranslation(text);
    expect(pieces).toHaveLength(count);
    expect(pieces.map((p) => p.lead + p.core + p.trail).join('')).toBe(text);
    for (const p of pieces) {
      expect(Array.from(p.core).length).toBeLessThanOrEqual(500);
      expect(p.core).toBe(p.core.trim());
      expect(/^\s*$/.test(p.lead + p.trail)).toBe(true);
    }
  }
  // Cuts fall after a sentence or a line, not inside a word.
  for (const p of splitForTranslation(sentence.repeat(40))) expect(p.core.endsWith('dog.')).toBe(true);
  expect(splitForTranslation(' \n\t ')[0].core).toBe('');
  expect(Array.from(splitForTranslation('😀'.repeat(1200))[0].core)).toHaveLength(500);
});

test('two texts are compared line by line; search finds every match with its page', () => {
  const rows = diffLines(['One', 'Two', 'Three', 'Five'], ['Zero', 'One', 'Two changed', 'Three', 'Four']);
  expect(rows.map((r) => [r.kind, r.left, r.right])).toEqual([
    ['added', null, 'Zero'], ['same', 'One', 'One'], ['changed', 'Two', 'Two changed'], ['same', 'Three', 'Three'], ['changed', 'Five', 'Four'],
  ]);
  expect(diffLines(['a', 'b'], ['a', 'b']).every((r) => r.kind === 'same')).toBe(true);
  expect(diffLines([], ['x']).map((r) => r.kind)).toEqual(['added']);
  expect(diffLines(['x'], []).map((r) => r.kind)).toEqual(['removed']);

  const hits = findMatches(['Total due: 40\nTOTAL paid', 'nothing', 'a total'], 'total', { context: 5 });
  expect(hits).toEqual([
    { page: 1, before: '', match: 'Total', after: ' due:' },
    { page: 1, before: ': 40 ', match: 'TOTAL', after: ' paid' },
    { page: 3, before: 'a ', match: 'total', after: '' },
  ]);
  expect(findMatches(['abc'], '  ')).toEqual([]);
});

test('Helvetica writes what its encoding has; the fonts are told apart by their character sets', async () => {
  const doc = await pdfLib.PDFDocument.create();
  const font = await fontFor(doc, ['Grüße, 5 € – “quoted”']);
  expect(font.name).toBe('Helvetica');
  expect(['G', 'ü', '€', '–', '“'].filter((c) => !canWrite(font, c))).toEqual([]);
  // The writer would draw these as "?"; they go to the bundled font instead, or are left out.
  expect(['Ω', 'Ł', 'П', '漢'].filter((c) => canWrite(font, c))).toEqual([]);
});
