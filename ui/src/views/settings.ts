import { pageToken } from '../csrf';
import { el } from '../dom';
import { text } from '../fields';
import type { View } from '../router';
import { session, signOut } from '../session';
import { THEMES, applyTheme, storedTheme, type Theme } from '../theme';
import { details, errorBox } from './loading';

export function settingsView(): View {
  const theme = el(
    'select',
    {
      attrs: { name: 'theme' },
      on: { change: () => applyTheme(theme.value as Theme, true) },
    },
    ...THEMES.map((name) => el('option', { attrs: { value: name } }, name)),
  );
  theme.value = storedTheme();

  const status = el('div');
  const signOutButton = el(
    'button',
    {
      attrs: { type: 'button' },
      on: { click: () => signOut().catch((error: unknown) => status.replaceChildren(errorBox(error))) },
    },
    'Sign out',
  );

  return {
    node: el(
      'section',
      { class: 'view' },
      el('h1', {}, 'Settings'),
      el('h2', {}, 'Session'),
      details(session()?.user ?? {}, text),
      el('p', {}, pageToken() ? 'The page carried this session’s CSRF token.' : 'The page carried no CSRF token; the console uses the one from the session.'),
      signOutButton,
      status,
      el('h2', {}, 'Appearance'),
      el('label', {}, 'Theme ', theme),
    ),
  };
}
