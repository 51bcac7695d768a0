import { ApiError } from '../api';
import { el } from '../dom';
import type { View } from '../router';
import { signIn } from '../session';
import { errorBox } from './loading';

export function loginView(): View {
  const email = el('input', { attrs: { type: 'email', name: 'email', autocomplete: 'username', required: '' } });
  const password = el('input', {
    attrs: { type: 'password', name: 'password', autocomplete: 'current-password', required: '' },
  });
  const submit = el('button', { attrs: { type: 'submit' } }, 'Sign in');
  const status = el('div', { attrs: { 'aria-live': 'polite' } });

  const form = el(
    'form',
    {
      class: 'card login',
      on: {
        submit: (event) => {
          event.preventDefault();
          submit.disabled = true;
          status.replaceChildren();
          signIn(email.value.trim(), password.value)
            .catch((error: unknown) => {
              const wrong = error instanceof ApiError && error.status === 401;
              status.replaceChildren(errorBox(wrong ? new Error('Wrong email or password.') : error));
            })
            .finally(() => (submit.disabled = false));
        },
      },
    },
    el('img', { class: 'logo', attrs: { src: '/logo.webp', alt: 'Brivel Mesh', width: '64', height: '64' } }),
    el('h1', {}, 'Sign in'),
    el('label', {}, 'Email', email),
    el('label', {}, 'Password', password),
    submit,
    status,
  );
  return { node: el('section', { class: 'view center' }, form) };
}
