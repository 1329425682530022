// The estimate tool: the shared layout of the commercial documents, as estimate.
import { CommercialTool } from './CommercialTool.jsx';

export default function EstimateGenerator() {
  return <CommercialTool kind="estimate" />;
}
