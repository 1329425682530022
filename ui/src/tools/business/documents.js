// The business documents as HTML, one A4 page wide. Every text the user typed goes through escapeHtml (or
// escapeLines); the only markup is ours. The logo is only ever a PNG or JPEG data URL checked when picked.
import { escapeHtml as e, escapeLines, longDate, money, number, percent, rate, unitMoney } from './format.js';

const CSS = `
*{box-sizing:border-box}
html,body{margin:0;padding:0;background:#fff}
body{font-family:"Liberation Sans","Nimbus Sans",Helvetica,Arial,sans-serif;color:#1e293b;font-size:12px;line-height:1.45;padding:56px 56px 48px}
.head{display:flex;justify-content:space-between;align-items:flex-start;gap:24px;margin-bottom:28px}
.logo{max-height:64px;max-width:180px;display:block;margin-bottom:10px}
h1{font-size:26px;margin:0 0 4px;color:#0f172a;letter-spacing:.5px}
.muted{color:#64748b}
.meta{border-collapse:collapse}
.meta td{padding:2px 0 2px 16px;text-align:right}
.meta td:first-child{color:#64748b;padding-left:0;text-align:left}
.parties{display:flex;gap:32px;margin-bottom:24px}
.party{flex:1}
.label{font-size:10px;font-weight:700;text-transform:uppercase;letter-spacing:.6px;color:#64748b;margin-bottom:4px}
.name{font-weight:700;font-size:13px}
table.items{width:100%;border-collapse:collapse;margin-bottom:18px}
table.items th{background:#1d4ed8;color:#fff;font-size:10.5px;font-weight:700;text-align:left;padding:7px 8px}
table.items td{padding:7px 8px;border-bottom:1px solid #e2e8f0;vertical-align:top}
table.items .n{text-align:right;white-space:nowrap}
table.items tr.sub td{font-weight:700;background:#f1f5f9}
.totals{margin-left:auto;width:300px;border-collapse:collapse;margin-bottom:20px}
.totals td{padding:5px 8px}
.totals td.n{text-align:right;white-space:nowrap}
.totals tr.grand td{border-top:2px solid #0f172a;font-weight:700;font-size:14px;padding-top:8px}
.notes{border-top:1px solid #e2e8f0;padding-top:12px;margin-top:8px}
.sign{display:flex;gap:40px;margin-top:48px}
.sign div{flex:1;border-top:1px solid #94a3b8;padding-top:6px;color:#64748b;font-size:11px}
.foot{margin-top:28px;font-size:10px;color:#94a3b8}
h2{font-size:14px;margin:18px 0 8px;color:#0f172a}
`;

export function page(title, body, locale) {
  return `<!doctype html><html lang="${e(locale)}"><head><meta charset="utf-8"><title>${e(title)}</title><style>${CSS}</style></head><body>${body}</body></html>`;
}

const logoImg = (logo) => (/^data:image\/(png|jpeg);base64,[A-Za-z0-9+/=]+$/.test(logo || '') ? `<img class="logo" src="${logo}" alt="">` : '');

function header({ title, logo, from, meta }) {
  const rows = meta.filter(([, v]) => v).map(([k, v]) => `<tr><td>${e(k)}</td><td>${e(v)}</td></tr>`).join('');
  return `<div class="head"><div>${logoImg(logo)}${from ? `<div class="name">${e(from.name)}</div><div class="muted">${escapeLines(from.details)}</div>` : ''}</div>`
    + `<div style="text-align:right"><h1>${e(title)}</h1><table class="meta" style="margin-left:auto">${rows}</table></div></div>`;
}

const party = (label, p) => `<div class="party"><div class="label">${e(label)}</div><div class="name">${e(p.name)}</div><div>${escapeLines(p.details)}</div></div>`;

/** A table: `cols` of { label, num }, `rows` of cell texts (already formatted, escaped here). */
export function table(cols, rows, subtotal) {
  const th = cols.map((c) => `<th${c.num ? ' class="n" style="text-align:right"' : ''}>${e(c.label)}</th>`).join('');
  const tr = (cells, cls) => `<tr data-keep${cls ? ` class="${cls}"` : ''}>${cells.map((v, i) => `<td${cols[i].num ? ' class="n"' : ''}>${e(v)}</td>`).join('')}</tr>`;
  return `<table class="items"><thead><tr data-keep>${th}</tr></thead><tbody>${rows.map((r) => tr(r)).join('')}${subtotal ? tr(subtotal, 'sub') : ''}</tbody></table>`;
}

export function totals(rows) {
  return `<table class="totals" data-keep>${rows.map(([k, v, grand]) => `<tr${grand ? ' class="grand"' : ''}><td>${e(k)}</td><td class="n">${e(v)}</td></tr>`).join('')}</table>`;
}

const notes = (label, text) => (String(text || '').trim() ? `<div class="notes" data-keep><div class="label">${e(label)}</div><div>${escapeLines(text)}</div></div>` : '');
const foot = (text) => `<div class="foot">${e(text)}</div>`;

/** Invoice, estimate and receipt: the same layout with their own title, dates and closing part. */
export function commercialDocument(kind, v, t, locale) {
  const m = (d) => money(d, v.currency, locale);
  const titles = { invoice: 'Invoice', estimate: 'Estimate', receipt: 'Receipt' };
  const meta = [[`${titles[kind]} no.`, v.number], ['Date', longDate(v.date, locale)]];
  if (kind === 'invoice') meta.push(['Due', longDate(v.due, locale)]);
  if (kind === 'estimate') meta.push(['Valid until', longDate(v.validUntil, locale)]);
  if (kind === 'receipt') meta.push(['Paid by', v.method]);
  const cols = [{ label: 'Description' }, { label: 'Qty', num: true }, { label: 'Unit price', num: true }, { label: 'Discount', num: true }, { label: 'Tax', num: true }, { label: 'Amount', num: true }];
  const rows = v.items.map((it, i) => [it.description, number(t.items[i].qty, locale, 4), unitMoney(t.items[i].price, v.currency, locale), rate(t.items[i].discount, locale), rate(t.items[i].tax, locale), m(t.lines[i].net)]);
  const sums = [['Subtotal', m(t.subtotal)]];
  if (!t.discount.isZero()) sums.push([`Discount (${rate(v.discount, locale)})`, `-${m(t.discount)}`]);
  for (const x of t.taxes) if (!x.tax.isZero()) sums.push([`Tax ${rate(x.rate, locale)} on ${m(x.base)}`, m(x.tax)]);
  sums.push([kind === 'receipt' ? 'Total' : kind === 'estimate' ? 'Estimated total' : 'Total due', m(t.total), true]);
  if (kind === 'receipt') {
    sums.push(['Paid', m(t.paid)]);
    if (!t.balance.isZero()) sums.push(['Still due', m(t.balance), true]);
    else sums.push(['Change', m(t.change)]);
  }
  let closing = notes('Notes', v.notes);
  if (kind === 'invoice') closing += notes('Payment', v.terms);
  if (kind === 'estimate') closing += `<div class="sign" data-keep><div>Accepted by (name and signature)</div><div>Date</div></div>`;
  const body = header({ title: titles[kind], logo: v.logo, from: v.seller, meta })
    + `<div class="parties">${party(kind === 'receipt' ? 'Received from' : kind === 'estimate' ? 'Prepared for' : 'Bill to', v.buyer)}</div>`
    + table(cols, rows) + totals(sums) + closing
    + foot(`Amounts in ${v.currency}. Each line and each tax is rounded to the cent ${v.rounding === 'half-even' ? 'half to even' : 'half up'}.`);
  return page(`${titles[kind]} ${v.number}`, body, locale);
}

export function payslipDocument(v, t, locale) {
  const m = (d) => money(d, v.currency, locale);
  const body = header({ title: 'Payslip', logo: v.logo, from: v.employer, meta: [['Pay period', `${longDate(v.periodStart, locale)} – ${longDate(v.periodEnd, locale)}`], ['Pay date', longDate(v.payDate, locale)]] })
    + `<div class="parties">${party('Employee', { name: v.employee.name, details: [v.employee.details, v.employee.id && `Employee no. ${v.employee.id}`].filter(Boolean).join('\n') })}</div>`
    + '<h2 data-keep>Earnings</h2>'
    + table([{ label: 'Item' }, { label: 'Hours / units', num: true }, { label: 'Rate', num: true }, { label: 'Amount', num: true }],
      t.earnings.map((x) => [x.label, number(x.qty, locale, 4), m(x.rate), m(x.amount)]), ['Gross pay', '', '', m(t.gross)])
    + '<h2 data-keep>Deductions</h2>'
    + table([{ label: 'Item' }, { label: 'Rate', num: true }, { label: 'Amount', num: true }],
      [...t.percent.map((x) => [x.label, percent(x.percent, locale), m(x.amount)]), ...t.fixed.map((x) => [x.label, '', m(x.amount)])],
      ['Total deductions', '', m(t.deductions)])
    + totals([['Gross pay', m(t.gross)], ['Deductions', `-${m(t.deductions)}`], ['Net pay', m(t.net), true]])
    + notes('Notes', v.notes)
    + foot(`Amounts in ${v.currency}, each rounded to the cent ${v.rounding === 'half-even' ? 'half to even' : 'half up'}.`);
  return page(`Payslip ${v.employee.name}`, body, locale);
}

export function expenseDocument(v, t, locale) {
  const m = (d) => money(d, v.currency, locale);
  const body = header({ title: 'Expense report', logo: v.logo, from: v.company, meta: [['Employee', v.employee], ['Period', `${longDate(v.periodStart, locale)} – ${longDate(v.periodEnd, locale)}`], ['Purpose', v.purpose]] })
    + table([{ label: 'Date' }, { label: 'Category' }, { label: 'Description' }, { label: 'Reimbursable' }, { label: 'Amount', num: true }],
      t.items.map((x) => [longDate(x.date, locale), x.category, x.description, x.reimbursable ? 'Yes' : 'No', m(x.amount)]), ['', '', 'Total', '', m(t.total)])
    + '<h2 data-keep>By category</h2>'
    + table([{ label: 'Category' }, { label: 'Amount', num: true }], t.categories.map((c) => [c.category, m(c.amount)]))
    + totals([['Total expenses', m(t.total)], ['Reimbursable', m(t.reimbursable)], ['Advance received', `-${m(t.advance)}`],
      [t.due.isNeg() ? 'To be paid back by the employee' : 'Due to the employee', m(t.due.abs()), true]])
    + notes('Notes', v.notes)
    + `<div class="sign" data-keep><div>Employee signature</div><div>Approved by</div></div>`;
  return page(`Expense report ${v.employee}`, body, locale);
}

export function incomeDocument(v, t, locale) {
  const m = (d) => money(d, v.currency, locale);
  const sec = (title, lines, total) => `<h2 data-keep>${e(title)}</h2>` + table([{ label: 'Item' }, { label: 'Amount', num: true }], lines.map((x) => [x.label, m(x.amount)]), [`Total ${title.toLowerCase()}`, m(total)]);
  const body = header({ title: 'Income statement', logo: v.logo, from: { name: v.company, details: '' }, meta: [['Period', `${longDate(v.periodStart, locale)} – ${longDate(v.periodEnd, locale)}`]] })
    + sec('Revenue', v.revenue, t.revenueTotal) + sec('Cost of sales', v.cogs, t.cogsTotal) + sec('Operating expenses', v.opex, t.opexTotal)
    + (v.other.length ? sec('Other income and expenses', v.other, t.otherTotal) : '')
    + totals([
      ['Gross profit', m(t.grossProfit)], ['Gross margin', percent(t.grossMargin, locale)], ['Operating income', m(t.operatingIncome)],
      ['Operating margin', percent(t.operatingMargin, locale)], ['Income before tax', m(t.preTax)], [`Income tax (${percent(v.taxRateD, locale)})`, m(t.tax)],
      ['Net income', m(t.netIncome), true], ['Net margin', percent(t.netMargin, locale)],
    ])
    + notes('Notes', v.notes);
  return page(`Income statement ${v.company}`, body, locale);
}

export function planDocument(v, t, locale) {
  const m = (d) => money(d, v.currency, locale);
  const yearly = t.months.filter((x) => x.month % 12 === 0 || x.month === t.months.length);
  const body = header({ title: 'Financial plan', logo: '', from: { name: v.name, details: '' }, meta: [['Prepared', longDate(v.date, locale)]] })
    + '<h2 data-keep>Monthly budget</h2>'
    + table([{ label: 'Income' }, { label: 'Amount', num: true }], v.income.map((x) => [x.label, m(x.amount)]), ['Total income', m(t.incomeTotal)])
    + table([{ label: 'Expense' }, { label: 'Amount', num: true }], v.expenses.map((x) => [x.label, m(x.amount)]), ['Total expenses', m(t.expenseTotal)])
    + totals([['Monthly surplus', m(t.surplus), true], ['Savings rate', percent(t.savingsRate, locale)], ['Savings goal', m(v.goalD)],
      ['Goal reached', t.reachedIn == null ? `not within ${v.maxMonths} months` : t.reachedIn === 0 ? 'already' : `after ${t.reachedIn} months`]])
    + '<h2 data-keep>Savings balance</h2>'
    + table([{ label: 'After month' }, { label: 'Interest that month', num: true }, { label: 'Balance', num: true }], yearly.map((x) => [String(x.month), m(x.interest), m(x.balance)]))
    + foot(`Interest at ${percent(v.returnD, locale)} a year, credited monthly and rounded to the cent; the surplus is saved at the end of each month.`)
    + notes('Notes', v.notes);
  return page(`Financial plan ${v.name}`, body, locale);
}

export function taskDocument(v, t, locale) {
  const m = (d) => money(d, v.currency, locale);
  const h = (d) => number(d, locale, 2);
  const body = header({ title: 'Task estimate', logo: v.logo, from: { name: v.company, details: '' }, meta: [['Project', v.project], ['Date', longDate(v.date, locale)]] })
    + table([{ label: 'Task' }, { label: 'Optimistic h', num: true }, { label: 'Most likely h', num: true }, { label: 'Pessimistic h', num: true }, { label: 'Expected h', num: true }, { label: '± h', num: true }],
      t.rows.map((r) => [r.name, h(r.optimistic), h(r.likely), h(r.pessimistic), h(r.expected), h(r.sigma)]), ['Project', '', '', '', h(t.expected), h(t.sigma)])
    + totals([['Expected effort', `${h(t.expected)} h`], [`With a buffer of ${h(v.kD)} × ±`, `${h(t.buffered)} h`], ['Rate', `${m(v.rateD)} / h`],
      ['Expected cost', m(t.cost), true], ['Cost with buffer', m(t.bufferedCost)]])
    + foot('Expected = (optimistic + 4 × most likely + pessimistic) / 6; ± = (pessimistic − optimistic) / 6 per task, combined as the root of the sum of squares.')
    + notes('Notes', v.notes);
  return page(`Task estimate ${v.project}`, body, locale);
}
