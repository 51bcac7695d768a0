import { api, ApiError } from '../api';
import { copyButton, labelled, openDialog } from '../dialog';
import { el } from '../dom';
import { isObject, text, type JsonObject } from '../fields';
import { shellCommand } from '../shellquote';
import { errorBox } from './loading';

// The Add Peer and Add Relay dialogs. Each creates an install session on the
// coordinator and shows the command to run on the new host; the installer
// then reports its progress to the coordinator (start, ready, complete or
// failed), which the dialog follows by polling the session. The one-time key
// is generated only once the installer waits for it, and is good for 60
// seconds and one use.

const POLL_MS = 1000;

interface Flow {
  kind: 'agent' | 'relay';
  title: string;
  script: string;
  keyButton: string;
  form(): { fields: HTMLElement[]; request(): JsonObject; args(session: JsonObject): string[] };
  done(session: JsonObject): [string, string][];
}

const PROFILES = ['mesh', 'firewall', 'security', 'router'];

const PEER: Flow = {
  kind: 'agent',
  title: 'Add peer',
  script: '/install.sh',
  keyButton: 'Generate key',
  form() {
    const name = el('input', { attrs: { name: 'name', autocomplete: 'off', maxlength: '64', placeholder: 'the host name' } });
    const profile = el('select', { attrs: { name: 'profile' } }, ...PROFILES.map((p) => el('option', { attrs: { value: p } }, p)));
    const exitNode = el('input', { attrs: { type: 'checkbox', name: 'exit_node' } });
    return {
      fields: [
        labelled('Name', name, 'Leave empty to use the host name.'),
        labelled('Profile', profile, 'firewall and security also turn on the mesh firewall; router needs Brivel Router.'),
        el('label', { class: 'check' }, exitNode, 'Exit node (route other peers’ internet traffic)'),
      ],
      request: () => ({ kind: 'agent', name: name.value.trim(), profile: profile.value, exit_node: exitNode.checked }),
      args: (s) => [
        '--token', text(s.token),
        '--session-id', text(s.id),
        ...(s.name ? ['--name', String(s.name)] : []),
        '--profile', text(s.profile),
        ...(s.exit_node === true ? ['--exit-node'] : []),
      ],
    };
  },
  done: (s) => [
    ['Node ID', text(s.node_id)],
    ['Mesh address', text(s.mesh_ip)],
  ],
};

const RELAY: Flow = {
  kind: 'relay',
  title: 'Add relay',
  script: '/relay-setup.sh',
  keyButton: 'Generate one-time key',
  form() {
    const name = el('input', { attrs: { name: 'name', autocomplete: 'off', maxlength: '64', placeholder: 'relay-<host name>' } });
    const region = el('input', { attrs: { name: 'region', autocomplete: 'off', maxlength: '64', placeholder: 'default' } });
    const address = el('input', { attrs: { name: 'public_addr', autocomplete: 'off', maxlength: '64', placeholder: 'detected on the host' } });
    return {
      fields: [
        labelled('Name', name, 'Leave empty for relay-<host name>.'),
        labelled('Region', region),
        labelled('Public address', address, 'host:port of its QUIC listener; the port defaults to 4243.'),
      ],
      request: () => ({ kind: 'relay', name: name.value.trim(), region: region.value.trim(), public_addr: address.value.trim() }),
      args: (s) => [
        '--session-id', text(s.id),
        ...(s.name ? ['--name', String(s.name)] : []),
        ...(s.region ? ['--region', String(s.region)] : []),
        ...(s.public_addr ? ['--public-addr', String(s.public_addr)] : []),
      ],
    };
  },
  done: (s) => [
    ['Relay ID', text(s.relay_id ?? s.node_id)],
    ['Public address', text(s.public_addr)],
    ['Region', text(s.region || 'default')],
  ],
};

export function openAddPeer(): void {
  openInstallDialog(PEER);
}

export function openAddRelay(): void {
  openInstallDialog(RELAY);
}

/** What the operator runs on the new host: the script from this dashboard, piped into bash as root. */
export function installCommand(flow: Flow, session: JsonObject, args: string[]): string {
  const script = `${location.origin}${flow.script}`;
  return `curl -fsSL ${shellCommand([script])} | sudo bash -s -- ${shellCommand(['--coordinator-url', text(session.coordinator_url), ...args])}`;
}

const STEPS: [string, string][] = [
  ['waiting', 'Waiting for the installer to start'],
  ['started', 'Installer started'],
  ['ready', 'Installer is ready'],
  ['key_issued', 'Key generated'],
  ['complete', 'Complete'],
];

// Closing the dialog in these states loses the only view of an installer that is running.
const BUSY = ['started', 'ready', 'key_issued'];

function openInstallDialog(flow: Flow): void {
  let timer = 0;
  let countdown = 0;
  let closed = false;
  let state = '';
  const stop = () => {
    closed = true;
    window.clearTimeout(timer);
    window.clearInterval(countdown);
  };

  const form = flow.form();
  const create = el('button', { attrs: { type: 'submit' } }, 'Create install command');
  const formStatus = el('div');
  const setup = el('form', { class: 'stack', attrs: { 'aria-label': `${flow.title} settings` } }, ...form.fields, create, formStatus);
  const dialog = openDialog(flow.title, stop, setup);
  dialog.node.classList.add('install-dialog');
  dialog.node.dataset.kind = flow.kind;
  dialog.mayClose = () =>
    !BUSY.includes(state) || window.confirm('The installer is still running. Close anyway? Its progress is no longer shown here.');

  setup.addEventListener('submit', (event) => {
    event.preventDefault();
    create.disabled = true;
    formStatus.replaceChildren();
    api('POST', '/v1/install/sessions', form.request()).then(
      (answer) => {
        if (closed) return;
        if (!isObject(answer) || typeof answer.id !== 'string' || typeof answer.coordinator_url !== 'string') {
          throw new Error('The coordinator sent no usable install session.');
        }
        follow(answer);
      },
      (error: unknown) => {
        create.disabled = false;
        formStatus.replaceChildren(errorBox(error));
      },
    ).catch((error: unknown) => {
      create.disabled = false;
      formStatus.replaceChildren(errorBox(error));
    });
  });

  function follow(created: JsonObject): void {
    const sessionId = String(created.id);
    // The create answer is the only one that carries the session's token: the command keeps it.
    const command = installCommand(flow, created, form.args(created));
    const steps = el('ol', { class: 'steps' });
    const status = el('div', { id: 'install-status', attrs: { role: 'status', 'aria-live': 'polite' } });
    const keyBox = el('div', { class: 'key-box' });
    // Said once when a key runs out; the countdown itself stays silent.
    const keyNotice = el('p', { class: 'visually-hidden', attrs: { role: 'status' } });
    const problem = el('div');
    const generate = el('button', { id: 'generate-key', attrs: { type: 'button', disabled: '' } }, flow.keyButton);
    let keyExpires = 0;
    let shownSteps = '';
    let shownStatus = '';

    const commandText = el('code', { id: 'install-command' }, command);
    const copyCommand = copyButton('Copy command', () => command, commandText);
    setup.replaceWith(
      el(
        'div',
        { class: 'stack' },
        el('p', {}, 'Run this on the new host (as root, or with sudo):'),
        el('pre', { class: 'command' }, commandText),
        copyCommand,
        steps,
        status,
        el('div', { class: 'row' }, generate, keyBox),
        keyNotice,
        problem,
      ),
    );
    // The form that had focus is gone; the next thing to do is copying the command.
    copyCommand.focus();

    const keyUsable = () => state === 'ready' || (state === 'key_issued' && Date.now() >= keyExpires);

    const render = (session: JsonObject) => {
      state = typeof session.state === 'string' ? session.state : 'unknown';
      // A poll that left before the key was issued may still say ready.
      if (state === 'ready' && Date.now() < keyExpires) state = 'key_issued';
      status.dataset.state = state;
      const reached = STEPS.findIndex(([name]) => name === state);
      const started = `${STEPS[1][1]}${session.hostname ? ` on ${text(session.hostname)}` : ''}`;
      // Rebuilt only when something changed: the status is a live region, and replacing it on every
      // poll would have screen readers repeat it every second.
      const stepsNow = `${reached}\n${started}`;
      if (stepsNow !== shownSteps) {
        shownSteps = stepsNow;
        steps.replaceChildren(
          ...STEPS.map(([name, label], i) => {
            const item = el('li', {}, name === 'started' ? started : label);
            if (reached >= 0 && i < reached) item.className = 'done';
            if (i === reached) {
              item.className = 'current';
              item.setAttribute('aria-current', 'step');
            }
            return item;
          }),
        );
      }
      const statusNow = JSON.stringify([state, session.state, session.reason ?? null, state === 'complete' ? flow.done(session) : null]);
      if (statusNow !== shownStatus) {
        shownStatus = statusNow;
        if (state === 'complete') {
          status.replaceChildren(
            el('p', { class: 'ok' }, flow.kind === 'agent' ? 'The peer is enrolled.' : 'The relay is enrolled.'),
            el('dl', { class: 'details' }, ...flow.done(session).flatMap(([k, v]) => [el('dt', {}, k), el('dd', { attrs: { 'data-field': k } }, v)])),
          );
        } else if (state === 'failed') {
          status.replaceChildren(el('p', { class: 'error', attrs: { role: 'alert' } }, `The installer failed: ${text(session.reason)}`));
        } else if (reached < 0) {
          status.replaceChildren(el('p', { class: 'error' }, `The coordinator reports an unknown state: ${text(session.state)}`));
        } else {
          status.replaceChildren(el('p', {}, STEPS[reached][1] + (state === 'ready' ? ': generate the key and paste it on the host.' : '')));
        }
      }
      if (state === 'complete' || state === 'failed') {
        window.clearInterval(countdown);
        keyBox.replaceChildren();
      }
      generate.disabled = !keyUsable();
    };

    const poll = () => {
      api('GET', `/v1/install/sessions/${encodeURIComponent(sessionId)}`).then(
        (session) => {
          if (closed) return;
          if (!isObject(session)) throw new Error('The coordinator sent no install session.');
          problem.replaceChildren();
          render(session);
          if (state !== 'complete' && state !== 'failed') timer = window.setTimeout(poll, POLL_MS);
        },
      ).catch((error: unknown) => {
        if (closed) return;
        problem.replaceChildren(errorBox(error));
        // Signed out, not allowed or the session is gone: asking again cannot help.
        if (error instanceof ApiError && [401, 403, 404].includes(error.status)) {
          state = 'lost';
          generate.disabled = true;
          return;
        }
        // Keep following: a coordinator hiccup must not lose the session the installer is running.
        timer = window.setTimeout(poll, POLL_MS * 3);
      });
    };

    generate.addEventListener('click', () => {
      generate.disabled = true;
      // The key's 60 seconds may have started as soon as the request left: count from then.
      const sent = Date.now();
      api('POST', `/v1/install/sessions/${encodeURIComponent(sessionId)}/auth-key`).then(
        (answer) => {
          if (closed) return;
          const key = isObject(answer) ? answer.auth_key : undefined;
          const seconds = isObject(answer) && typeof answer.expires_in_seconds === 'number' ? answer.expires_in_seconds : 60;
          if (typeof key !== 'string' || key === '') throw new Error('The coordinator sent no key.');
          keyExpires = sent + seconds * 1000;
          state = 'key_issued';
          showKey(key);
        },
      ).catch((error: unknown) => {
        if (closed) return;
        generate.disabled = !keyUsable();
        problem.replaceChildren(errorBox(error));
        if (!generate.disabled) generate.focus();
      });
    });

    const showKey = (key: string) => {
      const left = el('span', { id: 'key-countdown', attrs: { 'aria-live': 'off' } });
      const shown = el('code', { id: 'auth-key', class: 'key' }, key);
      const copyKey = copyButton('Copy key', () => key, shown);
      copyKey.id = 'copy-key';
      keyNotice.textContent = '';
      const tick = () => {
        const seconds = Math.max(0, Math.ceil((keyExpires - Date.now()) / 1000));
        left.textContent = seconds > 0 ? `expires in ${seconds} s` : 'expired: generate a new key';
        left.className = seconds > 0 ? 'muted' : 'error';
        if (seconds === 0) {
          window.clearInterval(countdown);
          // A key that can no longer be used is not left on the screen (or in the clipboard's reach).
          shown.textContent = '';
          shown.hidden = true;
          copyKey.disabled = true;
          generate.disabled = !keyUsable();
          keyNotice.textContent = 'The key expired: generate a new one.';
        }
      };
      window.clearInterval(countdown);
      countdown = window.setInterval(tick, 250);
      keyBox.replaceChildren(shown, copyKey, left);
      tick();
      // Generate disabled itself, which took focus away; copying the key is what comes next.
      if (!copyKey.disabled) copyKey.focus();
    };

    poll();
  }
}
