// The project cost calculator: labour by role and other costs, overhead and contingency on top, and the price
// that leaves the target margin.
import { useMemo } from 'react';
import { Figure, FreeToolScreen, fieldsOf, useKept } from '../FreeToolScreen.jsx';
import { CurrencyField, NumberField, RoundingField, RowsEditor, Section, checkNumber, readRows } from './fields.jsx';
import { currencyPlaces, money, percent, userLocale } from './format.js';
import { projectCost } from './formulas.js';

const LABOUR = [
  { key: 'role', label: 'Role', kind: 'text', width: '45%' },
  { key: 'hours', label: 'Hours', kind: 'number', bounds: { min: 0 }, width: '25%' },
  { key: 'rate', label: 'Rate', kind: 'number', bounds: { min: 0 }, width: '25%' },
];
const COSTS = [
  { key: 'label', label: 'Materials, licences, travel…', kind: 'text', width: '65%' },
  { key: 'amount', label: 'Amount', kind: 'number', bounds: { min: 0 }, width: '30%' },
];
const initial = () => ({
  currency: 'USD', rounding: 'half-up', overhead: '15', contingency: '10', margin: '20',
  labour: [{ role: 'Developer', hours: '40', rate: '75' }], costs: [{ label: 'Materials', amount: '0' }],
});

export default function ProjectCostCalculator() {
  const [v, setV] = useKept('business-project-cost', initial);
  const f = fieldsOf(v, setV);
  const locale = userLocale();
  const places = currencyPlaces(v.currency);
  const t = useMemo(() => {
    const labour = readRows(v.labour, LABOUR);
    const costs = readRows(v.costs, COSTS);
    const o = checkNumber(v.overhead, { min: 0, max: 1000 });
    const c = checkNumber(v.contingency, { min: 0, max: 1000 });
    const mg = checkNumber(v.margin, { min: 0, max: 99.99 });
    if (!labour || !costs || o.error || c.error || mg.error) return null;
    return projectCost({ labour, costs, overhead: o.value, contingency: c.value, margin: mg.value, places, rounding: v.rounding });
  }, [v, places]);
  const m = (d) => money(d, v.currency, locale);
  const form = (
    <>
      <Section title="Labour"><RowsEditor id="labour" rows={v.labour} onChange={f('labour')} columns={LABOUR} blank={{ role: '', hours: '0', rate: '0' }} addLabel="Add a role" minRows={0} /></Section>
      <Section title="Other costs"><RowsEditor id="costs" rows={v.costs} onChange={f('costs')} columns={COSTS} blank={{ label: '', amount: '0' }} addLabel="Add a cost" minRows={0} /></Section>
      <div className="grid gap-3 sm:grid-cols-3">
        <NumberField label="Overhead" id="overhead" suffix="%" value={v.overhead} onChange={f('overhead')} bounds={{ min: 0, max: 1000 }} />
        <NumberField label="Contingency" id="contingency" suffix="%" value={v.contingency} onChange={f('contingency')} bounds={{ min: 0, max: 1000 }} />
        <NumberField label="Target margin" id="margin" suffix="%" value={v.margin} onChange={f('margin')} bounds={{ min: 0, max: 99.99 }} />
        <CurrencyField id="doc-currency" value={v.currency} onChange={f('currency')} />
        <RoundingField id="doc-rounding" value={v.rounding} onChange={f('rounding')} />
      </div>
    </>
  );
  const aside = t && (
    <dl className="grid grid-cols-2 gap-3">
      <Figure label="Labour" id="labour" value={m(t.labourTotal)} formula="Σ hours × rate, each rounded" />
      <Figure label="Direct cost" id="direct" value={m(t.direct)} formula="labour + other costs" />
      <Figure label="Overhead" id="overhead" value={m(t.overhead)} formula={`${percent(v.overhead, locale)} of direct cost`} />
      <Figure label="Contingency" id="contingency" value={m(t.contingency)} formula={`${percent(v.contingency, locale)} of direct cost + overhead`} />
      <Figure label="Total cost" id="total-cost" value={m(t.totalCost)} formula="direct + overhead + contingency" />
      <Figure label="Price" id="price" strong value={m(t.price)} formula={`total cost ÷ (1 − ${percent(v.margin, locale)}); profit ${m(t.profit)}`} />
    </dl>
  );
  return <FreeToolScreen id="project-cost" title="Project cost" description="What a project costs, and what to charge for the margin you want."
    form={form} aside={aside} error={t ? null : 'Some fields hold no valid number; they are marked in red.'} />;
}
