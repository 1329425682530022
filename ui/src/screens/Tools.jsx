// The tool catalogue: one entry for every tool that exists; opening one loads that tool's files.
import { Suspense, lazy, useState } from 'react';
import { ArrowLeft, ChevronRight } from 'lucide-react';
import { Card, Notice, Spinner, cx, focusRing } from '../components/ui.jsx';
import { TOOLS } from '../tools/catalogue.js';

const screens = new Map();
function screenOf(tool) {
  if (!screens.has(tool.id)) screens.set(tool.id, lazy(tool.load));
  return screens.get(tool.id);
}

export function ToolCatalogue({ onOpen }) {
  return (
    <div id="tool-catalogue">
      <h1 className="mb-1 text-2xl font-bold tracking-tight">PDF tools</h1>
      <p className="mb-5 text-sm text-muted dark:text-night-muted">Work with documents on this computer. Files stay here unless you save them.</p>
      <ul className="grid gap-4 sm:grid-cols-2">
        {TOOLS.map((t) => {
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
