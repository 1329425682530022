// The expense report tool: dated expenses by category, which of them the company pays back, the advance
// already received, what is due either way, and the PDF.
import { useMemo, useState } from 'react';
import { DocumentPreview, ExportPanel, Figure, FreeToolScreen, fieldsOf, useKept } from '../FreeToolScreen.jsx';
import { expenseDocument } from './documents.js';
import { CurrencyField, DateField, LogoField, NumberField, RoundingField, RowsEditor, Section, TextField, checkNumber, readRows } from './fields.jsx';
import { currencyPlaces, isoDay, money, userLocale } from './format.js';
import { expenseReport } from './formulas.js';

const COLUMNS = [
  { key: 'date', label: 'Date', kind: 'date', width: '20%' },
  { key: 'category', label: 'Category', kind: 'text', width: '20%' },
  { key: 'description', label: 'Description', kind: 'text', width: '32%' },
  { key: 'amount', label: 'Amount', kind: 'number', bounds: { min: 0 }, width: '18%' },
  { key: 'reimbursable', label: 'Pay back', kind: 'check', width: '8%' },
];
const blank = () => ({ date: isoDay(), category: 'Travel', description: '', amount: '0', reimbursable: true });

const initial = () => ({
  company: { name: '', details: '' }, employee: '', purpose: '', logo: '', periodStart: isoDay(-30), periodEnd: isoDay(),
  currency: 'USD', rounding: 'half-up', advance: '0', notes: '', rows: [blank()],
});

export default function ExpenseReport() {
  const [v, setV] = useKept('business-expenses', initial);
  const [logoError, setLogoError] = useState(null);
  const f = fieldsOf(v, setV);
  const locale = userLocale();
  const places = currencyPlaces(v.currency);
  const t = useMemo(() => {
    const rows = readRows(v.rows, COLUMNS);
    const advance = checkNumber(v.advance, { min: 0 });
    if (!rows || advance.error) return null;
    return expenseReport({ rows: rows.map((r) => ({ ...r, category: r.category.trim() || 'Other' })), advance: advance.value, places, rounding: v.rounding });
  }, [v, places]);
  const m = (d) => money(d, v.currency, locale);
  const make = () => ({ html: expenseDocument(v, t, locale), fileName: `expense-report-${v.employee || 'employee'}-${v.periodEnd}.pdf`.replace(/[\\/:*?"<>|\s]+/g, '-'), title: `Expense report ${v.employee}` });

  const form = (
    <>
      <div className="grid gap-4 sm:grid-cols-2">
        <Section title="Company">
          <TextField label="Name" id="company-name" value={v.company.name} onChange={(x) => setV((o) => ({ ...o, company: { ...o.company, name: x } }))} />
          <LogoField value={v.logo} onChange={f('logo')} onError={setLogoError} />
        </Section>
        <Section title="Report">
          <TextField label="Employee" id="employee" value={v.employee} onChange={f('employee')} />
          <TextField label="Purpose" id="purpose" value={v.purpose} onChange={f('purpose')} />
        </Section>
      </div>
      <div className="grid gap-3 sm:grid-cols-3">
        <DateField label="Period from" id="period-start" value={v.periodStart} onChange={f('periodStart')} />
        <DateField label="Period to" id="period-end" value={v.periodEnd} onChange={f('periodEnd')} />
        <CurrencyField id="doc-currency" value={v.currency} onChange={f('currency')} />
        <NumberField label="Advance received" id="advance" value={v.advance} onChange={f('advance')} bounds={{ min: 0 }} />
        <RoundingField id="doc-rounding" value={v.rounding} onChange={f('rounding')} />
      </div>
      <Section title="Expenses"><RowsEditor id="expenses" rows={v.rows} onChange={f('rows')} columns={COLUMNS} blank={blank()} addLabel="Add an expense" /></Section>
      <TextField label="Notes" id="doc-notes" multiline value={v.notes} onChange={f('notes')} />
    </>
  );
  const aside = t && (
    <>
      <dl className="grid grid-cols-3 gap-3">
        <Figure label="Total expenses" id="total" value={m(t.total)} formula="Σ amounts" />
        <Figure label="Reimbursable" id="reimbursable" value={m(t.reimbursable)} formula="Σ amounts marked to pay back" />
        <Figure label={t.due.isNeg() ? 'To pay back' : 'Due to employee'} id="due" strong value={m(t.due.abs())} formula="reimbursable − advance" />
      </dl>
      {logoError && <p className="text-sm text-err" role="alert">{logoError}</p>}
      <ExportPanel make={make} />
      <DocumentPreview html={expenseDocument(v, t, locale)} />
    </>
  );
  return <FreeToolScreen id="expenses" title="Expense report" description="Expenses to claim back, by category, with what is due after an advance."
    form={form} aside={aside} error={t ? null : 'Some fields hold no valid number; they are marked in red.'} />;
}
