// The tool catalogue: one entry for every tool that exists; opening one loads that tool's files.
import { Suspense, lazy, useState } from 'react';
import { ArrowLeft, ChevronRight } from 'lucide-react';
import { Card, Notice, Spinner, cx, focusRing } from '../components/ui.jsx';
import { GROUPS, TOOLS, groupOf } from '../tools/catalogue.js';

const screens = new Map();
function screenOf(tool) {
  if (!screens.has(tool.id)) screens.set(tool.id, lazy(tool.load));
  return screens.get(tool.id);
}

// The tab last shown stays chosen while the UI runs.
let lastGroup = GROUPS[0].id;

export function ToolCatalogue({ onOpen }) {
  const [group, setGroupState] = useState(lastGroup);
  const setGroup = (g) => {
    lastGroup = g;
    setGroupState(g);
  };
  const info = GROUPS.find((g) => g.id === group) || GROUPS[0];
  return (
    <div id="tool-catalogue">
      <div role="tablist" aria-label="Kinds of tools" className="mb-4 flex flex-wrap gap-2">
        {GROUPS.map((g) => (
          <button key={g.id} type="button" role="tab" aria-selected={g.id === info.id} id={`tools-group-${g.id}`} onClick={() => setGroup(g.id)}
            className={cx('rounded-lg px-3 py-1.5 text-sm font-semibold',
              g.id === info.id ? 'bg-brand text-white dark:bg-night-brand dark:text-night' : 'text-muted hover:bg-surface-2 hover:text-ink dark:text-night-muted dark:hover:bg-night-surface-2', focusRing)}>
            {g.title}
          </button>
        ))}
      </div>
      <h1 className="mb-1 text-2xl font-bold tracking-tight">{info.title}</h1>
      <p className="mb-5 text-sm text-muted dark:text-night-muted">{info.description}</p>
      <ul className="grid gap-4 sm:grid-cols-2">
        {TOOLS.filter((t) => groupOf(t) === info.id).map((t) => {
          const Icon = t.icon;
          return (
            <li key={t.id}>
              <button type="button" onClick={() => onOpen(t.id)} id={`tool-${t.id}`}
                className={cx('group flex w-full items-start gap-4 rounded-2xl border border-line bg-white p-5 text-left transition-colors',
                  'hover:border-brand/40 hover:bg-brand/4 dark:border-night-line dark:bg-night-surface dark:hover:border-night-brand/50', focusRing)}>
                <span className="grid size-11 shrink-0 place-items-center rounded-xl bg-brand-soft text-brand dark:bg-night-brand/15 dark:text-night-brand">
                  <Icon aria-hidden="true" className="size-5" />
                </span>
                <span className="min-w-0 flex-1">
                  <span className="block font-semibold">{t.title}</span>
                  <span className="mt-1 block text-sm text-muted dark:text-night-muted">{t.description}</span>
                </span>
                <ChevronRight aria-hidden="true" className="mt-3 size-4 shrink-0 text-muted group-hover:text-brand dark:text-night-muted" />
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

export function Tools() {
  const [open, setOpen] = useState(null);
  const tool = TOOLS.find((t) => t.id === open);
  if (!tool) return <ToolCatalogue onOpen={setOpen} />;
  const Screen = screenOf(tool);
  return (
    <div>
      <button type="button" onClick={() => setOpen(null)} id="tool-back"
        className={cx('mb-4 inline-flex items-center gap-1.5 rounded-lg px-2 py-1 text-sm font-semibold text-muted hover:text-ink dark:text-night-muted dark:hover:text-night-text', focusRing)}>
        <ArrowLeft aria-hidden="true" className="size-4" />All tools
      </button>
      <LoadBoundary>
        <Suspense fallback={<Card className="flex items-center gap-3 p-6 text-sm"><Spinner />Opening {tool.title}…</Card>}>
          <Screen />
        </Suspense>
      </LoadBoundary>
    </div>
  );
}

import { Component } from 'react';
/** A tool whose files cannot be loaded says so instead of leaving an empty page. */
class LoadBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }
  static getDerivedStateFromError(error) {
    return { error };
  }
  render() {
    if (this.state.error) return <Notice>{String(this.state.error && this.state.error.message ? this.state.error.message : this.state.error)}</Notice>;
    return this.props.children;
  }
}
