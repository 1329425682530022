// Optimize: three levels of compression, PDF/A and repair through Ghostscript (offered only when it is
// installed), and OCR of scanned pages into an invisible, searchable text layer.
import { useEffect, useState } from 'react';
import { Button, Choice, Notice, Spinner } from '../../components/ui.jsx';
import { base64Decode, base64Encode } from '../../common/base64.js';
import { errorText } from '../../native/commands.js';
import { ghostscriptPdf, pdfCapabilities } from '../../native/pdf.js';
import { PdfToolScreen } from '../PdfToolScreen.jsx';
import { PDFDocument, StandardFonts, formatSize, openPdf, renameTo, renderPage } from './ui.js';
import { canWrite } from './fonts.js';
import { startOcr } from './ocr.js';

const OPS = [
  { id: 'compress-low', label: 'Light compression', gs: true, suffix: 'compressed' },
  { id: 'compress-recommended', label: 'Recommended compression', gs: true, suffix: 'compressed' },
  { id: 'compress-extreme', label: 'Strong compression', gs: true, suffix: 'compressed' },
  { id: 'pdfa', label: 'PDF/A', gs: true, suffix: 'pdfa' },
  { id: 'repair', label: 'Repair', gs: true, suffix: 'repaired' },
  { id: 'ocr', label: 'Make searchable (OCR)', suffix: 'searchable' },
];

const HINTS = {
  'compress-low': 'Keeps print quality; smaller files where images repeat.',
  'compress-recommended': 'Good for screens and e-mail.',
  'compress-extreme': 'The smallest file; images lose detail.',
  pdfa: 'An archival PDF (PDF/A-2) with RGB colours.',
  repair: 'Rewrites a damaged PDF into a clean one.',
  ocr: 'Recognises English text on scanned pages and adds it as an invisible layer you can search and copy.',
};

const outName = (name, suffix) => renameTo(name, 'pdf').replace(/\.pdf$/, `-${suffix}.pdf`);

function sizeNote(before, after) {
  const pct = before > 0 ? Math.round(((after - before) / before) * 100) : 0;
  return `Before: ${formatSize(before)} · After: ${formatSize(after)} (${pct > 0 ? '+' : ''}${pct}%)`;
}

async function ocrPdf(pdf, progress) {
  const worker = await startOcr();
  const doc = await openPdf(pdf.bytes, pdf.name);
  try {
    const out = await PDFDocument.load(pdf.bytes);
    const font = await out.embedFont(StandardFonts.Helvetica);
    const found = [];
    for (let n = 1; n <= doc.numPages; n++) {
      progress(`Recognising page ${n} of ${doc.numPages}…`);
      const { canvas } = await renderPage(doc, n, { scale: 2 });
      const data = await worker.recognize(canvas);
      const page = out.getPage(n - 1);
      const sx = page.getWidth() / canvas.width;
      const sy = page.getHeight() / canvas.height;
      for (const block of data.blocks || []) {
        for (const para of block.paragraphs) {
          for (const line of para.lines) {
            for (const w of line.words) {
              const text = w.text.trim();
              if (!text || w.confidence < 30) continue;
              const safe = [...text].filter((c) => canWrite(font, c)).join('');
              if (!safe) continue;
              const h = (w.bbox.y1 - w.bbox.y0) * sy;
              const width = (w.bbox.x1 - w.bbox.x0) * sx;
              const size = Math.max(1, Math.min(h, (width / Math.max(1, font.widthOfTextAtSize(safe, 1)))));
              page.drawText(safe, { x: w.bbox.x0 * sx, y: page.getHeight() - w.bbox.y1 * sy + h * 0.2, size, font, opacity: 0 });
              found.push(safe);
            }
          }
        }
      }
    }
    return { bytes: new Uint8Array(await out.save()), words: found };
  } finally {
    doc.destroy();
    await worker.terminate();
  }
}

export default function Optimize() {
  const [caps, setCaps] = useState(null);
  const [capsError, setCapsError] = useState(null);
  const [op, setOp] = useState('compress-recommended');
  useEffect(() => {
    pdfCapabilities().then((c) => setCaps(c || {}), (e) => { setCaps({}); setCapsError(errorText(e)); });
  }, []);
  if (!caps) return <p className="flex items-center gap-2 text-sm"><Spinner />Looking for Ghostscript…</p>;
  const ops = OPS.filter((o) => !o.gs || caps.ghostscript === true);
  const cur = ops.find((o) => o.id === op) || ops[0];
  return (
    <PdfToolScreen title="Optimize" description="Make PDF files smaller, archival, repaired or searchable." pickLabel="Choose a PDF">
      {({ pdf, run, busy, chooser }) => (
        <div className="grid gap-4" id="optimize-options">
          {capsError && <Notice id="caps-error">{capsError}</Notice>}
          {!caps.ghostscript && !capsError && (
            <Notice tone="info" id="gs-missing">Compression, PDF/A and repair need Ghostscript, which is not installed on this computer.</Notice>
          )}
          <Choice idPrefix="op" name="Operation" options={ops} value={cur.id} onChange={setOp} />
          <p className="text-sm text-muted dark:text-night-muted">{HINTS[cur.id]}</p>
          {chooser}
          <div>
            <Button id="optimize-run" disabled={!!busy || !pdf} onClick={(e) => {
              const setBusyText = (t) => { const el = document.getElementById('pdf-busy'); if (el && el.lastChild) el.lastChild.textContent = t; };
              run(cur.id === 'ocr' ? 'Preparing text recognition…' : 'Working…', async () => {
                if (cur.id === 'ocr') {
                  const { bytes, words } = await ocrPdf(pdf, setBusyText);
                  const sample = words.join(' ');
                  return { files: [{ name: outName(pdf.name, cur.suffix), bytes }],
                    note: words.length ? `Recognised ${words.length} ${words.length === 1 ? 'word' : 'words'}: ${sample.length > 240 ? `${sample.slice(0, 240)}…` : sample}` : 'No text was recognised.' };
                }
                const bytes = base64Decode(await ghostscriptPdf(base64Encode(pdf.bytes), cur.id));
                // A compression that makes the file larger (a scan at the print setting) is no result: the
                // original stays what is offered.
                if (cur.id.startsWith('compress-') && bytes.length >= pdf.bytes.length) {
                  return { files: [{ name: pdf.name, bytes: pdf.bytes }],
                    note: `${cur.label} would make this file larger (${sizeNote(pdf.bytes.length, bytes.length)}), so the original is kept.` };
                }
                return { files: [{ name: outName(pdf.name, cur.suffix), bytes }], note: sizeNote(pdf.bytes.length, bytes.length) };
              });
            }}>{cur.label}</Button>
          </div>
        </div>
      )}
    </PdfToolScreen>
  );
}
