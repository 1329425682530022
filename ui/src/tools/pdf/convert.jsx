// Convert: office and text documents and web pages to PDF through the outside programs (offered only when
// they are installed), images to PDF and PDF to images in the page, and PDF to Word, PowerPoint and Excel
// from the text the PDF reader extracts.
import { useEffect, useState } from 'react';
import { Button, Choice, Notice, Spinner } from '../../components/ui.jsx';
import { base64Decode, base64Encode } from '../../common/base64.js';
import { errorText } from '../../native/commands.js';
import { htmlToPdf, officeToPdf, pdfCapabilities } from '../../native/pdf.js';
import { PdfToolScreen } from '../PdfToolScreen.jsx';
import { toDocx } from './docx.js';
import { PDFDocument, canvasToPng, openPdf, pageLines, renameTo, renderPage } from './ui.js';

const OFFICE = ['doc', 'docx', 'odt', 'rtf', 'txt', 'ppt', 'pptx', 'pps', 'ppsx', 'odp', 'xls', 'xlsx', 'ods', 'csv'];

const OPS = [
  { id: 'office', label: 'Document to PDF', needs: 'libreOffice', accept: OFFICE.map((e) => `.${e}`).join(','), pick: 'Choose a document' },
  { id: 'web', label: 'Web page to PDF', needs: 'browser' },
  { id: 'images', label: 'Images to PDF', accept: '.png,.jpg,.jpeg,image/png,image/jpeg', multiple: true, pick: 'Choose images' },
  { id: 'pdf-images', label: 'PDF to images' },
  { id: 'pdf-docx', label: 'PDF to Word' },
  { id: 'pdf-pptx', label: 'PDF to PowerPoint' },
  { id: 'pdf-xlsx', label: 'PDF to Excel' },
];

async function imagesToPdf(files) {
  const out = await PDFDocument.create();
  for (const f of files) {
    const png = f.bytes[0] === 0x89 && f.bytes[1] === 0x50;
    const jpg = f.bytes[0] === 0xff && f.bytes[1] === 0xd8;
    if (!png && !jpg) throw new Error(`${f.name} is not a PNG or JPEG image`);
    const img = png ? await out.embedPng(f.bytes) : await out.embedJpg(f.bytes);
    const page = out.addPage([img.width * 0.75, img.height * 0.75]);
    page.drawImage(img, { x: 0, y: 0, width: img.width * 0.75, height: img.height * 0.75 });
  }
  return new Uint8Array(await out.save());
}

async function pdfToImages(pdf) {
  const doc = await openPdf(pdf.bytes, pdf.name);
  try {
    const files = [];
    for (let n = 1; n <= doc.numPages; n++) {
      const { canvas } = await renderPage(doc, n, { scale: 2 });
      files.push({ name: renameTo(pdf.name, 'png').replace(/\.png$/, `-page-${n}.png`), bytes: await canvasToPng(canvas) });
    }
    return files;
  } finally {
    doc.destroy();
  }
}

async function textPages(pdf) {
  const doc = await openPdf(pdf.bytes, pdf.name);
  try {
    return await pageLines(doc);
  } finally {
    doc.destroy();
  }
}

async function toPptx(pages) {
  const { default: Pptx } = await import('pptxgenjs');
  const deck = new Pptx();
  for (const lines of pages) {
    const slide = deck.addSlide();
    const text = lines.map((c) => c.join('  ')).join('\n');
    if (text) slide.addText(text, { x: 0.4, y: 0.3, w: 9.2, h: 5, fontSize: 12, valign: 'top', fit: 'shrink' });
  }
  return new Uint8Array(await deck.write({ outputType: 'uint8array' }));
}

async function toXlsx(pages) {
  const mod = await import('exceljs');
  const ExcelJS = mod.default || mod;
  const book = new ExcelJS.Workbook();
  pages.forEach((lines, i) => {
    const sheet = book.addWorksheet(`Page ${i + 1}`);
    for (const cells of lines) sheet.addRow(cells);
  });
  return new Uint8Array(await book.xlsx.writeBuffer());
}

function WebPage({ run, busy }) {
  const [url, setUrl] = useState('');
  const [landscape, setLandscape] = useState(false);
  const go = (e) => {
    e.preventDefault();
    run('Printing the page…', async () => {
      const pdf = base64Decode(await htmlToPdf(url.trim(), landscape));
      let name = 'page.pdf';
      try { name = `${new URL(url.trim()).hostname || 'page'}.pdf`; } catch { /* the native side judged the address */ }
      return { files: [{ name, bytes: pdf }] };
    });
  };
  return (
    <form onSubmit={go} className="grid gap-3" id="web-form">
      <label className="grid gap-1 text-sm font-semibold">Web address
        <input type="text" inputMode="url" value={url} onChange={(e) => setUrl(e.target.value)} id="web-url"
          placeholder="https://example.com/" spellCheck="false"
          className="rounded-xl border border-line bg-white px-3 py-2 font-normal dark:border-night-line dark:bg-night-surface-2" />
      </label>
      <label className="flex items-center gap-2 text-sm"><input type="checkbox" checked={landscape} onChange={(e) => setLandscape(e.target.checked)} id="web-landscape" />Landscape</label>
      <div><Button type="submit" disabled={!!busy || url.trim() === ''} id="convert-run">Convert to PDF</Button></div>
    </form>
  );
}

export default function Convert() {
  const [caps, setCaps] = useState(null);
  const [capsError, setCapsError] = useState(null);
  const [op, setOp] = useState('images');
  useEffect(() => {
    pdfCapabilities().then((c) => {
      setCaps(c || {});
      if (c && c.libreOffice) setOp('office');
    }, (e) => { setCaps({}); setCapsError(errorText(e)); });
  }, []);
  if (!caps) return <p className="flex items-center gap-2 text-sm"><Spinner />Looking for conversion programs…</p>;
  const ops = OPS.filter((o) => !o.needs || caps[o.needs] === true);
  const cur = ops.find((o) => o.id === op) || ops[0];
  const pdfOp = cur.id.startsWith('pdf-');
  return (
    <PdfToolScreen title="Convert" inputKey={cur.id}
      description="Make PDF files from documents, web pages and images, or turn a PDF into images or office files."
      accept={cur.accept || '.pdf,application/pdf'} multiple={!!cur.multiple} pickLabel={cur.pick || 'Choose a PDF'}>
      {({ files, pdf, run, busy, chooser }) => (
        <div className="grid gap-4" id="convert-options">
          {capsError && <Notice id="caps-error">{capsError}</Notice>}
          <Choice idPrefix="op" name="Conversion" options={ops} value={cur.id} onChange={setOp} />
          {cur.id === 'web' ? <WebPage run={run} busy={busy} /> : (
            <>
              {chooser}
              <div>
                <Button id="convert-run" disabled={!!busy || files.length === 0 || (pdfOp && !pdf)} onClick={() => run('Converting…', async () => {
                  if (cur.id === 'office') {
                    const f = files[0];
                    return { files: [{ name: renameTo(f.name, 'pdf'), bytes: base64Decode(await officeToPdf(f.name, base64Encode(f.bytes))) }] };
                  }
                  if (cur.id === 'images') {
                    return { files: [{ name: renameTo(files[0].name, 'pdf'), bytes: await imagesToPdf(files) }] };
                  }
                  if (cur.id === 'pdf-images') return { files: await pdfToImages(pdf) };
                  const pages = await textPages(pdf);
                  const ext = cur.id.slice(4);
                  // A line's cells go into Word as one paragraph, tab-separated.
                  const bytes = ext === 'docx' ? await toDocx(pages.map((lines) => lines.map((cells) => cells.join('\t'))))
                    : ext === 'pptx' ? await toPptx(pages) : await toXlsx(pages);
                  const chars = pages.flat(2).join('').length;
                  return { files: [{ name: renameTo(pdf.name, ext), bytes }],
                    note: chars === 0 ? 'This PDF has no text to take over; scanned pages need Optimize › Make searchable first.' : null };
                })}>{cur.label}</Button>
              </div>
            </>
          )}
        </div>
      )}
    </PdfToolScreen>
  );
}
