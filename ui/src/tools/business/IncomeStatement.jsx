// The income statement tool: revenue, cost of sales, operating expenses and other items for a period, down
// to net income after tax, with the margins, and the PDF.
import { useMemo, useState } from 'react';
import { DocumentPreview, ExportPanel, Figure, FreeToolScreen, fieldsOf, useKept } from '../FreeToolScreen.jsx';
import { incomeDocument } from './documents.js';
import { CurrencyField, DateField, LogoField, NumberField, RoundingField, RowsEditor, Section, TextField, checkNumber, readRows } from './fields.jsx';
import { currencyPlaces, isoDay, money, percent, userLocale } from './format.js';
import { incomeStatement } from './formulas.js';

const cols = (min) => [
  { key: 'label', label: 'Item', kind: 'text', width: '65%' },
  { key: 'amount', label: 'Amount', kind: 'number', bounds: min == null ? {} : { min }, width: '30%' },
];
const POS = cols(0);
const ANY = cols(null);
const line = (label, amount = '0') => ({ label, amount });

const initial = () => ({
  company: '', logo: '', periodStart: `${new Date().getFullYear()}-01-01`, periodEnd: isoDay(), currency: 'USD', rounding: 'half-up', taxRate: '0', notes: '',
  revenue: [line('Sales')], cogs: [line('Cost of goods sold')], opex: [line('Salaries'), line('Rent')], other: [line('Interest')],
});

export default function IncomeStatement() {
  const [v, setV] = useKept('business-income', initial);
  const [logoError, setLogoError] = useState(null);
  const f = fieldsOf(v, setV);
  const locale = userLocale();
  const places = currencyPlaces(v.currency);
  const t = useMemo(() => {
    const revenue = readRows(v.revenue, POS);
    const cogs = readRows(v.cogs, POS);
    const opex = readRows(v.opex, POS);
    const other = readRows(v.other, ANY);
    const tax = checkNumber(v.taxRate, { min: 0, max: 100 });
    if (!revenue || !cogs || !opex || !other || tax.error) return null;
    return incomeStatement({ revenue, cogs, opex, other, taxRate: tax.value, places, rounding: v.rounding });
  }, [v, places]);
  const m = (d) => money(d, v.currency, locale);
  const doc = () => incomeDocument({ ...v, taxRateD: v.taxRate }, t, locale);
  const make = () => ({ html: doc(), fileName: `income-statement-${v.company || 'company'}-${v.periodEnd}.pdf`.replace(/[\\/:*?"<>|\s]+/g, '-'), title: `Income statement ${v.company}` });

  const form = (
    <>
      <div className="grid gap-3 sm:grid-cols-3">
        <TextField label="Company" id="company" value={v.company} onChange={f('company')} className="sm:col-span-2" />
        <LogoField value={v.logo} onChange={f('logo')} onError={setLogoError} />
        <DateField label="Period from" id="period-start" value={v.periodStart} onChange={f('periodStart')} />
        <DateField label="Period to" id="period-end" value={v.periodEnd} onChange={f('periodEnd')} />
        <CurrencyField id="doc-currency" value={v.currency} onChange={f('currency')} />
        <NumberField label="Income tax rate" id="tax-rate" suffix="%" value={v.taxRate} onChange={f('taxRate')} bounds={{ min: 0, max: 100 }} />
        <RoundingField id="doc-rounding" value={v.rounding} onChange={f('rounding')} />
      </div>
      <Section title="Revenue"><RowsEditor id="revenue" rows={v.revenue} onChange={f('revenue')} columns={POS} blank={line('')} addLabel="Add revenue" /></Section>
      <Section title="Cost of sales"><RowsEditor id="cogs" rows={v.cogs} onChange={f('cogs')} columns={POS} blank={line('')} addLabel="Add a cost" minRows={0} /></Section>
      <Section title="Operating expenses"><RowsEditor id="opex" rows={v.opex} onChange={f('opex')} columns={POS} blank={line('')} addLabel="Add an expense" minRows={0} /></Section>
      <Section title="Other income (+) and expenses (−)"><RowsEditor id="other" rows={v.other} onChange={f('other')} columns={ANY} blank={line('')} addLabel="Add an item" minRows={0} /></Section>
      <TextField label="Notes" id="doc-notes" multiline value={v.notes} onChange={f('notes')} />
    </>
  );
  const aside = t && (
    <>
      <dl className="grid grid-cols-2 gap-3">
        <Figure label="Gross profit" id="gross-profit" value={m(t.grossProfit)} formula={`revenue − cost of sales · margin ${percent(t.grossMargin, locale)}`} />
        <Figure label="Operating income" id="operating-income" value={m(t.operatingIncome)} formula={`gross profit − operating expenses · margin ${percent(t.operatingMargin, locale)}`} />
        <Figure label="Income before tax" id="pre-tax" value={m(t.preTax)} formula="operating income + other items" />
        <Figure label="Income tax" id="tax" value={m(t.tax)} formula="tax rate × income before tax; no tax on a loss" />
        <Figure label="Net income" id="net-income" strong value={m(t.netIncome)} formula={`income before tax − tax · margin ${percent(t.netMargin, locale)}`} />
      </dl>
      {logoError && <p className="text-sm text-err" role="alert">{logoError}</p>}
      <ExportPanel make={make} />
      <DocumentPreview html={doc()} />
    </>
  );
  return <FreeToolScreen id="income" title="Income statement" description="Profit and loss for a period, from revenue down to net income."
    form={form} aside={aside} error={t ? null : 'Some fields hold no valid number; they are marked in red.'} />;
}
