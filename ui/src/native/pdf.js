// The native PDF conversions: each takes or replies a whole document as Base64 text.
import { invoke } from '../shell/index.js';

/** Which outside programs exist: { libreOffice, ghostscript, browser }. */
export const pdfCapabilities = () => invoke('pdf_capabilities');
export const htmlToPdf = (url, landscape) => invoke('html_to_pdf', { url: String(url), landscape: !!landscape });
/** mode: "pdfa", "repair", "compress-low", "compress-recommended" or "compress-extreme". */
export const ghostscriptPdf = (data, mode) => invoke('ghostscript_pdf', { data, mode });
export const officeToPdf = (name, data) => invoke('office_to_pdf', { name, data });
