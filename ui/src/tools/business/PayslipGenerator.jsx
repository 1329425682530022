// The payslip tool: employer and employee, the pay period, earnings as hours (or units) × rate, deductions as
// a percentage of gross pay or a fixed amount, the net pay, and the PDF.
import { useMemo, useState } from 'react';
import { DocumentPreview, ExportPanel, Figure, FreeToolScreen, fieldsOf, useKept } from '../FreeToolScreen.jsx';
import { payslipDocument } from './documents.js';
import { CurrencyField, DateField, LogoField, RoundingField, RowsEditor, Section, TextField, readRows } from './fields.jsx';
import { currencyPlaces, isoDay, money, userLocale } from './format.js';
import { payslip } from './formulas.js';

const EARN = [
  { key: 'label', label: 'Item', kind: 'text', width: '50%' },
  { key: 'qty', label: 'Hours / units', kind: 'number', bounds: { min: 0 }, width: '22%' },
  { key: 'rate', label: 'Rate', kind: 'number', bounds: { min: 0 }, width: '22%' },
];
const PCT = [
  { key: 'label', label: 'Deduction', kind: 'text', width: '65%' },
  { key: 'percent', label: '% of gross', kind: 'number', bounds: { min: 0, max: 100 }, width: '30%' },
];
const FIXED = [
  { key: 'label', label: 'Deduction', kind: 'text', width: '65%' },
  { key: 'amount', label: 'Amount', kind: 'number', bounds: { min: 0 }, width: '30%' },
];

const initial = () => ({
  employer: { name: '', details: '' }, employee: { name: '', details: '', id: '' }, logo: '',
  periodStart: isoDay(-30), periodEnd: isoDay(-1), payDate: isoDay(), currency: 'USD', rounding: 'half-up', notes: '',
  earnings: [{ label: 'Regular hours', qty: '160', rate: '0' }],
  percent: [{ label: 'Income tax', percent: '0' }],
  fixed: [{ label: '', amount: '0' }],
});

export default function PayslipGenerator() {
  const [v, setV] = useKept('business-payslip', initial);
  const [logoError, setLogoError] = useState(null);
  const f = fieldsOf(v, setV);
  const sub = (who) => (k) => (x) => setV((o) => ({ ...o, [who]: { ...o[who], [k]: x } }));
  const locale = userLocale();
  const places = currencyPlaces(v.currency);
  const t = useMemo(() => {
    const earnings = readRows(v.earnings, EARN);
    const percentDeductions = readRows(v.percent, PCT);
    const fixedDeductions = readRows(v.fixed, FIXED);
    if (!earnings || !percentDeductions || !fixedDeductions) return null;
    return payslip({ earnings, percentDeductions, fixedDeductions, places, rounding: v.rounding });
  }, [v, places]);
  const m = (d) => money(d, v.currency, locale);
  const make = () => ({ html: payslipDocument(v, t, locale), fileName: `payslip-${v.employee.name || 'employee'}-${v.periodEnd}.pdf`.replace(/[\\/:*?"<>|\s]+/g, '-'), title: `Payslip ${v.employee.name}` });

  const form = (
    <>
      <div className="grid gap-4 sm:grid-cols-2">
        <Section title="Employer">
          <TextField label="Name" id="employer-name" value={v.employer.name} onChange={sub('employer')('name')} />
          <TextField label="Address and registration" id="employer-details" multiline value={v.employer.details} onChange={sub('employer')('details')} />
          <LogoField value={v.logo} onChange={f('logo')} onError={setLogoError} />
        </Section>
        <Section title="Employee">
          <TextField label="Name" id="employee-name" value={v.employee.name} onChange={sub('employee')('name')} />
          <TextField label="Employee number" id="employee-id" value={v.employee.id} onChange={sub('employee')('id')} />
          <TextField label="Position, address" id="employee-details" multiline value={v.employee.details} onChange={sub('employee')('details')} />
        </Section>
      </div>
      <div className="grid gap-3 sm:grid-cols-3">
        <DateField label="Period from" id="period-start" value={v.periodStart} onChange={f('periodStart')} />
        <DateField label="Period to" id="period-end" value={v.periodEnd} onChange={f('periodEnd')} />
        <DateField label="Pay date" id="pay-date" value={v.payDate} onChange={f('payDate')} />
        <CurrencyField id="doc-currency" value={v.currency} onChange={f('currency')} />
        <RoundingField id="doc-rounding" value={v.rounding} onChange={f('rounding')} />
      </div>
      <Section title="Earnings"><RowsEditor id="earnings" rows={v.earnings} onChange={f('earnings')} columns={EARN} blank={{ label: '', qty: '1', rate: '0' }} addLabel="Add earnings" /></Section>
      <Section title="Deductions as a percentage of gross pay"><RowsEditor id="pct" rows={v.percent} onChange={f('percent')} columns={PCT} blank={{ label: '', percent: '0' }} addLabel="Add a deduction" minRows={0} /></Section>
      <Section title="Fixed deductions"><RowsEditor id="fixed" rows={v.fixed} onChange={f('fixed')} columns={FIXED} blank={{ label: '', amount: '0' }} addLabel="Add a deduction" minRows={0} /></Section>
      <TextField label="Notes" id="doc-notes" multiline value={v.notes} onChange={f('notes')} />
    </>
  );
  const aside = t && (
    <>
      <dl className="grid grid-cols-3 gap-3">
        <Figure label="Gross pay" id="gross" value={m(t.gross)} formula="Σ hours × rate, each rounded" />
        <Figure label="Deductions" id="deductions" value={m(t.deductions)} formula="Σ % of gross (each rounded) + fixed" />
        <Figure label="Net pay" id="net" strong value={m(t.net)} formula="gross − deductions" />
      </dl>
      {logoError && <p className="text-sm text-err" role="alert">{logoError}</p>}
      <ExportPanel make={make} />
      <DocumentPreview html={payslipDocument(v, t, locale)} />
    </>
  );
  return <FreeToolScreen id="payslip" title="Payslip" description="A pay statement for one period: earnings, deductions and net pay."
    form={form} aside={aside} error={t ? null : 'Some fields hold no valid number; they are marked in red.'} />;
}
