// v-dialog on a modal backdrop: the dialog takes the focus when it opens (its
// first field, else its first harmless button), Escape closes the topmost
// dialog the way a click on its backdrop does, and the focus goes back where
// it was.

import type { Directive } from 'vue';

const kFields = 'input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled])';
// A destructive button never takes the focus by itself: Enter must not delete.
const kButtons = 'button:not([disabled]):not(.danger)';

interface Opened {
  backdrop: HTMLElement;
  before: Element | null;
}

const open: Opened[] = [];

function onKey(ev: KeyboardEvent) {
  if (ev.key !== 'Escape' || ev.isComposing || open.length === 0) return;
  ev.preventDefault();
  // Every backdrop closes its dialog on a click that lands on itself.
  open[open.length - 1].backdrop.dispatchEvent(new MouseEvent('click', { bubbles: true }));
}

export const vDialog: Directive<HTMLElement> = {
  mounted(el) {
    const dialog = (el.querySelector('.modal') as HTMLElement | null) ?? el;
    dialog.setAttribute('role', dialog.getAttribute('role') ?? 'dialog');
    dialog.setAttribute('aria-modal', 'true');
    if (!dialog.hasAttribute('tabindex')) dialog.tabIndex = -1;
    open.push({ backdrop: el, before: document.activeElement });
    if (open.length === 1) document.addEventListener('keydown', onKey);
    const first = dialog.querySelector<HTMLElement>(kFields) ?? dialog.querySelector<HTMLElement>(kButtons);
    (first ?? dialog).focus();
  },
  unmounted(el) {
    const at = open.findIndex((o) => o.backdrop === el);
    if (at < 0) return;
    const [gone] = open.splice(at, 1);
    if (open.length === 0) document.removeEventListener('keydown', onKey);
    if (gone.before instanceof HTMLElement && gone.before.isConnected) gone.before.focus();
  },
};
