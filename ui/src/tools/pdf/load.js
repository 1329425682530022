// Reading a PDF into the writer, with the failures people meet (a damaged file, a protected one) named.
import { errorText } from '../../native/commands.js';
import { PDFDocument, protectedText } from './ui.js';

/** Loads a PDF for the writer; a damaged or protected file fails with a text that names it. */
export async function loadPdf(file) {
  try {
    const doc = await PDFDocument.load(file.bytes, { updateMetadata: false });
    // The writer reads leniently; a file without a page tree fails only here.
    if (doc.getPageCount() < 1) throw new Error('it has no pages');
    return doc;
  } catch (e) {
    const text = errorText(e);
    if (/encrypted/i.test(text)) throw new Error(protectedText(file.name));
    throw new Error(`${file.name} could not be read as a PDF (${text})`);
  }
}
