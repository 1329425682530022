// Text taken from a PDF as a Word document: a paragraph for each line, every page after the first starting on
// a page of its own. The Word writer is loaded only when a document is written.

/** `pages`: the texts of each page's lines. A page without lines stays an empty page. */
export async function toDocx(pages) {
  const { Document, Packer, Paragraph, TextRun } = await import('docx');
  const children = [];
  pages.forEach((lines, i) => {
    lines.forEach((line, j) => children.push(new Paragraph({ pageBreakBefore: i > 0 && j === 0, children: [new TextRun(line)] })));
    if (lines.length === 0) children.push(new Paragraph({ pageBreakBefore: i > 0, children: [] }));
  });
  const blob = await Packer.toBlob(new Document({ sections: [{ children }] }));
  return new Uint8Array(await blob.arrayBuffer());
}
