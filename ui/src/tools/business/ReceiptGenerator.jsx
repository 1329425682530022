// The receipt tool: the shared layout of the commercial documents, as receipt.
import { CommercialTool } from './CommercialTool.jsx';

export default function ReceiptGenerator() {
  return <CommercialTool kind="receipt" />;
}
