import { el, type Child } from './dom';

// Modal dialogs on the native <dialog> element: the page behind is inert
// while one is open, Escape closes it, and Tab cycles through the dialog's
// own controls only. Focus goes back to whatever opened the dialog.

export interface Dialog {
  node: HTMLDialogElement;
  body: HTMLElement;
  close(): void;
}

let nextId = 0;

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function openDialog(title: string, onClose: () => void, ...children: Child[]): Dialog {
  const titleId = `dialog-title-${++nextId}`;
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const body = el('div', { class: 'dialog-body' }, ...children);
  const closeButton = el('button', { class: 'secondary', attrs: { type: 'button', 'aria-label': `Close ${title}` } }, 'Close');
  const node = el(
    'dialog',
    { attrs: { 'aria-labelledby': titleId } },
    el('div', { class: 'dialog-head' }, el('h2', { id: titleId }, title), closeButton),
    body,
  );
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    if (node.open) node.close();
    node.remove();
    onClose();
    opener?.focus();
  };
  closeButton.addEventListener('click', close);
  // Escape fires "cancel"; closing ourselves keeps one way out for every path.
  node.addEventListener('cancel', (event) => {
    event.preventDefault();
    close();
  });
  node.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab') return;
    const items = [...node.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((item) => item.offsetParent !== null);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  });
  document.body.appendChild(node);
  node.showModal();
  const firstField = body.querySelector<HTMLElement>(FOCUSABLE);
  (firstField ?? closeButton).focus();
  return { node, body, close };
}

/** A labelled form control; the label wraps the control so a click or a screen reader ties them together. */
export function labelled(text: string, control: HTMLElement, hint?: string): HTMLLabelElement {
  return el('label', {}, text, control, hint ? el('small', { class: 'muted' }, hint) : null);
}

/** A button that copies `text()` to the clipboard and says so. */
export function copyButton(label: string, text: () => string): HTMLButtonElement {
  const button = el('button', { class: 'secondary', attrs: { type: 'button' } }, label);
  button.addEventListener('click', () => {
    void copyText(text()).then((ok) => {
      button.textContent = ok ? 'Copied' : 'Copy failed: select and copy by hand';
      window.setTimeout(() => (button.textContent = label), 2000);
    });
  });
  return button;
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // No clipboard permission (or no secure context): fall back to the selection.
    const area = el('textarea', { attrs: { readonly: '', 'aria-hidden': 'true' } });
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    return ok;
  }
}
