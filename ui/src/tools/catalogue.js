// The tools that exist. A tool's screen file is imported only when the tool is opened, so the entry script
// carries this list and nothing of the tools themselves.
import { FileOutput, Gauge, Layers, MessageCircle, PenLine, ScanText, ShieldCheck } from 'lucide-react';

export const TOOLS = [
  {
    id: 'convert',
    title: 'Convert',
    description: 'Office documents, text files, web pages and images to PDF; PDF to images, Word, PowerPoint and Excel.',
    icon: FileOutput,
    load: () => import('./pdf/convert.jsx'),
  },
  {
    id: 'optimize',
    title: 'Optimize',
    description: 'Make a PDF smaller, turn it into PDF/A, repair it, or make scanned pages searchable.',
    icon: Gauge,
    load: () => import('./pdf/optimize.jsx'),
  },
  {
    id: 'organize',
    title: 'Organize',
    description: 'Merge and split PDF files; reorder, rotate, delete, extract and insert pages.',
    icon: Layers,
    load: () => import('./pdf/organize.jsx'),
  },
  {
    id: 'edit',
    title: 'Edit',
    description: 'Add text, images, a signature, page numbers, headers and footers or a watermark; fill in forms.',
    icon: PenLine,
    load: () => import('./pdf/edit.jsx'),
  },
  {
    id: 'security',
    title: 'Security',
    description: 'Protect a PDF with a password, remove a known password, remove metadata, redact text and images.',
    icon: ShieldCheck,
    load: () => import('./pdf/security.jsx'),
  },
  {
    id: 'intelligence',
    title: 'Intelligence',
    description: 'Extract the text (also of scanned pages), export to Word, compare two PDFs, search and translate.',
    icon: ScanText,
    load: () => import('./pdf/intelligence.jsx'),
  },
  {
    id: 'whatsapp',
    title: 'WhatsApp',
    description: 'Send one message to many people from a list or a sheet, with names filled in and a pause between messages.',
    icon: MessageCircle,
    load: () => import('./whatsapp/WhatsAppTool.jsx'),
  },
];
