import './style.css';
import { setUnauthorizedListener } from './api';
import { closeAllDialogs } from './dialog';
import { el } from './dom';
import { matchRoute, startRouter, type Route, type View } from './router';
import { loadSession, onSessionChange, session, sessionLost } from './session';
import { createShell } from './shell';
import { applyTheme, storedTheme } from './theme';
import { eventsView } from './views/events';
import { errorBox } from './views/loading';
import { loginView } from './views/login';
import { notFoundView } from './views/notfound';
import { overviewView } from './views/overview';
import { peersView, peerView } from './views/peers';
import { settingsView } from './views/settings';
import { wafView } from './views/waf';

const routes: Route[] = [
  { pattern: '/', title: 'Overview', render: overviewView },
  { pattern: '/peers', title: 'Peers', render: peersView },
  { pattern: '/peers/:id', title: 'Peer', render: peerView },
  { pattern: '/events', title: 'Live events', render: eventsView },
  { pattern: '/waf', title: 'Firewall', render: wafView },
  { pattern: '/settings', title: 'Settings', render: settingsView },
];

applyTheme(storedTheme());
const root = document.getElementById('app');
if (!root) throw new Error('the page has no #app element');
const shell = createShell(root);

let sessionKnown = false;
let current: View | null = null;

function show(view: View, title: string): void {
  current?.dispose?.();
  current = view;
  document.title = `${title} · Brivel Mesh`;
  shell.show(view.node, location.pathname);
}

function render(): void {
  if (!sessionKnown) return;
  if (session() === null) {
    show(loginView(), 'Sign in');
    return;
  }
  const found = matchRoute(routes, location.pathname);
  if (found) show(found.route.render(found.params), found.route.title);
  else show(notFoundView(), 'Not found');
}

function start(): void {
  show({ node: el('p', { class: 'muted' }, 'Loading…') }, 'Loading');
  loadSession().then(
    () => {
      sessionKnown = true;
      render();
    },
    (error: unknown) => {
      const retry = el('button', { attrs: { type: 'button' }, on: { click: start } }, 'Try again');
      show({ node: el('section', { class: 'view' }, el('h1', {}, 'Console unavailable'), errorBox(error), retry) }, 'Unavailable');
    },
  );
}

setUnauthorizedListener(sessionLost);
// A dialog left open across sign-out or expiry would go on showing (and polling for) the old
// session's install commands and keys.
onSessionChange(() => {
  closeAllDialogs();
  render();
});
startRouter(render);
start();
