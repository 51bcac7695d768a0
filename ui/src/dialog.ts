import { el, type Child } from './dom';

// Modal dialogs on the native <dialog> element: the page behind is inert
// while one is open, Escape closes it, and Tab cycles through the dialog's
// own controls only. Focus goes back to whatever opened the dialog.

export interface Dialog {
  node: HTMLDialogElement;
  body: HTMLElement;
  /** Closes the dialog at once, whatever `mayClose` says. */
  close(): void;
  /** Asked when the operator closes the dialog (Escape or Close); false keeps it open. */
  mayClose: () => boolean;
}

let nextId = 0;
const open = new Set<Dialog>();

/** Closes every open dialog without asking: what they showed belonged to a session that has ended. */
export function closeAllDialogs(): void {
  for (const dialog of [...open]) dialog.close();
}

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
    open.delete(dialog);
    if (node.open) node.close();
    node.remove();
    onClose();
    opener?.focus();
  };
  const dialog: Dialog = { node, body, close, mayClose: () => true };
  const ask = () => {
    if (dialog.mayClose()) close();
  };
  closeButton.addEventListener('click', ask);
  // Escape fires "cancel"; closing ourselves keeps one way out for every path.
  node.addEventListener('cancel', (event) => {
    event.preventDefault();
    ask();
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
  open.add(dialog);
  const firstField = body.querySelector<HTMLElement>(FOCUSABLE);
  (firstField ?? closeButton).focus();
  return dialog;
}

/** A labelled form control; the label wraps the control so a click or a screen reader ties them together. */
export function labelled(text: string, control: HTMLElement, hint?: string): HTMLLabelElement {
  return el('label', {}, text, control, hint ? el('small', { class: 'muted' }, hint) : null);
}

/** A button that copies `text()` to the clipboard and says so. When copying fails, `shown` (the element
 * that displays the same text) is selected instead, so the operator can copy it with the keyboard. */
export function copyButton(label: string, text: () => string, shown?: HTMLElement): HTMLButtonElement {
  const button = el('button', { class: 'secondary', attrs: { type: 'button' } }, label);
  let restore = 0;
  button.addEventListener('click', () => {
    void copyText(text(), button).then((ok) => {
      if (!ok && shown) selectContents(shown);
      button.textContent = ok ? 'Copied' : 'Press Ctrl+C to copy';
      window.clearTimeout(restore);
      restore = window.setTimeout(() => (button.textContent = label), ok ? 2000 : 8000);
    });
  });
  return button;
}

function selectContents(node: HTMLElement): void {
  const selection = window.getSelection();
  if (!selection) return;
  const range = document.createRange();
  range.selectNodeContents(node);
  selection.removeAllRanges();
  selection.addRange(range);
}

async function copyText(text: string, from: HTMLElement): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // No clipboard permission (or no secure context): fall back to copying a selection. Behind a
    // modal dialog the page is inert and nothing there can be selected, so the helper goes into the
    // dialog that holds the button.
    const host = from.closest('dialog') ?? document.body;
    const area = el('textarea', { attrs: { readonly: '', 'aria-hidden': 'true', tabindex: '-1' } });
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    host.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    area.remove();
    from.focus();
    return ok;
  }
}
