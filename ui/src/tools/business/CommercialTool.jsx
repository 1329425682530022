// Invoice, estimate and receipt: seller and buyer, numbered and dated, line items with quantity, unit price,
// line discount and tax rate, a discount on the whole, totals by tax rate, and the PDF.
import { useMemo, useState } from 'react';
import { DocumentPreview, ExportPanel, Figure, FreeToolScreen, fieldsOf, useKept } from '../FreeToolScreen.jsx';
import { commercialDocument } from './documents.js';
import { CurrencyField, DateField, LogoField, NumberField, RoundingField, RowsEditor, Section, TextField, checkNumber, readRows } from './fields.jsx';
import { currencyPlaces, isoDay, money, userLocale } from './format.js';
import { documentTotals, receiptTotals } from './formulas.js';

const COLUMNS = [
  { key: 'description', label: 'Description', kind: 'text', width: '38%' },
  { key: 'qty', label: 'Qty', kind: 'number', bounds: { min: 0 }, width: '12%' },
  { key: 'price', label: 'Unit price', kind: 'number', bounds: { min: 0 }, width: '18%' },
  { key: 'discount', label: 'Disc. %', kind: 'number', bounds: { min: 0, max: 100 }, width: '14%' },
  { key: 'tax', label: 'Tax %', kind: 'number', bounds: { min: 0, max: 100 }, width: '14%' },
];
const BLANK = { description: '', qty: '1', price: '0', discount: '0', tax: '0' };

const TEXT = {
  invoice: { title: 'Invoice', description: 'Bill a customer: items, discounts and tax per line, payment terms and due date.', prefix: 'INV', buyer: 'Bill to', file: 'invoice' },
  estimate: { title: 'Estimate', description: 'Quote a price before the work: items, discounts, tax and how long the offer stands.', prefix: 'EST', buyer: 'Prepared for', file: 'estimate' },
  receipt: { title: 'Receipt', description: 'Confirm a payment: what was bought, the tax, what was paid and the change.', prefix: 'RCT', buyer: 'Received from', file: 'receipt' },
};

function initial(kind) {
  return {
    number: `${TEXT[kind].prefix}-${isoDay().replace(/-/g, '')}-001`,
    date: isoDay(), due: isoDay(30), validUntil: isoDay(30), method: 'Card',
    seller: { name: '', details: '' }, buyer: { name: '', details: '' },
    currency: 'USD', rounding: 'half-up', discount: '0', paid: '0', logo: '',
    items: [{ ...BLANK, description: '' }],
    notes: '', terms: kind === 'invoice' ? 'Payment within 30 days by bank transfer.' : '',
  };
}

export function CommercialTool({ kind }) {
  const [v, setV] = useKept(`business-${kind}`, () => initial(kind));
  const [logoError, setLogoError] = useState(null);
  const f = fieldsOf(v, setV);
  const party = (who) => (k) => (x) => setV((o) => ({ ...o, [who]: { ...o[who], [k]: x } }));
  const locale = userLocale();
  const places = currencyPlaces(v.currency);

  const computed = useMemo(() => {
    const items = readRows(v.items, COLUMNS);
    const disc = checkNumber(v.discount, { min: 0, max: 100 });
    const paid = checkNumber(v.paid, { min: 0 });
    if (!items || disc.error || (kind === 'receipt' && paid.error)) return null;
    const args = { items, discount: disc.value, places, rounding: v.rounding };
    const t = kind === 'receipt' ? receiptTotals({ ...args, paid: paid.value }) : documentTotals(args);
    return { ...t, items };
  }, [v, places, kind]);

  const m = (d) => money(d, v.currency, locale);
  const make = () => ({ html: commercialDocument(kind, v, computed, locale), fileName: `${TEXT[kind].file}-${v.number || 'draft'}.pdf`.replace(/[\\/:*?"<>|\s]+/g, '-'), title: `${TEXT[kind].title} ${v.number}` });
  const html = computed ? make().html : null;

  const form = (
    <>
      <div className="grid gap-3 sm:grid-cols-3">
        <TextField label={`${TEXT[kind].title} number`} id="doc-number" value={v.number} onChange={f('number')} />
        <DateField label="Date" id="doc-date" value={v.date} onChange={f('date')} />
        {kind === 'invoice' && <DateField label="Due date" id="doc-due" value={v.due} onChange={f('due')} />}
        {kind === 'estimate' && <DateField label="Valid until" id="doc-valid" value={v.validUntil} onChange={f('validUntil')} />}
        {kind === 'receipt' && <TextField label="Paid by" id="doc-method" value={v.method} onChange={f('method')} />}
      </div>
      <div className="grid gap-4 sm:grid-cols-2">
        <Section title="From">
          <TextField label="Business name" id="seller-name" value={v.seller.name} onChange={party('seller')('name')} />
          <TextField label="Address, email, tax number" id="seller-details" multiline value={v.seller.details} onChange={party('seller')('details')} />
          <LogoField value={v.logo} onChange={f('logo')} onError={setLogoError} />
        </Section>
        <Section title={TEXT[kind].buyer}>
          <TextField label="Customer name" id="buyer-name" value={v.buyer.name} onChange={party('buyer')('name')} />
          <TextField label="Address and other details" id="buyer-details" multiline value={v.buyer.details} onChange={party('buyer')('details')} />
        </Section>
      </div>
      <Section title="Items">
        <RowsEditor id="items" rows={v.items} onChange={f('items')} columns={COLUMNS} blank={BLANK} addLabel="Add an item" />
      </Section>
      <div className="grid gap-3 sm:grid-cols-3">
        <CurrencyField id="doc-currency" value={v.currency} onChange={f('currency')} />
        <NumberField label="Discount on the whole, %" id="doc-discount" value={v.discount} onChange={f('discount')} bounds={{ min: 0, max: 100 }} />
        <RoundingField id="doc-rounding" value={v.rounding} onChange={f('rounding')} />
        {kind === 'receipt' && <NumberField label="Amount paid" id="doc-paid" value={v.paid} onChange={f('paid')} bounds={{ min: 0 }} />}
      </div>
      <TextField label="Notes" id="doc-notes" multiline value={v.notes} onChange={f('notes')} />
      {kind === 'invoice' && <TextField label="Payment terms and bank details" id="doc-terms" multiline value={v.terms} onChange={f('terms')} />}
    </>
  );
  const aside = computed && (
    <>
      <dl className="grid grid-cols-2 gap-3" id="doc-figures">
        <Figure label="Subtotal" id="subtotal" value={m(computed.subtotal)} formula="Σ qty × unit price × (1 − line discount), each line rounded" />
        <Figure label="Discount" id="discount" value={m(computed.discount)} formula="discount % of each tax rate's lines, rounded" />
        <Figure label="Tax" id="tax" value={m(computed.taxTotal)} formula={computed.taxes.filter((x) => !x.tax.isZero()).map((x) => `${x.rate} % of ${m(x.base)}`).join(' + ') || 'no tax'} />
        <Figure label="Total" id="total" strong value={m(computed.total)} formula="subtotal − discount + tax" />
        {kind === 'receipt' && <Figure label={computed.balance.isZero() ? 'Change' : 'Still due'} id="change" value={m(computed.balance.isZero() ? computed.change : computed.balance)} formula="paid − total" />}
      </dl>
      {logoError && <p className="text-sm text-err" role="alert">{logoError}</p>}
      <ExportPanel make={make} />
      <DocumentPreview html={html} />
    </>
  );
  return <FreeToolScreen id={kind} title={TEXT[kind].title} description={TEXT[kind].description} form={form} aside={aside}
    error={computed ? null : 'Some fields hold no valid number; they are marked in red.'} />;
}
