// The tools that exist. A tool's screen file is imported only when the tool is opened, so the entry script
// carries this list and nothing of the tools themselves.
import {
  BadgePercent, Calculator, ChartColumn, ClipboardList, FileOutput, FileText, Gauge, Layers, ListChecks, MessageCircle,
  PenLine, PiggyBank, Receipt, ReceiptText, ScanText, ShieldCheck, Tag, TrendingUp, Wallet, Wifi,
} from 'lucide-react';

/** The catalogue's tabs; a tool without a group is a PDF tool. */
export const GROUPS = [
  { id: 'pdf', title: 'PDF tools', description: 'Work with documents on this computer. Files stay here unless you save them.' },
  { id: 'business', title: 'Business', description: 'Make invoices, payslips and reports as PDF, and work out prices, costs and forecasts. Nothing leaves this computer.' },
  { id: 'messaging', title: 'Messaging', description: 'Send messages to many people at once from this computer.' },
  { id: 'network', title: 'Network', description: "Check this computer's internet connection." },
];
export const groupOf = (tool) => tool.group || 'pdf';

const business = (id, title, description, icon, load) => ({ id, title, description, icon, group: 'business', load });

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
    group: 'messaging',
    load: () => import('./whatsapp/WhatsAppTool.jsx'),
  },
  business('invoice', 'Invoice', 'Line items with quantities, discounts and tax rates per line, totals by tax rate, due date and logo, as a PDF.',
    FileText, () => import('./business/InvoiceGenerator.jsx')),
  business('estimate', 'Estimate', 'A priced quote with its validity date and a place for the customer to accept it, as a PDF.',
    ClipboardList, () => import('./business/EstimateGenerator.jsx')),
  business('receipt', 'Receipt', 'A receipt for a payment: what was bought, the tax, what was paid and the change, as a PDF.',
    Receipt, () => import('./business/ReceiptGenerator.jsx')),
  business('payslip', 'Payslip', 'Hours and rates, bonuses, tax and other deductions, and the net pay, as a PDF.',
    Wallet, () => import('./business/PayslipGenerator.jsx')),
  business('expenses', 'Expense report', 'Expenses by date and category, what is reimbursable and what is due after an advance, as a PDF.',
    ReceiptText, () => import('./business/ExpenseReport.jsx')),
  business('income', 'Income statement', 'Revenue, cost of sales, operating expenses and tax down to net income, with margins, as a PDF.',
    ChartColumn, () => import('./business/IncomeStatement.jsx')),
  business('planner', 'Financial planner', 'A monthly budget, the savings rate and when a savings goal is reached, as a PDF.',
    PiggyBank, () => import('./business/FinancialPlanner.jsx')),
  business('tasks', 'Task estimation', 'Three-point estimates of tasks, with the expected hours, the uncertainty and the cost, as a PDF.',
    ListChecks, () => import('./business/TaskEstimation.jsx')),
  business('forecast', 'Revenue forecast', 'Monthly revenue from a starting figure, growth and churn, month by month.',
    TrendingUp, () => import('./business/RevenueForecast.jsx')),
  business('project-cost', 'Project cost', 'Labour and other costs, overhead and contingency, and the price for a target margin.',
    Calculator, () => import('./business/ProjectCostCalculator.jsx')),
  business('discount', 'Discount', 'A price after one or two discounts, the saving and the tax.',
    BadgePercent, () => import('./business/DiscountCalculator.jsx')),
  business('markup', 'Markup and margin', 'Price from cost and markup or margin, and the one from the other.',
    Tag, () => import('./business/MarkupCalculator.jsx')),
  {
    id: 'speedtest',
    title: 'Speed test',
    description: 'Measure the delay, download and upload speed of the internet connection.',
    icon: Wifi,
    group: 'network',
    load: () => import('./speedtest/SpeedTest.jsx'),
  },
];
