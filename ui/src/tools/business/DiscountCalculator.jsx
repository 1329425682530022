// The discount calculator: a price after one discount or two in a row, the saving as an amount and as one
// overall percentage, and the tax on the reduced price.
import { useMemo } from 'react';
import { Figure, FreeToolScreen, fieldsOf, useKept } from '../FreeToolScreen.jsx';
import { CurrencyField, NumberField, RoundingField, checkNumber } from './fields.jsx';
import { currencyPlaces, money, percent, rate, userLocale } from './format.js';
import { discount } from './formulas.js';

const P = { min: 0, max: 100 };
const initial = () => ({ price: '100', first: '20', second: '0', tax: '0', currency: 'USD', rounding: 'half-up' });

export default function DiscountCalculator() {
  const [v, setV] = useKept('business-discount', initial);
  const f = fieldsOf(v, setV);
  const locale = userLocale();
  const places = currencyPlaces(v.currency);
  const t = useMemo(() => {
    const price = checkNumber(v.price, { min: 0 });
    const first = checkNumber(v.first, P);
    const second = checkNumber(v.second, P);
    const tax = checkNumber(v.tax, P);
    if (price.error || first.error || second.error || tax.error) return null;
    return discount({ price: price.value, first: first.value, second: second.value, tax: tax.value, places, rounding: v.rounding });
  }, [v, places]);
  const m = (d) => money(d, v.currency, locale);
  const form = (
    <div className="grid gap-3 sm:grid-cols-2">
      <NumberField label="Original price" id="price" value={v.price} onChange={f('price')} bounds={{ min: 0 }} />
      <CurrencyField id="doc-currency" value={v.currency} onChange={f('currency')} />
      <NumberField label="Discount" id="first" suffix="%" value={v.first} onChange={f('first')} bounds={P} />
      <NumberField label="Further discount on the reduced price" id="second" suffix="%" value={v.second} onChange={f('second')} bounds={P} />
      <NumberField label="Sales tax" id="tax" suffix="%" value={v.tax} onChange={f('tax')} bounds={P} />
      <RoundingField id="doc-rounding" value={v.rounding} onChange={f('rounding')} />
    </div>
  );
  const aside = t && (
    <dl className="grid grid-cols-2 gap-3">
      <Figure label="After the first discount" id="after-first" value={m(t.afterFirst)} formula={`price × (1 − ${rate(v.first, locale)})`} />
      <Figure label="Sale price" id="sale" strong value={m(t.sale)} formula={`× (1 − ${rate(v.second, locale)}), each step rounded`} />
      <Figure label="You save" id="savings" value={m(t.savings)} formula={`${percent(t.effective, locale)} of the price in all (not the sum of the two)`} />
      <Figure label="Tax" id="tax" value={m(t.tax)} formula={`${rate(v.tax, locale)} of the sale price`} />
      <Figure label="To pay" id="final" strong value={m(t.final)} formula="sale price + tax" />
    </dl>
  );
  return <FreeToolScreen id="discount" title="Discount" description="What a price comes to after discounts and tax."
    form={form} aside={aside} error={t ? null : 'Some fields hold no valid number; they are marked in red.'} />;
}
