import { pageToken } from './csrf';
import { el, icon, link } from './dom';
import { session, signOut } from './session';

// The frame around every view: brand, navigation, the CSRF indicator and the
// sign-out button.

const NAV = [
  { href: '/', icon: 'home', label: 'Overview' },
  { href: '/peers', icon: 'peers', label: 'Peers' },
  { href: '/events', icon: 'activity', label: 'Events' },
  { href: '/waf', icon: 'shield', label: 'WAF' },
  { href: '/settings', icon: 'settings', label: 'Settings' },
];

export interface Shell {
  /** Puts a view's node on the page and marks the navigation entry of `path`. */
  show(node: Node, path: string): void;
}

export function createShell(root: HTMLElement): Shell {
  const found = pageToken() !== '';
  // Tells the operator, and browser tests, whether the dashboard wrote a token into the page.
  const csrfState = el(
    'span',
    { id: 'csrf-state', class: 'badge', attrs: { 'data-csrf': found ? 'present' : 'absent' } },
    found ? 'CSRF token in page: present' : 'CSRF token in page: absent',
  );
  const nav = el('nav', { attrs: { 'aria-label': 'Main' } });
  const signOutButton = el(
    'button',
    {
      class: 'icon-button',
      attrs: { type: 'button', title: 'Sign out' },
      on: { click: () => void signOut().catch(() => (signOutButton.title = 'Sign-out failed; try again')) },
    },
    icon('logout'),
  );
  const main = el('main');
  root.replaceChildren(
    el(
      'header',
      {},
      link('/', el('img', { attrs: { src: '/favicon.svg', alt: '', width: '28', height: '28' } }), el('span', { class: 'brand' }, 'Brivel Mesh')),
      nav,
      csrfState,
      signOutButton,
    ),
    main,
  );

  return {
    show(node, path) {
      const signedIn = session() !== null;
      signOutButton.hidden = !signedIn;
      nav.replaceChildren(
        ...(signedIn ? NAV : []).map((item) => {
          const a = link(item.href, icon(item.icon), item.label);
          const current = item.href === '/' ? path === '/' : path === item.href || path.startsWith(item.href + '/');
          if (current) a.setAttribute('aria-current', 'page');
          return a;
        }),
      );
      main.replaceChildren(node);
    },
  };
}
