// The PDF reader's parsing worker: the stream iteration it needs first, then the reader's own worker, which
// starts serving the page's messages as soon as it is evaluated.
import './streams.js';
import 'pdfjs-dist/build/pdf.worker.min.mjs';
