// Links never open inside the window: the page's own origin is the only one it may show. Every link the user
// follows goes to the user's browser through the native side, which accepts https links only.
import { openExternal } from './commands.js';

/** Installs one click handler for every anchor of the page; `onError` receives the failure text. */
export function routeLinksToBrowser(onError) {
  const handler = (ev) => {
    if (ev.defaultPrevented || ev.button > 1) return;
    const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
    if (!a) return;
    const href = a.getAttribute('href');
    if (!href || href.startsWith('#')) return;
    ev.preventDefault();
    openExternal(a.href).catch((e) => onError && onError(typeof e === 'string' ? e : String(e)));
  };
  document.addEventListener('click', handler);
  return () => document.removeEventListener('click', handler);
}
