import { ApiError } from '../api';
import { el } from '../dom';
import type { View } from '../router';

/**
 * A view whose content arrives later. Shows a placeholder until `load`
 * finishes, then its result or its error; a result that arrives after the
 * view was left is dropped.
 */
export function loadingView(title: string, load: () => Promise<Node>): View {
  let left = false;
  const body = el('div', { class: 'muted' }, 'Loading…');
  const node = el('section', { class: 'view' }, el('h1', {}, title), body);
  load().then(
    (content) => {
      if (!left) body.replaceWith(content);
    },
    (error: unknown) => {
      if (!left) body.replaceWith(errorBox(error));
    },
  );
  return { node, dispose: () => (left = true) };
}

export function errorBox(error: unknown): HTMLElement {
  const message = error instanceof Error ? error.message : String(error);
  const status = error instanceof ApiError && error.status > 0 ? ` (HTTP ${error.status})` : '';
  return el('p', { class: 'error', attrs: { role: 'alert' } }, message + status);
}

export function table(headings: string[], rows: Node[][]): HTMLTableElement {
  return el(
    'table',
    {},
    el('thead', {}, el('tr', {}, ...headings.map((h) => el('th', { attrs: { scope: 'col' } }, h)))),
    el('tbody', {}, ...rows.map((cells) => el('tr', {}, ...cells.map((c) => el('td', {}, c))))),
  );
}

/** Every member of an object as a definition list, in the order given. */
export function details(record: Record<string, unknown>, show: (value: unknown) => string): HTMLDListElement {
  return el(
    'dl',
    { class: 'details' },
    ...Object.entries(record).flatMap(([key, value]) => [el('dt', {}, key), el('dd', {}, show(value))]),
  );
}
