// The pages and the router that swaps them into #view.
import { icon } from './icons.js';
import { escapeHtml, errorText } from './html.js';
import { store } from './store.js';
import * as home from './pages/home.js';
import * as linkplay from './pages/linkplay.js';
import * as news from './pages/news.js';
import * as settings from './pages/settings.js';
import * as setup from './pages/setup.js';

export const pages = {
  home: { label: 'Home', icon: 'house', art: 'sharp', page: home },
  linkplay: { label: 'Zaza Duze', icon: 'users', art: 'soft', page: linkplay },
  news: { label: "What's New", icon: 'newspaper', art: 'soft', page: news },
  settings: { label: 'Settings', icon: 'settings', art: 'soft', page: settings },
  setup: { label: '', icon: '', art: 'soft', page: setup },
};

export const taskPages = { setup: 'setup', nup: 'setup', update: 'home', dlss: 'settings', repack: 'home' };

const RENDER_WAIT_MS = 120;

let serial = 0;
let current = null;
let cleanups = [];
let onNavigate = () => {};

export function currentPage() {
  return current;
}

export function setNavigateHook(fn) {
  onNavigate = fn;
}

function prefersReducedMotion() {
  return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function go(id, opts = {}) {
  const entry = pages[id];
  if (!entry) return;
  serial += 1;
  const mine = serial;
  const isCurrent = () => mine === serial;

  const leaving = cleanups;
  cleanups = [];
  for (const fn of leaving) {
    try {
      fn();
    } catch (err) {
      console.error('page clean-up failed', err);
    }
  }

  current = id;
  // The address keeps the page, so a page loaded again comes back on it.
  history.replaceState(null, '', `${location.pathname}#${id}`);
  document.body.dataset.shell = id === 'setup' && opts.firstRun === true ? 'full' : '';
  document.body.dataset.art = entry.art;
  onNavigate(id);

  const host = document.createElement('div');
  host.className = 'page-host';
  const keep = (fn) => {
    if (isCurrent()) cleanups.push(fn);
    else fn();
  };
  const ctx = {
    ...opts,
    go,
    on(listener) {
      if (!isCurrent()) return () => {};
      const off = store.subscribe(listener);
      cleanups.push(off);
      return off;
    },
  };

  const rendered = (async () => {
    try {
      const cleanup = await entry.page.render(host, ctx);
      if (typeof cleanup === 'function') keep(cleanup);
    } catch (err) {
      console.error(`page ${id} failed`, err);
      host.innerHTML = `<div class="page"><div class="banner danger">${icon('circle-x')}` +
        `<span>${escapeHtml(errorText(err))}</span></div></div>`;
    }
  })();
  const waited = new Promise((resolve) => setTimeout(resolve, RENDER_WAIT_MS));

  Promise.race([rendered, waited]).then(() => {
    if (!isCurrent()) return;
    const view = document.getElementById('view');
    host.classList.add('entering');
    if (prefersReducedMotion()) host.classList.remove('entering');
    else host.addEventListener('animationend', () => host.classList.remove('entering'), { once: true });
    view.replaceChildren(host);
    view.scrollTop = 0;
    view.focus({ preventScroll: true });
  });
}
