// Gamepad navigation with the standard mapping: the D-pad or the left stick
// moves the focus between controls, A activates, B goes back, LB and RB
// switch pages and the right stick scrolls.
const A = 0;
const B = 1;
const LB = 4;
const RB = 5;
const PAD_DIRECTIONS = [[12, 'up'], [13, 'down'], [14, 'left'], [15, 'right']];

const STICK_DEAD = 0.01;
const STICK_MOVE = 0.55;
const SCROLL_MIN = 0.2;
const SCROLL_PX = 22;
const REPEAT_FIRST_MS = 420;
const REPEAT_NEXT_MS = 130;

const FOCUSABLE = 'button, a[href], a[data-url], input, select, textarea, [tabindex]';

// --- reading a pad -----------------------------------------------------------

// {pressed: Set of button indices, direction, scroll} of one gamepad.
export function readPad(pad) {
  const pressed = new Set();
  pad.buttons.forEach((b, i) => {
    if (b && (b.pressed || b.value > 0.5)) pressed.add(i);
  });
  let direction = null;
  for (const [i, dir] of PAD_DIRECTIONS) {
    if (pressed.has(i)) {
      direction = dir;
      break;
    }
  }
  const axis = (i) => {
    const v = Number(pad.axes[i]) || 0;
    return Math.abs(v) <= STICK_DEAD ? 0 : v;
  };
  if (!direction) {
    const x = axis(0);
    const y = axis(1);
    if (Math.max(Math.abs(x), Math.abs(y)) >= STICK_MOVE) {
      if (Math.abs(x) > Math.abs(y)) direction = x < 0 ? 'left' : 'right';
      else direction = y < 0 ? 'up' : 'down';
    }
  }
  const ry = Number(pad.axes[3]) || 0;
  return { pressed, direction, scroll: Math.abs(ry) >= SCROLL_MIN ? ry : 0 };
}

// --- focus ---------------------------------------------------------------------

function openDialog() {
  return document.querySelector('dialog[open]');
}

function visible(el) {
  const r = el.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return false;
  const style = getComputedStyle(el);
  return style.visibility !== 'hidden' && style.display !== 'none';
}

export function focusables() {
  const root = openDialog() || document;
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) =>
    !el.disabled &&
    el.getAttribute('tabindex') !== '-1' &&
    !(el instanceof HTMLInputElement && el.type === 'hidden') &&
    !el.closest('[hidden], [inert]') &&
    !el.closest('#winbtns') &&
    visible(el));
}

function primaryOf(root, list) {
  const el = root.querySelector('.btn.primary');
  return el && list.includes(el) ? el : null;
}

function focusEl(el) {
  el.focus({ preventScroll: true });
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

function focusStart(list) {
  const dialog = openDialog();
  const first = primaryOf(dialog || document.getElementById('view') || document, list) || list[0];
  if (first) focusEl(first);
}

function stepRange(input, dir) {
  const min = input.min === '' ? 0 : Number(input.min);
  const max = input.max === '' ? 100 : Number(input.max);
  const own = Number(input.step);
  const step = own > 0 ? own : Math.max(1, (max - min) / 20);
  const next = Math.min(max, Math.max(min, Number(input.value) + (dir === 'right' ? step : -step)));
  input.value = String(next);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

function stepSelect(select, dir) {
  const i = select.selectedIndex + (dir === 'down' ? 1 : -1);
  if (i < 0 || i >= select.options.length) return;
  select.selectedIndex = i;
  select.dispatchEvent(new Event('change', { bubbles: true }));
}

// The score of moving from box `from` to box `to` in `dir`, or null when
// `to` does not lie further in that direction.
export function moveScore(from, to, dir) {
  const fc = { x: from.left + from.width / 2, y: from.top + from.height / 2 };
  const tc = { x: to.left + to.width / 2, y: to.top + to.height / 2 };
  const horizontal = dir === 'left' || dir === 'right';
  const sign = dir === 'right' || dir === 'down' ? 1 : -1;
  const along = horizontal ? (tc.x - fc.x) * sign : (tc.y - fc.y) * sign;
  if (!(along > 0)) return null;
  let gap;
  if (horizontal) gap = sign > 0 ? to.left - from.right : from.left - to.right;
  else gap = sign > 0 ? to.top - from.bottom : from.top - to.bottom;
  // Boxes that overlap along the direction by more than 1 px are measured centre to centre.
  if (gap < -1) gap = along;
  const across = horizontal ? Math.abs(tc.y - fc.y) : Math.abs(tc.x - fc.x);
  return Math.max(0, gap) + 2 * across;
}

export function moveFocus(dir) {
  const list = focusables();
  if (!list.length) return;
  const current = document.activeElement;
  if (!list.includes(current)) {
    focusStart(list);
    return;
  }
  if (current instanceof HTMLInputElement && current.type === 'range' && (dir === 'left' || dir === 'right')) {
    stepRange(current, dir);
    return;
  }
  if (current instanceof HTMLSelectElement && (dir === 'up' || dir === 'down')) {
    stepSelect(current, dir);
    return;
  }
  const from = current.getBoundingClientRect();
  let best = null;
  let bestScore = Infinity;
  for (const el of list) {
    if (el === current) continue;
    const score = moveScore(from, el.getBoundingClientRect(), dir);
    if (score !== null && score < bestScore) {
      best = el;
      bestScore = score;
    }
  }
  if (best) focusEl(best);
}

function activate() {
  const list = focusables();
  const current = document.activeElement;
  if (!list.includes(current)) {
    focusStart(list);
    return;
  }
  if (current instanceof HTMLSelectElement && typeof current.showPicker === 'function') {
    try {
      current.showPicker();
      return;
    } catch {
      // falls back to a click
    }
  }
  current.click();
}

function goBack() {
  const dialog = openDialog();
  if (dialog) {
    const cancel = dialog.querySelector('[data-answer=""], button[value="cancel"], .btn.quiet');
    if (cancel) cancel.click();
    else dialog.close('');
    return;
  }
  const home = document.querySelector('#nav .nav-item[data-page="home"]');
  if (home && home.getAttribute('aria-current') !== 'page') home.click();
}

function switchPage(step) {
  if (openDialog()) return;
  const items = [...document.querySelectorAll('#nav .nav-item[data-page]')];
  if (!items.length) return;
  const at = items.findIndex((el) => el.getAttribute('aria-current') === 'page');
  let next;
  if (at < 0) next = step > 0 ? 0 : items.length - 1;
  else next = (at + step + items.length) % items.length;
  items[next].click();
}

// --- the frame loop ------------------------------------------------------------

function setPadMode(on) {
  document.body.classList.toggle('pad-nav', on);
}

// The navigation state, apart from the frame loop so that tests can drive it.
export function createNavigator(now = () => performance.now()) {
  let previous = null;
  let held = null;
  let heldSince = 0;
  let lastMove = 0;
  let repeating = false;

  function forget() {
    previous = null;
    held = null;
    repeating = false;
  }

  function step(pad) {
    if (!pad || !document.hasFocus()) {
      forget();
      return;
    }
    const reading = readPad(pad);
    const fresh = previous ? [...reading.pressed].filter((b) => !previous.has(b)) : [];
    previous = reading.pressed;
    if (reading.direction || reading.scroll || fresh.length) setPadMode(true);
    if (!document.body.classList.contains('pad-nav')) return;

    const t = now();
    if (!reading.direction) {
      held = null;
      repeating = false;
    } else if (reading.direction !== held) {
      held = reading.direction;
      heldSince = t;
      lastMove = t;
      repeating = false;
      moveFocus(held);
    } else if (!repeating ? t - heldSince >= REPEAT_FIRST_MS : t - lastMove >= REPEAT_NEXT_MS) {
      repeating = true;
      lastMove = t;
      moveFocus(held);
    }

    if (fresh.includes(A)) activate();
    if (fresh.includes(B)) goBack();
    if (fresh.includes(LB)) switchPage(-1);
    if (fresh.includes(RB)) switchPage(1);
    if (reading.scroll) {
      const view = document.getElementById('view');
      if (view) view.scrollTop += SCROLL_PX * reading.scroll;
    }
  }

  return { step, forget };
}

function firstPad() {
  const pads = navigator.getGamepads ? navigator.getGamepads() : [];
  for (const p of pads) if (p && p.connected) return p;
  return null;
}

let started = false;

export function startGamepad() {
  if (started || typeof navigator.getGamepads !== 'function') return;
  started = true;
  const nav = createNavigator();
  const off = () => setPadMode(false);
  window.addEventListener('pointerdown', off, true);
  window.addEventListener('mousemove', off, true);
  const frame = () => {
    requestAnimationFrame(frame);
    nav.step(firstPad());
  };
  requestAnimationFrame(frame);
}
