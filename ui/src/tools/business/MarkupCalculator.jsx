// The markup and margin calculator: from a cost and one of the price, the markup or the margin, the other
// two; markup is profit over cost, margin is profit over price.
import { useMemo } from 'react';
import { Choice } from '../../components/ui.jsx';
import { Figure, FreeToolScreen, fieldsOf, useKept } from '../FreeToolScreen.jsx';
import { CurrencyField, NumberField, RoundingField, checkNumber } from './fields.jsx';
import { currencyPlaces, money, percent, userLocale } from './format.js';
import { markup } from './formulas.js';

const MODES = [
  { id: 'price', label: 'I know the price' },
  { id: 'markup', label: 'I know the markup' },
  { id: 'margin', label: 'I know the margin' },
];
const initial = () => ({ mode: 'markup', cost: '80', price: '100', markup: '25', margin: '20', currency: 'USD', rounding: 'half-up' });

export default function MarkupCalculator() {
  const [v, setV] = useKept('business-markup', initial);
  const f = fieldsOf(v, setV);
  const locale = userLocale();
  const places = currencyPlaces(v.currency);
  const t = useMemo(() => {
    const cost = checkNumber(v.cost, { min: 0.01 });
    const given = v.mode === 'price' ? checkNumber(v.price, { min: 0.01 })
      : v.mode === 'markup' ? checkNumber(v.markup, { min: -100 }) : checkNumber(v.margin, { max: 99.99 });
    if (cost.error || given.error) return null;
    const arg = v.mode === 'price' ? { price: given.value } : v.mode === 'markup' ? { markupPct: given.value } : { marginPct: given.value };
    return markup({ cost: cost.value, ...arg, places, rounding: v.rounding });
  }, [v, places]);
  const m = (d) => money(d, v.currency, locale);
  const form = (
    <>
      <Choice idPrefix="choice" name="What is known" options={MODES} value={v.mode} onChange={f('mode')} />
      <div className="grid gap-3 sm:grid-cols-2">
        <NumberField label="Cost" id="cost" value={v.cost} onChange={f('cost')} bounds={{ min: 0.01 }} />
        {v.mode === 'price' && <NumberField label="Selling price" id="price" value={v.price} onChange={f('price')} bounds={{ min: 0.01 }} />}
        {v.mode === 'markup' && <NumberField label="Markup" id="markup" suffix="%" value={v.markup} onChange={f('markup')} bounds={{ min: -100 }} />}
        {v.mode === 'margin' && <NumberField label="Margin" id="margin" suffix="%" value={v.margin} onChange={f('margin')} bounds={{ max: 99.99 }} />}
        <CurrencyField id="doc-currency" value={v.currency} onChange={f('currency')} />
        <RoundingField id="doc-rounding" value={v.rounding} onChange={f('rounding')} />
      </div>
    </>
  );
  const aside = t && (
    <dl className="grid grid-cols-2 gap-3">
      <Figure label="Selling price" id="price" strong value={m(t.price)}
        formula={v.mode === 'markup' ? 'cost × (1 + markup)' : v.mode === 'margin' ? 'cost ÷ (1 − margin)' : 'as given'} />
      <Figure label="Profit" id="profit" value={m(t.profit)} formula="price − cost" />
      <Figure label="Markup" id="markup" value={percent(t.markup, locale)} formula="profit ÷ cost = margin ÷ (1 − margin)" />
      <Figure label="Margin" id="margin" value={percent(t.margin, locale)} formula="profit ÷ price = markup ÷ (1 + markup)" />
    </dl>
  );
  return <FreeToolScreen id="markup" title="Markup and margin" description="Price from cost and markup or margin, and one from the other."
    form={form} aside={aside} error={t ? null : 'Some fields hold no valid number; they are marked in red.'} />;
}
