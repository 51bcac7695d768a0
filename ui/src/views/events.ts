import { el } from '../dom';
import type { View } from '../router';

// Keeps the newest entries only, so a long-open stream cannot grow the page without bound.
const MAX_ENTRIES = 100;

const STATES: Record<number, string> = {
  [EventSource.CONNECTING]: 'connecting',
  [EventSource.OPEN]: 'open',
  [EventSource.CLOSED]: 'closed',
};

export function eventsView(): View {
  const state = el('span', { id: 'stream-state', class: 'badge' }, 'connecting');
  const list = el('ol', { id: 'event-list', class: 'events', attrs: { 'aria-live': 'polite' } });
  let source: EventSource | null = null;

  const showState = () => {
    const name = source ? STATES[source.readyState] : 'closed';
    state.textContent = name;
    state.dataset.state = name;
    reconnect.hidden = name !== 'closed';
  };

  const connect = () => {
    source?.close();
    source = new EventSource('/v1/events');
    source.addEventListener('open', showState);
    source.addEventListener('error', showState);
    source.addEventListener('message', (event: MessageEvent<string>) => {
      const entry = el(
        'li',
        {},
        el('time', {}, new Date().toLocaleTimeString()),
        event.lastEventId ? el('span', { class: 'muted' }, `#${event.lastEventId}`) : null,
        el('code', {}, event.data),
      );
      list.prepend(entry);
      while (list.children.length > MAX_ENTRIES) list.lastElementChild?.remove();
    });
    showState();
  };

  const reconnect = el('button', { attrs: { type: 'button' }, on: { click: connect } }, 'Reconnect');
  connect();

  return {
    node: el(
      'section',
      { class: 'view' },
      el('h1', {}, 'Live events'),
      el('p', {}, 'Stream: ', state, ' ', reconnect),
      list,
    ),
    dispose: () => source?.close(),
  };
}
