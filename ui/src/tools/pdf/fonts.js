// The fonts the PDF tools write text in: the standard Helvetica where it serves, else the bundled Liberation
// Sans (Latin, Greek and Cyrillic), embedded as a subset of the letters used.
import { StandardFonts } from '@cantoo/pdf-lib';
import liberationUrl from 'pdfjs-dist/standard_fonts/LiberationSans-Regular.ttf?url';

// The writer draws "?" for a letter outside a standard font's encoding rather than failing, so a letter is
// judged by the font's character set.
const charSets = new WeakMap();
const helveticaCan = (font, ch) => {
  let set = charSets.get(font);
  if (!set) charSets.set(font, (set = new Set(font.getCharacterSet())));
  return set.has(ch.codePointAt(0));
};

/**
 * The font for `texts`: Helvetica when it can write them all, else the bundled Liberation Sans, embedded as a
 * subset; a character neither has fails with a text that names it, or with `lenient`, is left to the caller,
 * which asks `canWrite(font, ch)`.
 */
export async function fontFor(doc, texts, { lenient = false } = {}) {
  const helvetica = await doc.embedFont(StandardFonts.Helvetica);
  const chars = [...new Set([...texts.join('')])].filter((c) => !/\s/u.test(c));
  if (chars.every((c) => helveticaCan(helvetica, c))) return helvetica;
  const [{ default: fontkit }, data] = await Promise.all([import('@cantoo/fontkit'), fetch(liberationUrl).then((r) => {
    if (!r.ok) throw new Error('the font could not be loaded');
    return r.arrayBuffer();
  })]);
  doc.registerFontkit(fontkit);
  const face = fontkit.create(new Uint8Array(data));
  const missing = chars.find((c) => !face.hasGlyphForCodePoint(c.codePointAt(0)));
  if (missing && !lenient) throw new Error(`The font cannot write "${missing}"; use Latin, Greek or Cyrillic letters`);
  const font = await doc.embedFont(new Uint8Array(data), { subset: true });
  faces.set(font, face);
  return font;
}

const faces = new WeakMap();

/** Whether `font` (from fontFor, or a standard font) has the character `ch`. */
export function canWrite(font, ch) {
  const face = faces.get(font);
  return face ? face.hasGlyphForCodePoint(ch.codePointAt(0)) : helveticaCan(font, ch);
}
