// Home: the hero with the primary action.
import { escapeHtml, setHtml } from '../html.js';
import { icon } from '../icons.js';
import { store, primaryAction } from '../store.js';
import { LOGO_URL } from '../assets.js';

function markup(state) {
  const a = primaryAction(state);
  const detail = state.loadError || (state.app && state.app.readiness ? state.app.readiness.detail : '');
  return `<div class="hero-copy">` +
    `<img class="hero-wordmark" src="${LOGO_URL}" alt="Korvane">` +
    (detail ? `<p class="hero-detail">${escapeHtml(detail)}</p>` : '') +
    `<button type="button" class="btn primary big" id="primary-action"${a.disabled ? ' disabled' : ''}>` +
    `${icon(a.icon, a.busy ? 'spin' : '')}<span>${escapeHtml(a.label)}</span></button></div>`;
}

export function render(host, ctx) {
  host.innerHTML = '<div class="page wide home"><div class="hero"></div></div>';
  const hero = host.querySelector('.hero');
  const paint = (state) => setHtml(hero, markup(state));
  paint(store.state);
  ctx.on((state) => paint(state));
  hero.addEventListener('click', (ev) => {
    const btn = ev.target instanceof Element ? ev.target.closest('#primary-action') : null;
    if (!btn) return;
    const a = primaryAction(store.state);
    if (a.run) store.perform(a.run, ctx.go);
  });
}
