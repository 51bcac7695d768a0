import { el, icon, link } from '../dom';
import { pick, text } from '../fields';
import type { View } from '../router';
import { session } from '../session';
import { addButtons } from './peers';

const AREAS = [
  { href: '/peers', icon: 'peers', title: 'Peers', about: 'Every enrolled peer and its state.' },
  { href: '/events', icon: 'activity', title: 'Live events', about: 'Updates from the coordinator as they happen.' },
  { href: '/waf', icon: 'shield', title: 'Firewall', about: 'Blocks, pressure verdicts and the coordinator’s rules.' },
  { href: '/settings', icon: 'settings', title: 'Settings', about: 'Your session and console preferences.' },
];

export function overviewView(): View {
  const user = session()?.user ?? {};
  const name = pick(user, 'name', 'email');
  return {
    node: el(
      'section',
      { class: 'view' },
      el('h1', {}, 'Overview'),
      el('p', { id: 'session-user' }, 'Signed in as ', el('strong', {}, text(name))),
      addButtons(),
      el(
        'div',
        { class: 'cards' },
        ...AREAS.map((area) =>
          link(area.href, el('div', { class: 'card' }, el('h2', {}, icon(area.icon), area.title), el('p', {}, area.about))),
        ),
      ),
    ),
  };
}
