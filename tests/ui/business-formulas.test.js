// The business tools' arithmetic, against cases worked by hand. Amounts are compared as their exact decimal
// text, so a drift of a cent or a binary-float residue shows as a failure.
import { D, parseDecimal } from '../../ui/src/tools/business/decimal.js';
import * as F from '../../ui/src/tools/business/formulas.js';
import { escapeHtml, money, percent, rate, unitMoney } from '../../ui/src/tools/business/format.js';

const s = (d) => (d == null ? null : d.toString());

// Three lines at 20 %, 5 % and 0 % tax, one with a 10 % line discount, and 5 % off the whole invoice.
const INVOICE = {
  items: [
    { qty: '3', price: '19.99', discount: '0', tax: '20' },
    { qty: '2.5', price: '8.10', discount: '10', tax: '5' },
    { qty: '1', price: '100.00', discount: '0', tax: '0' },
  ],
  discount: '5',
};

const CASES = [
  // 59.97 | 20.25 × 0.9 = 18.225 -> 18.23 | 100.00; subtotal 178.20. Discount per rate: 2.9985 -> 3.00,
  // 0.9115 -> 0.91, 5.00. Tax: 56.97 × 20 % = 11.394 -> 11.39; 17.32 × 5 % = 0.866 -> 0.87. 178.20 - 8.91 + 12.26.
  ['invoice, mixed tax rates and a discount, half-up', () => F.documentTotals({ ...INVOICE, rounding: 'half-up' }),
    (r) => [s(r.lines[1].net), s(r.subtotal), s(r.discount), r.taxes.map((t) => `${t.rate}:${t.base}:${t.tax}`), s(r.taxTotal), s(r.total)],
    ['18.23', '178.20', '8.91', ['0:95.00:0.00', '5:17.32:0.87', '20:56.97:11.39'], '12.26', '181.55']],
  // Half-even keeps 18.225 at 18.22; 17.31 × 5 % = 0.8655 -> 0.87 (above the half).
  ['invoice, the same lines, half-even', () => F.documentTotals({ ...INVOICE, rounding: 'half-even' }),
    (r) => [s(r.lines[1].net), s(r.subtotal), s(r.discount), s(r.taxTotal), s(r.total)],
    ['18.22', '178.19', '8.91', '12.26', '181.54']],
  ['0.1 + 0.2 on prices is 0.30', () => F.documentTotals({ items: [{ qty: '1', price: '0.1' }, { qty: '1', price: '0.2' }] }),
    (r) => [s(r.subtotal), s(r.total)], ['0.30', '0.30']],
  ['a yen invoice has no minor unit', () => F.documentTotals({ items: [{ qty: '3', price: '333.5', tax: '10' }], places: 0 }),
    (r) => [s(r.subtotal), s(r.taxTotal), s(r.total)], ['1001', '100', '1101']],
  ['a receipt paid with more gives change', () => F.receiptTotals({ items: [{ qty: '2', price: '4.75', tax: '8' }], paid: '20' }),
    (r) => [s(r.total), s(r.change), s(r.balance)], ['10.26', '9.74', '0.00']],
  // 160 × 25.50 + 10 × 38.25 = 4462.50; 18 % = 803.25, 7.65 % = 341.38125 -> 341.38, 5 % = 223.125 -> 223.13; + 120.
  ['payslip', () => F.payslip({
    earnings: [{ label: 'Regular', qty: '160', rate: '25.50' }, { label: 'Overtime', qty: '10', rate: '38.25' }],
    percentDeductions: [{ label: 'Income tax', percent: '18' }, { label: 'Social security', percent: '7.65' }, { label: 'Pension', percent: '5' }],
    fixedDeductions: [{ label: 'Health plan', amount: '120' }],
  }), (r) => [s(r.gross), r.percent.map((d) => s(d.amount)), s(r.deductions), s(r.net)],
  ['4462.50', ['803.25', '341.38', '223.13'], '1487.76', '2974.74']],
  ['payslip pension at half-even', () => F.payslip({ earnings: [{ qty: '1', rate: '4462.50' }], percentDeductions: [{ percent: '5' }], rounding: 'half-even' }),
    (r) => [s(r.percent[0].amount)], ['223.12']],
  ['expense report', () => F.expenseReport({
    rows: [
      { category: 'Travel', amount: '120.40', reimbursable: true }, { category: 'Meals', amount: '18.90', reimbursable: true },
      { category: 'Travel', amount: '35.10', reimbursable: true }, { category: 'Lodging', amount: '289', reimbursable: false },
    ],
    advance: '100',
  }), (r) => [r.categories.map((c) => `${c.category}:${c.amount}`), s(r.total), s(r.reimbursable), s(r.due)],
  [['Travel:155.50', 'Meals:18.90', 'Lodging:289.00'], '463.40', '174.40', '74.40']],
  // Revenue 125000.50, COGS 52500.25 -> gross profit 72500.25; opex 46500.75 -> 25999.50; interest -1200 ->
  // 24799.50; 21 % = 5207.895 -> 5207.90; net 19591.60. Margins 58.00 %, 20.80 %, 15.67 %.
  ['income statement', () => F.incomeStatement({
    revenue: [{ amount: '120000' }, { amount: '5000.50' }], cogs: [{ amount: '50000' }, { amount: '2500.25' }],
    opex: [{ amount: '30000' }, { amount: '12000' }, { amount: '4500.75' }], other: [{ amount: '-1200' }], taxRate: '21',
  }), (r) => [s(r.grossProfit), s(r.operatingIncome), s(r.preTax), s(r.tax), s(r.netIncome), s(r.grossMargin), s(r.operatingMargin), s(r.netMargin)],
  ['72500.25', '25999.50', '24799.50', '5207.90', '19591.60', '58.00', '20.80', '15.67']],
  ['a loss pays no tax', () => F.incomeStatement({ revenue: [{ amount: '100' }], cogs: [{ amount: '150' }], opex: [], taxRate: '21' }),
    (r) => [s(r.preTax), s(r.tax), s(r.netIncome)], ['-50.00', '0.00', '-50.00']],
  ['markup from cost and price', () => F.markup({ cost: '80', price: '100' }), (r) => [s(r.markup), s(r.margin), s(r.profit)], ['25.00', '20.00', '20']],
  ['price from a 25 % markup', () => F.markup({ cost: '80', markupPct: '25' }), (r) => [s(r.price), s(r.margin)], ['100.00', '20.00']],
  ['price from a 40 % margin', () => F.markup({ cost: '10', marginPct: '40' }), (r) => [s(r.price), s(r.markup)], ['16.67', '66.70']],
  ['markup 25 % <-> margin 20 %', () => [F.marginFromMarkup('25'), F.markupFromMargin('20')], (r) => r.map(s), ['20.00', '25.00']],
  // 10000, × 1.03 = 10300, 10609, 10927.27, 11255.0881 -> 11255.09.
  ['forecast, 5 % growth and 2 % churn a month', () => F.revenueForecast({ start: '10000', growth: '5', churn: '2', months: 5 }),
    (r) => [r.rows.map((x) => s(x.revenue)), s(r.total)],
    [['10000.00', '10300.00', '10609.00', '10927.27', '11255.09'], '53091.36']],
  // Labour 3000 + 750; other 1549.99; overhead 15 % of 5299.99 = 794.9985 -> 795.00; contingency 10 % of 6094.99
  // = 609.499 -> 609.50; cost 6704.49; price 6704.49 / 0.8 = 8380.6125 -> 8380.61.
  ['project cost and price', () => F.projectCost({
    labour: [{ hours: '40', rate: '75' }, { hours: '12.5', rate: '60' }], costs: [{ amount: '1200' }, { amount: '349.99' }],
    overhead: '15', contingency: '10', margin: '20',
  }), (r) => [s(r.labourTotal), s(r.direct), s(r.overhead), s(r.contingency), s(r.totalCost), s(r.price), s(r.profit)],
  ['3750.00', '5299.99', '795.00', '609.50', '6704.49', '8380.61', '1676.12']],
  // 80 - 25 % = 60, - 10 % = 54; saved 26 = 32.50 %; tax 8 % = 4.32.
  ['stacked discounts and tax', () => F.discount({ price: '80', first: '25', second: '10', tax: '8' }),
    (r) => [s(r.afterFirst), s(r.sale), s(r.savings), s(r.effective), s(r.tax), s(r.final)], ['60.00', '54.00', '26.00', '32.50', '4.32', '58.32']],
  // (4 + 24 + 14) / 6 = 7, (2 + 12 + 4) / 6 = 3, (8 + 48 + 20) / 6 = 12.67; total 136 / 6 = 22.67;
  // σ = √(10² + 2² + 12²) / 6 = √248 / 6 = 2.62; 22.67 h × 85 = 1926.95.
  ['three-point task estimate', () => F.taskEstimate({
    tasks: [{ name: 'Design', optimistic: '4', likely: '6', pessimistic: '14' }, { name: 'Review', optimistic: '2', likely: '3', pessimistic: '4' },
      { name: 'Build', optimistic: '8', likely: '12', pessimistic: '20' }],
    rate: '85',
  }), (r) => [r.rows.map((x) => s(x.expected)), s(r.expected), s(r.sigma), s(r.buffered), s(r.cost)],
  [['7.00', '3.00', '12.67'], '22.67', '2.62', '25.29', '1926.95']],
  // Surplus 4500 - 2500 = 2000; at 6 % a year (0.5 % a month) the balance passes 20000 in month 8.
  ['savings plan', () => F.financialPlan({
    income: [{ amount: '4200' }, { amount: '300' }], expenses: [{ amount: '1500' }, { amount: '400' }, { amount: '250' }, { amount: '350' }],
    savings: '5000', goal: '20000', annualReturn: '6',
  }), (r) => [s(r.surplus), s(r.savingsRate), r.reachedIn, s(r.months[1].balance), s(r.months[7].balance)],
  ['2000.00', '44.44', 8, '9060.13', '21486.35']],
  ['a plan that never saves is not reached', () => F.financialPlan({ income: [{ amount: '100' }], expenses: [{ amount: '100' }], goal: '1', maxMonths: 24 }),
    (r) => [r.reachedIn, r.months.length], [null, 24]],
];

test.each(CASES)('%s', (_name, run, pick, want) => {
  expect(pick(run())).toEqual(want);
});

test('decimal reading and rounding', () => {
  const table = [
    ['1.005', 2, 'half-up', '1.01'], ['1.005', 2, 'half-even', '1.00'], ['1.015', 2, 'half-even', '1.02'],
    ['-2.5', 0, 'half-up', '-3'], ['-2.5', 0, 'half-even', '-2'], ['0.125', 2, 'half-even', '0.12'],
  ];
  for (const [text, places, mode, want] of table) expect(parseDecimal(text).round(places, mode).toString()).toBe(want);
  // Only the locale's own decimal mark is read, so a thousands separator is refused rather than misread.
  expect(parseDecimal('1,000')).toBeNull();
  expect(parseDecimal('1.000', ',')).toBeNull();
  expect(parseDecimal('1234,5', ',').toString()).toBe('1234.5');
  for (const bad of ['', '.', '1.2.3', '1e3', '12a', '1 000', '0x10', 'NaN', '--1']) expect(parseDecimal(bad)).toBeNull();
  expect(D('0.1').plus('0.2').toString()).toBe('0.3');
  expect(D('1').div('3', 4).toString()).toBe('0.3333');
  expect(() => F.markup({ cost: '10', marginPct: '100' })).toThrow('The margin must be below 100%.');
  expect(() => F.revenueForecast({ start: '100', growth: '-90', churn: '20' })).toThrow('Growth less churn cannot be below -100%.');
  expect(F.revenueForecast({ start: '100', growth: '-90', churn: '10', months: 3 }).rows.map((r) => r.revenue.toString())).toEqual(['100.00', '0.00', '0.00']);
});

test('money is formatted for the locale and user text is escaped', () => {
  expect(money(D('1234.5'), 'EUR', 'de-DE')).toBe('1.234,50\u00a0€');
  expect(money(D('1234.5'), 'USD', 'en-US')).toBe('$1,234.50');
  expect(money(D('-0.1'), 'USD', 'en-US')).toBe('-$0.10');
  expect(escapeHtml('<img src=x onerror="alert(1)"> & \'q\'')).toBe('&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; &#39;q&#39;');
});

test('entered rates and unit prices keep the decimals they were given; computed percentages keep two', () => {
  const cases = [
    [rate('8.875', 'en-US'), '8.875%'],
    [rate('20', 'en-US'), '20%'],
    [rate('7.650', 'en-US'), '7.65%'],
    [rate(D('12.5'), 'de-DE'), '12,5\u00a0%'],
    [percent(D('8.875'), 'en-US'), '8.88%'],
    [unitMoney('33.335', 'USD', 'en-US'), '$33.335'],
    [unitMoney('19.9', 'USD', 'en-US'), '$19.90'],
    [unitMoney(D('1234.5'), 'EUR', 'de-DE'), '1.234,50\u00a0€'],
    [unitMoney('0.123456', 'JPY', 'en-US'), '¥0.123456'],
    [unitMoney('150', 'JPY', 'en-US'), '¥150'],
  ];
  for (const [got, want] of cases) expect(got).toBe(want);
});
