// The task estimation tool: three-point estimates per task, the project's expected hours and uncertainty, a
// buffer of a chosen number of standard deviations, the cost at an hourly rate, and the PDF.
import { useMemo, useState } from 'react';
import { DocumentPreview, ExportPanel, Figure, FreeToolScreen, fieldsOf, useKept } from '../FreeToolScreen.jsx';
import { taskDocument } from './documents.js';
import { CurrencyField, DateField, LogoField, NumberField, RowsEditor, Section, TextField, checkNumber, readRows } from './fields.jsx';
import { currencyPlaces, isoDay, money, number, userLocale } from './format.js';
import { taskEstimate } from './formulas.js';

const H = { min: 0, max: 100000 };
const COLS = [
  { key: 'name', label: 'Task', kind: 'text', width: '40%' },
  { key: 'optimistic', label: 'Best h', kind: 'number', bounds: H, width: '18%' },
  { key: 'likely', label: 'Likely h', kind: 'number', bounds: H, width: '18%' },
  { key: 'pessimistic', label: 'Worst h', kind: 'number', bounds: H, width: '18%' },
];
const blank = { name: '', optimistic: '1', likely: '2', pessimistic: '4' };

const initial = () => ({ company: '', project: '', logo: '', date: isoDay(), currency: 'USD', rate: '0', k: '1', notes: '', tasks: [{ ...blank }] });

export default function TaskEstimation() {
  const [v, setV] = useKept('business-tasks', initial);
  const [logoError, setLogoError] = useState(null);
  const f = fieldsOf(v, setV);
  const locale = userLocale();
  const places = currencyPlaces(v.currency);
  const t = useMemo(() => {
    const tasks = readRows(v.tasks, COLS);
    const rate = checkNumber(v.rate, { min: 0 });
    const k = checkNumber(v.k, { min: 0, max: 3 });
    if (!tasks || rate.error || k.error) return { error: 'Some fields hold no valid number; they are marked in red.' };
    try {
      return { ...taskEstimate({ tasks: tasks.map((x, i) => ({ ...x, name: x.name.trim() || `Task ${i + 1}` })), rate: rate.value, k: k.value, places, rounding: 'half-up' }), rate: rate.value, k: k.value };
    } catch (e) {
      return { error: e.message };
    }
  }, [v, places]);
  const ok = !t.error;
  const m = (d) => money(d, v.currency, locale);
  const h = (d) => `${number(d, locale, 2)} h`;
  const doc = () => taskDocument({ ...v, rateD: t.rate, kD: t.k }, t, locale);
  const make = () => ({ html: doc(), fileName: `task-estimate-${v.project || 'project'}.pdf`.replace(/[\\/:*?"<>|\s]+/g, '-'), title: `Task estimate ${v.project}` });

  const form = (
    <>
      <div className="grid gap-3 sm:grid-cols-3">
        <TextField label="Company" id="company" value={v.company} onChange={f('company')} />
        <TextField label="Project" id="project" value={v.project} onChange={f('project')} />
        <DateField label="Date" id="doc-date" value={v.date} onChange={f('date')} />
        <CurrencyField id="doc-currency" value={v.currency} onChange={f('currency')} />
        <NumberField label="Hourly rate" id="rate" value={v.rate} onChange={f('rate')} bounds={{ min: 0 }} />
        <NumberField label="Buffer (× ±)" id="buffer" value={v.k} onChange={f('k')} bounds={{ min: 0, max: 3 }} />
        <LogoField value={v.logo} onChange={f('logo')} onError={setLogoError} />
      </div>
      <Section title="Tasks (hours: best case, most likely, worst case)">
        <RowsEditor id="tasks" rows={v.tasks} onChange={f('tasks')} columns={COLS} blank={blank} addLabel="Add a task" />
      </Section>
      <TextField label="Notes" id="doc-notes" multiline value={v.notes} onChange={f('notes')} />
    </>
  );
  const aside = ok && (
    <>
      <dl className="grid grid-cols-2 gap-3">
        <Figure label="Expected effort" id="expected" strong value={h(t.expected)} formula="Σ (best + 4 × likely + worst) ÷ 6" />
        <Figure label="Uncertainty (±)" id="sigma" value={h(t.sigma)} formula="√ Σ ((worst − best) ÷ 6)²" />
        <Figure label="With buffer" id="buffered" value={h(t.buffered)} formula="expected + buffer × ±" />
        <Figure label="Expected cost" id="cost" value={m(t.cost)} formula={`expected hours × rate; with buffer ${m(t.bufferedCost)}`} />
      </dl>
      {logoError && <p className="text-sm text-err" role="alert">{logoError}</p>}
      <ExportPanel make={make} />
      <DocumentPreview html={doc()} />
    </>
  );
  return <FreeToolScreen id="tasks" title="Task estimation" description="Estimate a project from best, likely and worst cases per task."
    form={form} aside={aside} error={ok ? null : t.error} />;
}
