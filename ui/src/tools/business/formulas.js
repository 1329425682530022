// The business tools' arithmetic, as pure functions of exact decimals. Every amount is rounded to the
// currency's minor unit at the step named in each function, with the rounding the user chose (half-up:
// halves away from zero; half-even: halves to the even cent); nothing is rounded anywhere else.
import { D, Decimal, ZERO, sum } from './decimal.js';

const HUNDRED = D(100);
const ONE = D(1);

/** Percent as a fraction, exact: 12.5 -> 0.125. */
const frac = (p) => {
  const d = D(p);
  return new Decimal(d.units, d.scale + 2);
};

/**
 * Invoice, estimate and receipt totals. Each line: net = qty × price × (1 − line discount %), rounded per line.
 * The document discount % is taken off each tax-rate group's net (rounded per group), and each group's tax is
 * rounded once on its discounted base, so the tax lines on the document add up to the tax total.
 */
export function documentTotals({ items, discount = '0', places = 2, rounding = 'half-up' }) {
  const lines = items.map((it) => {
    const gross = D(it.qty).times(it.price);
    const net = gross.times(ONE.minus(frac(it.discount || '0'))).round(places, rounding);
    return { gross: gross.round(places, rounding), net, tax: D(it.tax || '0') };
  });
  const subtotal = sum(lines.map((l) => l.net)).round(places);
  const groups = new Map();
  for (const l of lines) {
    const key = l.tax.toPlain();
    groups.set(key, (groups.get(key) || ZERO).plus(l.net));
  }
  const taxes = [];
  let discountTotal = ZERO;
  for (const [rate, base] of [...groups.entries()].sort((a, b) => D(a[0]).cmp(D(b[0])))) {
    const off = base.times(frac(discount)).round(places, rounding);
    const taxable = base.minus(off);
    const tax = taxable.times(frac(rate)).round(places, rounding);
    discountTotal = discountTotal.plus(off);
    taxes.push({ rate, base: taxable.round(places), tax });
  }
  const taxTotal = sum(taxes.map((t) => t.tax)).round(places);
  const discountAmount = discountTotal.round(places);
  const total = subtotal.minus(discountAmount).plus(taxTotal);
  return { lines, subtotal, discount: discountAmount, taxes, taxTotal, total };
}

/** A receipt: the document totals, and what was paid against them. */
export function receiptTotals({ paid = '0', ...rest }) {
  const t = documentTotals(rest);
  const p = D(paid).round(rest.places ?? 2, rest.rounding);
  const diff = p.minus(t.total);
  return { ...t, paid: p, change: diff.isNeg() ? ZERO.round(rest.places ?? 2) : diff, balance: diff.isNeg() ? diff.neg() : ZERO.round(rest.places ?? 2) };
}

/** A payslip: earnings (hours × rate, per row), percentage deductions of gross (per row) and fixed ones. */
export function payslip({ earnings, percentDeductions = [], fixedDeductions = [], places = 2, rounding = 'half-up' }) {
  const earned = earnings.map((e) => ({ ...e, amount: D(e.qty).times(e.rate).round(places, rounding) }));
  const gross = sum(earned.map((e) => e.amount)).round(places);
  const percent = percentDeductions.map((d) => ({ ...d, amount: gross.times(frac(d.percent)).round(places, rounding) }));
  const fixed = fixedDeductions.map((d) => ({ ...d, amount: D(d.amount).round(places, rounding) }));
  const deductions = sum([...percent, ...fixed].map((d) => d.amount)).round(places);
  return { earnings: earned, percent, fixed, gross, deductions, net: gross.minus(deductions) };
}

/** An expense report: totals by category, what is reimbursable, and what is due after the advance. */
export function expenseReport({ rows, advance = '0', places = 2, rounding = 'half-up' }) {
  const items = rows.map((r) => ({ ...r, amount: D(r.amount).round(places, rounding) }));
  const byCategory = new Map();
  for (const r of items) byCategory.set(r.category, (byCategory.get(r.category) || ZERO.round(places)).plus(r.amount));
  const total = sum(items.map((r) => r.amount)).round(places);
  const reimbursable = sum(items.filter((r) => r.reimbursable).map((r) => r.amount)).round(places);
  const adv = D(advance).round(places, rounding);
  return { items, categories: [...byCategory.entries()].map(([category, amount]) => ({ category, amount })), total, reimbursable, advance: adv, due: reimbursable.minus(adv) };
}

/** Share of `part` in `whole` in percent with two decimals, or null when the whole is zero. */
export function percentOf(part, whole, rounding = 'half-up') {
  const w = D(whole);
  if (w.isZero()) return null;
  return D(part).times(HUNDRED).div(w, 2, rounding);
}

/** An income statement: gross profit, operating income, income before tax, tax on a profit, net income. */
export function incomeStatement({ revenue, cogs, opex, other = [], taxRate = '0', places = 2, rounding = 'half-up' }) {
  const tot = (l) => sum(l.map((x) => D(x.amount))).round(places, rounding);
  const revenueTotal = tot(revenue);
  const cogsTotal = tot(cogs);
  const opexTotal = tot(opex);
  const otherTotal = tot(other);
  const grossProfit = revenueTotal.minus(cogsTotal);
  const operatingIncome = grossProfit.minus(opexTotal);
  const preTax = operatingIncome.plus(otherTotal);
  const tax = preTax.isNeg() ? ZERO.round(places) : preTax.times(frac(taxRate)).round(places, rounding);
  const netIncome = preTax.minus(tax);
  return {
    revenueTotal, cogsTotal, opexTotal, otherTotal, grossProfit, operatingIncome, preTax, tax, netIncome,
    grossMargin: percentOf(grossProfit, revenueTotal, rounding),
    operatingMargin: percentOf(operatingIncome, revenueTotal, rounding),
    netMargin: percentOf(netIncome, revenueTotal, rounding),
  };
}

/**
 * A savings plan: the monthly surplus, the savings rate, and month by month the balance (interest at the annual
 * rate / 12 on the balance, rounded, then the surplus added) until the goal is reached or `maxMonths` pass.
 */
export function financialPlan({ income, expenses, savings = '0', goal = '0', annualReturn = '0', places = 2, rounding = 'half-up', maxMonths = 600 }) {
  const incomeTotal = sum(income.map((x) => D(x.amount))).round(places);
  const expenseTotal = sum(expenses.map((x) => D(x.amount))).round(places);
  const surplus = incomeTotal.minus(expenseTotal);
  const monthly = frac(annualReturn).div(12, 12, rounding);
  const target = D(goal).round(places);
  let balance = D(savings).round(places);
  const months = [];
  let reachedIn = balance.cmp(target) >= 0 ? 0 : null;
  for (let m = 1; m <= maxMonths && reachedIn === null; m++) {
    const interest = balance.isNeg() ? ZERO.round(places) : balance.times(monthly).round(places, rounding);
    balance = balance.plus(interest).plus(surplus);
    months.push({ month: m, interest, balance });
    if (balance.cmp(target) >= 0) reachedIn = m;
  }
  return { incomeTotal, expenseTotal, surplus, savingsRate: percentOf(surplus, incomeTotal, rounding), months, reachedIn };
}

/** Square root of a non-negative decimal to `places` decimals, rounded half-up. */
export function sqrt(x, places) {
  const d = D(x);
  if (d.isNeg()) throw new Error('square root of a negative number');
  // isqrt(units × 10^(2(places+1) − scale)) has places+1 decimals; the extra one rounds.
  const shift = 2 * (places + 1) - d.scale;
  let n = shift >= 0 ? d.units * 10n ** BigInt(shift) : d.units / 10n ** BigInt(-shift);
  let r = 0n;
  if (n > 0n) {
    r = BigInt(Math.floor(Math.sqrt(Number(n))));
    while (r * r > n) r -= 1n;
    while ((r + 1n) * (r + 1n) <= n) r += 1n;
  }
  return new Decimal(r, places + 1).round(places, 'half-up');
}

/**
 * Three-point (PERT) task estimates: E = (O + 4M + P) / 6 and σ = (P − O) / 6 per task; the project's E is the
 * sum and its σ the root of the summed variances. The buffered estimate is E + k·σ; the cost is hours × rate.
 */
export function taskEstimate({ tasks, rate = '0', k = '1', places = 2, rounding = 'half-up' }) {
  const rows = tasks.map((t) => {
    const o = D(t.optimistic);
    const m = D(t.likely);
    const p = D(t.pessimistic);
    if (o.cmp(m) > 0 || m.cmp(p) > 0) throw new Error(`"${t.name}": the estimates must be optimistic ≤ most likely ≤ pessimistic`);
    return { ...t, expected: o.plus(m.times(4)).plus(p).div(6, 2, rounding), sigma: p.minus(o).div(6, 2, rounding), spread: p.minus(o) };
  });
  const expected = sum(tasks.map((t) => D(t.optimistic).plus(D(t.likely).times(4)).plus(t.pessimistic))).div(6, 2, rounding);
  const sigma = sqrt(sum(rows.map((r) => r.spread.times(r.spread))), 4).div(6, 2, rounding);
  const buffered = expected.plus(sigma.times(k)).round(2, rounding);
  return { rows, expected, sigma, buffered, cost: expected.times(rate).round(places, rounding), bufferedCost: buffered.times(rate).round(places, rounding) };
}

/** A monthly revenue forecast: month 1 is the starting revenue, each next month × (1 + growth % − churn %), rounded. */
export function revenueForecast({ start, growth = '0', churn = '0', months = 12, places = 2, rounding = 'half-up' }) {
  const factor = ONE.plus(frac(growth)).minus(frac(churn));
  if (factor.isNeg()) throw new Error('Growth less churn cannot be below -100%.');
  const rows = [];
  let r = D(start).round(places, rounding);
  for (let m = 1; m <= months; m++) {
    if (m > 1) r = r.times(factor).round(places, rounding);
    rows.push({ month: m, revenue: r });
  }
  const total = sum(rows.map((x) => x.revenue)).round(places);
  return { rows, total, last: rows.length ? rows[rows.length - 1].revenue : ZERO, factor };
}

/**
 * A project's cost and price: labour (hours × rate per row) and other costs; overhead % of the direct cost;
 * contingency % of direct + overhead; the price that leaves the target margin % of the price as profit.
 */
export function projectCost({ labour, costs = [], overhead = '0', contingency = '0', margin = '0', places = 2, rounding = 'half-up' }) {
  const lab = labour.map((l) => ({ ...l, amount: D(l.hours).times(l.rate).round(places, rounding) }));
  const labourTotal = sum(lab.map((l) => l.amount)).round(places);
  const otherTotal = sum(costs.map((c) => D(c.amount))).round(places, rounding);
  const direct = labourTotal.plus(otherTotal);
  const overheadAmount = direct.times(frac(overhead)).round(places, rounding);
  const contingencyAmount = direct.plus(overheadAmount).times(frac(contingency)).round(places, rounding);
  const totalCost = direct.plus(overheadAmount).plus(contingencyAmount);
  const m = frac(margin);
  if (m.cmp(ONE) >= 0) throw new Error('The margin must be below 100%.');
  const price = totalCost.div(ONE.minus(m), places, rounding);
  return { labour: lab, labourTotal, otherTotal, direct, overhead: overheadAmount, contingency: contingencyAmount, totalCost, price, profit: price.minus(totalCost) };
}

/** A price after one or two successive discounts, then tax on the discounted price. */
export function discount({ price, first = '0', second = '0', tax = '0', places = 2, rounding = 'half-up' }) {
  const p = D(price).round(places, rounding);
  const afterFirst = p.times(ONE.minus(frac(first))).round(places, rounding);
  const sale = afterFirst.times(ONE.minus(frac(second))).round(places, rounding);
  const savings = p.minus(sale);
  const taxAmount = sale.times(frac(tax)).round(places, rounding);
  return { price: p, afterFirst, sale, savings, effective: percentOf(savings, p, rounding), tax: taxAmount, final: sale.plus(taxAmount) };
}

/**
 * Markup and margin from a cost and one of: price, markup % (profit over cost) or margin % (profit over
 * price). margin = markup / (1 + markup), markup = margin / (1 − margin).
 */
export function markup({ cost, price, markupPct, marginPct, places = 2, rounding = 'half-up' }) {
  const c = D(cost);
  let p;
  if (price != null) p = D(price);
  else if (markupPct != null) p = c.times(ONE.plus(frac(markupPct))).round(places, rounding);
  else if (marginPct != null) {
    const m = frac(marginPct);
    if (m.cmp(ONE) >= 0) throw new Error('The margin must be below 100%.');
    p = c.div(ONE.minus(m), places, rounding);
  } else throw new Error('give a price, a markup or a margin');
  const profit = p.minus(c);
  return { cost: c, price: p, profit, markup: percentOf(profit, c, rounding), margin: percentOf(profit, p, rounding) };
}

/** markup % -> margin %, and back, each to two decimals. */
export const marginFromMarkup = (m, rounding = 'half-up') => D(m).times(HUNDRED).div(HUNDRED.plus(m), 2, rounding);
export function markupFromMargin(m, rounding = 'half-up') {
  if (D(m).cmp(HUNDRED) >= 0) throw new Error('The margin must be below 100%.');
  return D(m).times(HUNDRED).div(HUNDRED.minus(m), 2, rounding);
}
