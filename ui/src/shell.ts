import { pageToken } from './csrf';
import { el, icon, link } from './dom';
import { pick, text } from './fields';
import { session, signOut } from './session';

// The frame around every view: brand, navigation, the signed-in user and
// the sign-out button.

const NAV = [
  { href: '/', icon: 'home', label: 'Overview' },
  { href: '/peers', icon: 'peers', label: 'Peers' },
  { href: '/events', icon: 'activity', label: 'Events' },
  { href: '/waf', icon: 'shield', label: 'Firewall' },
  { href: '/settings', icon: 'settings', label: 'Settings' },
];

export interface Shell {
  /** Puts a view's node on the page and marks the navigation entry of `path`. */
  show(node: Node, path: string): void;
}

export function createShell(root: HTMLElement): Shell {
  // Whether the dashboard wrote a token into the page, for the settings view and for browser tests.
  document.documentElement.dataset.csrf = pageToken() !== '' ? 'present' : 'absent';
  const nav = el('nav', { attrs: { 'aria-label': 'Main' } });
  const user = el('span', { id: 'session-user-name', class: 'user' });
  const signOutButton = el(
    'button',
    {
      id: 'sign-out',
      class: 'secondary',
      attrs: { type: 'button' },
      on: { click: () => void signOut().catch(() => (signOutButton.title = 'Sign-out failed; try again')) },
    },
    icon('logout'),
    el('span', {}, 'Sign out'),
  );
  const account = el('div', { class: 'account' }, user, signOutButton);
  const main = el('main', { attrs: { tabindex: '-1' } });
  root.replaceChildren(
    el(
      'header',
      {},
      link('/', el('img', { attrs: { src: '/favicon.svg', alt: '', width: '28', height: '28' } }), el('span', { class: 'brand' }, 'Brivel Mesh')),
      nav,
      account,
    ),
    main,
  );

  return {
    show(node, path) {
      const current = session();
      account.hidden = current === null;
      user.textContent = current ? text(pick(current.user, 'name', 'email')) : '';
      user.title = current ? text(pick(current.user, 'email')) : '';
      nav.replaceChildren(
        ...(current ? NAV : []).map((item) => {
          const a = link(item.href, icon(item.icon), item.label);
          const here = item.href === '/' ? path === '/' : path === item.href || path.startsWith(item.href + '/');
          if (here) a.setAttribute('aria-current', 'page');
          return a;
        }),
      );
      main.replaceChildren(node);
    },
  };
}
