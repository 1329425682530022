// The financial planner: a monthly budget of income and expenses, the savings rate, and month by month the
// savings with interest until a goal is reached, and the PDF.
import { useMemo } from 'react';
import { DocumentPreview, ExportPanel, Figure, FreeToolScreen, fieldsOf, useKept } from '../FreeToolScreen.jsx';
import { planDocument } from './documents.js';
import { CurrencyField, NumberField, RoundingField, RowsEditor, Section, TextField, checkNumber, readRows } from './fields.jsx';
import { currencyPlaces, isoDay, money, percent, userLocale } from './format.js';
import { financialPlan } from './formulas.js';

const COLS = [
  { key: 'label', label: 'Item', kind: 'text', width: '65%' },
  { key: 'amount', label: 'Per month', kind: 'number', bounds: { min: 0 }, width: '30%' },
];
const MAX_MONTHS = 600;

const initial = () => ({
  name: '', currency: 'USD', rounding: 'half-up', savings: '0', goal: '10000', annualReturn: '0', notes: '',
  income: [{ label: 'Salary', amount: '0' }], expenses: [{ label: 'Rent', amount: '0' }, { label: 'Food', amount: '0' }],
});

export default function FinancialPlanner() {
  const [v, setV] = useKept('business-planner', initial);
  const f = fieldsOf(v, setV);
  const locale = userLocale();
  const places = currencyPlaces(v.currency);
  const t = useMemo(() => {
    const income = readRows(v.income, COLS);
    const expenses = readRows(v.expenses, COLS);
    const savings = checkNumber(v.savings, { min: 0 });
    const goal = checkNumber(v.goal, { min: 0 });
    const ret = checkNumber(v.annualReturn, { min: 0, max: 100 });
    if (!income || !expenses || savings.error || goal.error || ret.error) return null;
    return { ...financialPlan({ income, expenses, savings: savings.value, goal: goal.value, annualReturn: ret.value, places, rounding: v.rounding, maxMonths: MAX_MONTHS }), goal: goal.value, ret: ret.value };
  }, [v, places]);
  const m = (d) => money(d, v.currency, locale);
  const doc = () => planDocument({ ...v, date: isoDay(), goalD: t.goal, returnD: t.ret, maxMonths: MAX_MONTHS }, t, locale);
  const make = () => ({ html: doc(), fileName: `financial-plan-${v.name || 'plan'}.pdf`.replace(/[\\/:*?"<>|\s]+/g, '-'), title: `Financial plan ${v.name}` });
  const reached = t && (t.reachedIn == null ? `Not within ${MAX_MONTHS / 12} years` : t.reachedIn === 0 ? 'Already reached'
    : `${t.reachedIn} months (${Math.floor(t.reachedIn / 12)} y ${t.reachedIn % 12} m)`);

  const form = (
    <>
      <div className="grid gap-3 sm:grid-cols-3">
        <TextField label="Plan for" id="plan-name" value={v.name} onChange={f('name')} />
        <CurrencyField id="doc-currency" value={v.currency} onChange={f('currency')} />
        <RoundingField id="doc-rounding" value={v.rounding} onChange={f('rounding')} />
        <NumberField label="Savings today" id="savings" value={v.savings} onChange={f('savings')} bounds={{ min: 0 }} />
        <NumberField label="Savings goal" id="goal" value={v.goal} onChange={f('goal')} bounds={{ min: 0 }} />
        <NumberField label="Return a year" id="return" suffix="%" value={v.annualReturn} onChange={f('annualReturn')} bounds={{ min: 0, max: 100 }} />
      </div>
      <Section title="Monthly income"><RowsEditor id="income" rows={v.income} onChange={f('income')} columns={COLS} blank={{ label: '', amount: '0' }} addLabel="Add income" /></Section>
      <Section title="Monthly expenses"><RowsEditor id="expenses" rows={v.expenses} onChange={f('expenses')} columns={COLS} blank={{ label: '', amount: '0' }} addLabel="Add an expense" minRows={0} /></Section>
      <TextField label="Notes" id="doc-notes" multiline value={v.notes} onChange={f('notes')} />
    </>
  );
  const aside = t && (
    <>
      <dl className="grid grid-cols-2 gap-3">
        <Figure label="Monthly surplus" id="surplus" strong value={m(t.surplus)} formula="income − expenses" />
        <Figure label="Savings rate" id="savings-rate" value={percent(t.savingsRate, locale)} formula="surplus ÷ income" />
        <Figure label="Goal reached after" id="reached" value={reached} formula="balance × (1 + return ÷ 12), rounded, + surplus, each month" />
        <Figure label="Balance then" id="balance" value={t.months.length ? m(t.months[t.months.length - 1].balance) : '—'} formula={t.reachedIn == null ? `after ${MAX_MONTHS} months` : undefined} />
      </dl>
      <ExportPanel make={make} />
      <DocumentPreview html={doc()} />
    </>
  );
  return <FreeToolScreen id="planner" title="Financial planner" description="A monthly budget and how long a savings goal takes."
    form={form} aside={aside} error={t ? null : 'Some fields hold no valid number; they are marked in red.'} />;
}
