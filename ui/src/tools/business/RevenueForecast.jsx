// The revenue forecast: monthly revenue from a starting month, growth and churn, month by month with the
// period's total, as a chart and a table.
import { useMemo } from 'react';
import { Figure, FreeToolScreen, fieldsOf, useKept } from '../FreeToolScreen.jsx';
import { Card } from '../../components/ui.jsx';
import { CurrencyField, NumberField, RoundingField, checkNumber } from './fields.jsx';
import { currencyPlaces, money, percent, userLocale } from './format.js';
import { percentOf, revenueForecast } from './formulas.js';

const initial = () => ({ start: '10000', growth: '5', churn: '1', months: '12', currency: 'USD', rounding: 'half-up' });

function Bars({ rows }) {
  const max = Math.max(...rows.map((r) => r.revenue.toNumber()), 0);
  if (!(max > 0)) return null;
  const w = 560;
  const h = 160;
  const bw = w / rows.length;
  return (
    <svg viewBox={`0 0 ${w} ${h}`} className="w-full" role="img" aria-label="Revenue by month">
      {rows.map((r, i) => {
        const bh = (r.revenue.toNumber() / max) * (h - 10);
        return <rect key={r.month} x={i * bw + 2} y={h - bh} width={Math.max(1, bw - 4)} height={bh} rx="2" className="fill-brand/80 dark:fill-night-brand/80" />;
      })}
    </svg>
  );
}

export default function RevenueForecast() {
  const [v, setV] = useKept('business-forecast', initial);
  const f = fieldsOf(v, setV);
  const locale = userLocale();
  const places = currencyPlaces(v.currency);
  const t = useMemo(() => {
    const start = checkNumber(v.start, { min: 0 });
    const growth = checkNumber(v.growth, { min: -100, max: 1000 });
    const churn = checkNumber(v.churn, { min: 0, max: 100 });
    const months = checkNumber(v.months, { min: 1, max: 120, integer: true });
    if (start.error || growth.error || churn.error || months.error) return { error: 'Some fields hold no valid number; they are marked in red.' };
    try {
      return revenueForecast({ start: start.value, growth: growth.value, churn: churn.value, months: Number(months.value.toPlain()), places, rounding: v.rounding });
    } catch (e) {
      return { error: e.message };
    }
  }, [v, places]);
  const m = (d) => money(d, v.currency, locale);
  const ok = !t.error;
  const change = ok && percentOf(t.last.minus(t.rows[0].revenue), t.rows[0].revenue);
  const form = (
    <div className="grid gap-3 sm:grid-cols-2">
      <NumberField label="Revenue in the first month" id="start" value={v.start} onChange={f('start')} bounds={{ min: 0 }} />
      <CurrencyField id="doc-currency" value={v.currency} onChange={f('currency')} />
      <NumberField label="Growth a month" id="growth" suffix="%" value={v.growth} onChange={f('growth')} bounds={{ min: -100, max: 1000 }} />
      <NumberField label="Churn a month" id="churn" suffix="%" value={v.churn} onChange={f('churn')} bounds={{ min: 0, max: 100 }} />
      <NumberField label="Months" id="months" value={v.months} onChange={f('months')} bounds={{ min: 1, max: 120, integer: true }} />
      <RoundingField id="doc-rounding" value={v.rounding} onChange={f('rounding')} />
    </div>
  );
  const aside = ok && (
    <>
      <dl className="grid grid-cols-2 gap-3">
        <Figure label={`Total over ${t.rows.length} months`} id="total" strong value={m(t.total)} formula="Σ monthly revenue" />
        <Figure label={`Month ${t.rows.length}`} id="last" value={m(t.last)} formula={`each month = previous × (1 + growth − churn), rounded; ${percent(change, locale)} over the period`} />
      </dl>
      <Card className="p-4"><Bars rows={t.rows} /></Card>
      <Card className="max-h-96 overflow-auto p-4">
        <table className="w-full text-sm tabular-nums" id="forecast-table">
          <thead><tr className="text-left text-xs text-muted"><th className="py-1 font-medium">Month</th><th className="text-right font-medium">Revenue</th></tr></thead>
          <tbody>{t.rows.map((r) => <tr key={r.month} className="border-t border-line dark:border-night-line"><td className="py-1">{r.month}</td><td className="text-right">{m(r.revenue)}</td></tr>)}</tbody>
        </table>
      </Card>
    </>
  );
  return <FreeToolScreen id="forecast" title="Revenue forecast" description="Where monthly revenue goes with steady growth and churn."
    form={form} aside={aside} error={ok ? null : t.error} />;
}
