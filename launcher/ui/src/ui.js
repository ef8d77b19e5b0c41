// Toasts, modal dialogs and the form widgets every page uses.
import { escapeHtml } from './html.js';
import { icon } from './icons.js';

// --- toasts ----------------------------------------------------------------

const MAX_TOASTS = 3;

export function toast(text, kind = '', ms = 0) {
  const stack = document.getElementById('toast');
  if (!stack) return;
  const el = document.createElement('div');
  el.className = ['toast', 'glass', 'strong', kind].filter(Boolean).join(' ');
  el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  el.textContent = String(text ?? '');
  stack.appendChild(el);
  // Notices stay until dismissed: only passing toasts make room.
  const passing = () => stack.querySelectorAll('.toast:not(.notice)');
  while (passing().length > MAX_TOASTS) passing()[0].remove();
  const life = ms > 0 ? ms : kind === 'error' ? 7000 : 3500;
  setTimeout(() => el.remove(), life);
}

// A toast that stays until the user dismisses it, with buttons of its own:
// `actions` are { label, icon, run }.
export function notice(text, actions = [], kind = 'ok') {
  const stack = document.getElementById('toast');
  if (!stack) return null;
  const el = document.createElement('div');
  el.className = ['toast', 'notice', 'glass', 'strong', kind].filter(Boolean).join(' ');
  el.setAttribute('role', 'status');
  const buttons = actions.map((a, i) =>
    `<button type="button" class="btn sm" data-action="${i}">${a.icon ? icon(a.icon) : ''}` +
    `<span>${escapeHtml(a.label)}</span></button>`).join('');
  el.innerHTML = `<p class="selectable">${escapeHtml(String(text ?? ''))}</p>` +
    `<div class="cluster">${buttons}<button type="button" class="btn quiet sm" data-dismiss>` +
    `${icon('x')}<span>Dismiss</span></button></div>`;
  el.addEventListener('click', (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest('button') : null;
    if (!b) return;
    if (b.hasAttribute('data-dismiss')) el.remove();
    else if (b.dataset.action !== undefined) actions[Number(b.dataset.action)].run();
  });
  stack.appendChild(el);
  return el;
}

// --- dialogs ---------------------------------------------------------------

function openModal(dialog, focusEl, onClose) {
  document.body.appendChild(dialog);
  dialog.addEventListener('click', (ev) => {
    // A click on the backdrop lands on the dialog element itself.
    if (ev.target === dialog) {
      dialog.close('');
      return;
    }
    const answer = ev.target instanceof Element ? ev.target.closest('[data-answer]') : null;
    if (answer && dialog.contains(answer) && answer.type !== 'submit') dialog.close(answer.dataset.answer);
  });
  dialog.addEventListener('close', () => {
    const value = dialog.returnValue;
    dialog.remove();
    onClose(value);
  });
  dialog.showModal();
  if (focusEl) focusEl.focus();
}

export function confirmDialog(opts = {}) {
  const { title = '', body = '', html = '', ok = 'OK', cancel = 'Cancel', danger = false, alert = false } = opts;
  return new Promise((resolve) => {
    const dialog = document.createElement('dialog');
    dialog.className = 'modal glass strong';
    dialog.setAttribute('aria-labelledby', 'modal-title');
    const content = html ? html : body ? `<p>${escapeHtml(body)}</p>` : '';
    dialog.innerHTML =
      `<div class="modal-body"><h2 id="modal-title">${escapeHtml(title)}</h2>${content}</div>` +
      `<div class="modal-actions">` +
      (alert ? '' : `<button type="button" class="btn quiet" data-answer="">${escapeHtml(cancel)}</button>`) +
      `<button type="button" class="btn ${danger ? 'danger' : 'primary'}" data-answer="ok">${escapeHtml(ok)}</button>` +
      `</div>`;
    dialog.returnValue = '';
    const focus = danger && !alert
      ? dialog.querySelector('[data-answer=""]')
      : dialog.querySelector('[data-answer="ok"]');
    openModal(dialog, focus, (value) => resolve(value === 'ok'));
  });
}

export function askDialog(opts = {}) {
  const { title = '', body = '', label = '', value = '', ok = 'OK', max = 24 } = opts;
  return new Promise((resolve) => {
    const dialog = document.createElement('dialog');
    dialog.className = 'modal glass strong';
    dialog.setAttribute('aria-labelledby', 'modal-title');
    dialog.innerHTML =
      `<form method="dialog" class="modal-body">` +
      `<h2 id="modal-title">${escapeHtml(title)}</h2>` +
      (body ? `<p>${escapeHtml(body)}</p>` : '') +
      `<input class="input" id="ask-text" maxlength="${escapeHtml(max)}" value="${escapeHtml(value)}"` +
      ` aria-label="${escapeHtml(label || title)}" autocomplete="off" spellcheck="false">` +
      `<div class="modal-actions">` +
      `<button type="button" class="btn" data-answer="">Cancel</button>` +
      `<button type="submit" class="btn primary" value="ok">${escapeHtml(ok)}</button>` +
      `</div></form>`;
    dialog.returnValue = '';
    const input = dialog.querySelector('#ask-text');
    openModal(dialog, input, (answer) => resolve(answer === 'ok' ? input.value.trim() : null));
    input.select();
  });
}

// --- widgets -----------------------------------------------------------------

let rowCounter = 0;

function labelAttr(label) {
  return label ? ` aria-label="${escapeHtml(label)}"` : '';
}

function normOption(o) {
  if (Array.isArray(o)) return { value: String(o[0]), label: String(o.length > 1 ? o[1] : o[0]), disabled: false };
  if (o !== null && typeof o === 'object') {
    return { value: String(o.value), label: String(o.label ?? o.value), disabled: Boolean(o.disabled) };
  }
  return { value: String(o), label: String(o), disabled: false };
}

export function row(label, control) {
  rowCounter += 1;
  const id = `row-${rowCounter}`;
  const m = /<(?:input|select)\b[^>]*\bid="([^"]*)"/.exec(control);
  const forAttr = m ? ` for="${m[1]}"` : '';
  const body = control.replaceAll('aria-labelledby="@"', `aria-labelledby="${id}"`);
  return `<div class="row-item"><label class="row-label" id="${id}"${forAttr}>${escapeHtml(label)}</label>` +
    `<div class="row-control">${body}</div></div>`;
}

export function group(title, rows) {
  const head = title ? `<h2 class="group-title">${escapeHtml(title)}</h2>` : '';
  return `<section class="group">${head}<div class="group-body glass">${rows.join('')}</div></section>`;
}

export function segmented(name, options, current, opts = {}) {
  const { label = '', disabled = false } = opts;
  const labelling = label ? labelAttr(label) : ' aria-labelledby="@"';
  const items = options.map(normOption).map((o) =>
    `<label><input type="radio" name="${escapeHtml(name)}" value="${escapeHtml(o.value)}"` +
    `${o.value === String(current) ? ' checked' : ''}${disabled || o.disabled ? ' disabled' : ''}>` +
    `<span>${escapeHtml(o.label)}</span></label>`);
  return `<div class="seg" role="radiogroup"${labelling}>${items.join('')}</div>`;
}

export function switchControl(id, checked, opts = {}) {
  const { label = '', disabled = false } = opts;
  return `<span class="toggle"><input type="checkbox" role="switch" id="${escapeHtml(id)}"` +
    `${checked ? ' checked' : ''}${disabled ? ' disabled' : ''}${labelAttr(label)}>` +
    `<span class="track"></span></span>`;
}

export function selectControl(id, options, current, opts = {}) {
  const { label = '', disabled = false } = opts;
  const list = options.map(normOption);
  const cur = current === null || current === undefined ? '' : String(current);
  if (cur !== '' && !list.some((o) => o.value === cur)) list.push({ value: cur, label: cur, disabled: false });
  const items = list.map((o) =>
    `<option value="${escapeHtml(o.value)}"${o.value === cur ? ' selected' : ''}${o.disabled ? ' disabled' : ''}>` +
    `${escapeHtml(o.label)}</option>`);
  return `<span class="select"><select id="${escapeHtml(id)}"${disabled ? ' disabled' : ''}${labelAttr(label)}>` +
    `${items.join('')}</select>${icon('chevron-down')}</span>`;
}

export function rangePct(min, max, value) {
  const lo = Number(min);
  const hi = Number(max);
  if (!(hi > lo)) return '0%';
  const pct = Math.min(100, Math.max(0, (100 * (Number(value) - lo)) / (hi - lo)));
  return `${pct}%`;
}

export function rangeControl(id, min, max, value, opts = {}) {
  const { step = 1, suffix = '', label = '', disabled = false } = opts;
  return `<span class="slider"><input type="range" id="${escapeHtml(id)}" min="${escapeHtml(min)}"` +
    ` max="${escapeHtml(max)}" step="${escapeHtml(step)}" value="${escapeHtml(value)}"` +
    ` data-suffix="${escapeHtml(suffix)}" style="--pct: ${rangePct(min, max, value)}"` +
    `${disabled ? ' disabled' : ''}${labelAttr(label)}>` +
    `<output>${escapeHtml(value)}${escapeHtml(suffix)}</output></span>`;
}

export function textInput(id, value, placeholder, opts = {}) {
  const { type = 'text', mono = false, label = '', disabled = false } = opts;
  return `<input class="input${mono ? ' mono' : ''}" type="${escapeHtml(type)}" id="${escapeHtml(id)}"` +
    ` value="${escapeHtml(value)}" placeholder="${escapeHtml(placeholder)}" spellcheck="false"` +
    ` autocomplete="off"${disabled ? ' disabled' : ''}${labelAttr(label)}>`;
}

// Keeps every slider's fill and read-out current while it moves.
export function installSliderListener() {
  document.addEventListener('input', (ev) => {
    const el = ev.target;
    if (!(el instanceof HTMLInputElement) || el.type !== 'range') return;
    el.style.setProperty('--pct', rangePct(el.min, el.max, el.value));
    const out = el.parentElement && el.parentElement.querySelector('output');
    if (out) out.textContent = `${el.value}${el.dataset.suffix || ''}`;
  });
}

// A tinted notice with its icon.
export function banner(kind, iconName, text) {
  return `<div class="banner ${escapeHtml(kind)}">${icon(iconName)}<span>${escapeHtml(text)}</span></div>`;
}
