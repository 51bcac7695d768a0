import { el, link } from '../dom';
import type { View } from '../router';

export function notFoundView(): View {
  return {
    node: el('section', { class: 'view' }, el('h1', {}, 'Not found'), el('p', {}, 'This page does not exist. ', link('/', 'Go to the overview'))),
  };
}
