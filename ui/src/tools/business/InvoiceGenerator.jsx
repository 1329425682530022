// The invoice tool: the shared layout of the commercial documents, as invoice.
import { CommercialTool } from './CommercialTool.jsx';

export default function InvoiceGenerator() {
  return <CommercialTool kind="invoice" />;
}
