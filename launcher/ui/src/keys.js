// The keys a desktop program's users expect of its window: a modal dialog
// keeps the focus inside it and Escape closes it, Tab goes round the page,
// and the scrolling keys scroll the page's scrolling area (the view),
// wherever the focus is.
const TABBABLE = 'button, a[href], input, select, textarea, summary, [tabindex]';
const LINE = 40;

// Some key events arrive without their key's name (an X server's synthetic
// ones in WebKitGTK); the key's place on the keyboard names it then.
const BY_CODE = {
  Tab: 'Tab', Escape: 'Escape', PageUp: 'PageUp', PageDown: 'PageDown', ArrowUp: 'ArrowUp', ArrowDown: 'ArrowDown',
  Space: ' ', Home: 'Home', End: 'End',
};

function keyOf(ev) {
  return ev.key && ev.key !== 'Unidentified' ? ev.key : BY_CODE[ev.code] || ev.key;
}

function shown(el) {
  const r = el.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return false;
  const style = getComputedStyle(el);
  return style.visibility !== 'hidden' && style.display !== 'none';
}

// The dialog's Tab stops in order; of a group of radio buttons only the
// chosen one (or the first) stops, as the browser does.
export function tabStops(root) {
  const seen = new Set();
  return [...root.querySelectorAll(TABBABLE)].filter((el) => {
    if (el.disabled || el.getAttribute('tabindex') === '-1' || el.closest('[hidden], [inert]')) return false;
    if (el instanceof HTMLInputElement && el.type === 'hidden') return false;
    if (el instanceof HTMLInputElement && el.type === 'radio' && el.name) {
      const group = [...root.querySelectorAll('input[type="radio"]')].filter((r) => r.name === el.name && !r.disabled);
      const stop = group.find((r) => r.checked) || group[0];
      if (el !== stop || seen.has(el.name)) return false;
      seen.add(el.name);
    }
    // A switch or segmented option hides its input over what it draws.
    const drawn = el.closest('.toggle, .seg label') || el;
    return shown(drawn);
  });
}

function inDialog(dialog, ev, key) {
  if (key === 'Escape') {
    ev.preventDefault();
    // A dialog that answers its cancel itself keeps it.
    if (dialog.dispatchEvent(new Event('cancel', { cancelable: true }))) dialog.close('');
    return;
  }
  if (key !== 'Tab') return;
  ev.preventDefault();
  const stops = tabStops(dialog);
  if (!stops.length) return;
  const at = stops.indexOf(document.activeElement);
  let next;
  if (ev.shiftKey) next = at <= 0 ? stops[stops.length - 1] : stops[at - 1];
  else next = at < 0 || at === stops.length - 1 ? stops[0] : stops[at + 1];
  next.focus();
}

// Tab past the page's last stop comes round to its first (and Shift+Tab
// the other way) rather than leaving the page for the window around it,
// where no focus shows.
function roundThePage(ev) {
  const stops = tabStops(document.body);
  if (!stops.length) return;
  const at = stops.indexOf(document.activeElement);
  if (ev.shiftKey && at <= 0) {
    ev.preventDefault();
    stops[stops.length - 1].focus();
  } else if (!ev.shiftKey && at === stops.length - 1) {
    ev.preventDefault();
    stops[0].focus();
  }
}

// Keys the focused control answers itself.
function ownKey(el, key) {
  if (!(el instanceof Element)) return false;
  if (el.closest('input, textarea, select, [contenteditable]')) return true;
  return key === ' ' && Boolean(el.closest('button, summary, a[href], [role="button"]'));
}

function scrollView(ev, key) {
  const view = document.getElementById('view');
  if (!view || ownKey(ev.target, key)) return;
  const page = Math.max(LINE, view.clientHeight - 2 * LINE);
  const steps = {
    ArrowDown: LINE, ArrowUp: -LINE, PageDown: page, PageUp: -page,
    ' ': ev.shiftKey ? -page : page, Home: -view.scrollHeight, End: view.scrollHeight,
  };
  if (!(key in steps)) return;
  ev.preventDefault();
  view.scrollBy({ top: steps[key], behavior: 'instant' });
}

export function installKeys() {
  document.addEventListener('keydown', (ev) => {
    if (ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const key = keyOf(ev);
    const dialog = document.querySelector('dialog[open]');
    if (dialog) inDialog(dialog, ev, key);
    else if (key === 'Tab') roundThePage(ev);
    else scrollView(ev, key);
  });
}
