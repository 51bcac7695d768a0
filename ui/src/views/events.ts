import { el } from '../dom';
import { isObject, text, type JsonObject } from '../fields';
import type { View } from '../router';

// The coordinator's own events as they happen: install sessions moving on,
// blocks and pressure verdicts the WAF reported, rule changes. Pausing keeps
// receiving (and counts what arrived) but leaves the list still to read.

// Keeps the newest entries only, so a long-open stream cannot grow the page without bound.
const MAX_ENTRIES = 200;
const TYPES = ['install.session', 'waf.block', 'waf.pressure', 'waf.rule'];

const STATES: Record<number, string> = {
  [EventSource.CONNECTING]: 'connecting',
  [EventSource.OPEN]: 'open',
  [EventSource.CLOSED]: 'closed',
};

function summary(type: string, data: JsonObject): string {
  switch (type) {
    case 'install.session':
      return `${text(data.kind)} install ${text(data.id)}: ${text(data.state)}${data.hostname ? ` on ${text(data.hostname)}` : ''}${data.reason ? ` (${text(data.reason)})` : ''}`;
    case 'waf.block':
    case 'waf.pressure':
      return `${text(data.action)} ${text(data.client_ip)} ${text(data.method)} ${text(data.path)} — ${text(data.rule)}`;
    case 'waf.rule':
      return `rule ${text(isObject(data.rule) ? data.rule.id : undefined)} ${text(data.change)}`;
    default:
      return JSON.stringify(data);
  }
}

export function eventsView(): View {
  const state = el('span', { id: 'stream-state', class: 'badge' }, 'connecting');
  const list = el('ol', { id: 'event-list', class: 'events', attrs: { 'aria-live': 'polite', 'aria-relevant': 'additions' } });
  const kind = el('select', { attrs: { name: 'type' } }, el('option', { attrs: { value: '' } }, 'all events'), ...TYPES.map((t) => el('option', { attrs: { value: t } }, t)));
  const search = el('input', { attrs: { type: 'search', name: 'filter', placeholder: 'address, path, session…', autocomplete: 'off' } });
  // The label says what a press does next (Pause, or Resume with what waits), so no aria-pressed:
  // a toggle state on top of a changing label would be read twice, contradicting itself.
  const pause = el('button', { id: 'pause-events', class: 'secondary', attrs: { type: 'button' } }, 'Pause');
  const held: HTMLLIElement[] = [];
  // Ids already shown: a reconnect (the browser's own or the Reconnect button) may send events again.
  const seen = new Set<string>();
  let paused = false;
  let source: EventSource | null = null;

  const visible = (entry: HTMLElement) =>
    (kind.value === '' || entry.dataset.type === kind.value) &&
    (search.value.trim() === '' || (entry.textContent ?? '').toLowerCase().includes(search.value.trim().toLowerCase()));
  const applyFilter = () => {
    for (const entry of list.children) (entry as HTMLElement).hidden = !visible(entry as HTMLElement);
  };
  const add = (entries: HTMLLIElement[]) => {
    for (const entry of entries) {
      entry.hidden = !visible(entry);
      list.prepend(entry);
    }
    while (list.children.length > MAX_ENTRIES) list.lastElementChild?.remove();
  };
  const showPause = () => {
    pause.textContent = paused ? (held.length ? `Resume (${held.length} new)` : 'Resume') : 'Pause';
  };
  pause.addEventListener('click', () => {
    paused = !paused;
    if (!paused) add(held.splice(0));
    showPause();
  });
  kind.addEventListener('change', applyFilter);
  search.addEventListener('input', applyFilter);

  const showState = () => {
    const name = source ? STATES[source.readyState] : 'closed';
    state.textContent = name;
    state.dataset.state = name;
    reconnect.hidden = name !== 'closed';
  };

  const receive = (event: MessageEvent<string>) => {
    if (event.lastEventId !== '') {
      if (seen.has(event.lastEventId)) return;
      seen.add(event.lastEventId);
      // Bounded like the list: the oldest ids go first (a Set keeps insertion order).
      if (seen.size > MAX_ENTRIES * 5) seen.delete(seen.values().next().value as string);
    }
    let record: unknown;
    try {
      record = JSON.parse(event.data);
    } catch {
      record = undefined;
    }
    const type = isObject(record) && typeof record.type === 'string' ? record.type : event.type;
    const data = isObject(record) && isObject(record.data) ? record.data : {};
    const at = isObject(record) && typeof record.time === 'string' ? new Date(record.time) : new Date();
    const entry = el(
      'li',
      { attrs: { 'data-type': type } },
      el('time', {}, Number.isNaN(at.getTime()) ? '—' : at.toLocaleTimeString()),
      el('span', { class: 'badge' }, type),
      el('span', {}, isObject(record) ? summary(type, data) : event.data),
    );
    if (paused) {
      held.push(entry);
      if (held.length > MAX_ENTRIES) held.shift();
      showPause();
    } else add([entry]);
  };

  const connect = () => {
    source?.close();
    source = new EventSource('/v1/events/live');
    source.addEventListener('open', showState);
    source.addEventListener('error', showState);
    source.addEventListener('message', receive);
    for (const type of TYPES) source.addEventListener(type, receive as EventListener);
    showState();
  };

  const reconnect = el('button', { attrs: { type: 'button' }, on: { click: connect } }, 'Reconnect');
  connect();

  return {
    node: el(
      'section',
      { class: 'view' },
      el('h1', {}, 'Live events'),
      el('div', { class: 'row' }, el('span', {}, 'Stream: ', state), reconnect, pause),
      el('div', { class: 'row filters' }, el('label', {}, 'Show', kind), el('label', {}, 'Containing', search)),
      list,
    ),
    dispose: () => source?.close(),
  };
}
