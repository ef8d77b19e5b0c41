// The navigation bar: brand, page items, theme button and task pill.
import { icon } from './icons.js';
import { escapeHtml } from './html.js';
import { pages, taskPages, go, currentPage } from './router.js';
import { storedTheme, nextTheme, applyTheme, saveTheme, themeLabel } from './theme.js';
import { MARK_URL } from './mark.js';
import { LOGO_URL, TESTING_MARK_URL } from './assets.js';

let theme = 'sunrise';

export function setNavTheme(id) {
  theme = id;
  const label = `Colours: ${themeLabel(id)}`;
  const btn = document.getElementById('theme-btn');
  if (!btn) return;
  btn.querySelector('.nav-label').textContent = label;
  btn.querySelector('.nav-tip').textContent = label;
}

export function buildNav() {
  const nav = document.getElementById('nav');
  theme = storedTheme();
  const items = Object.entries(pages)
    .filter(([, p]) => p.label)
    .map(([key, p]) =>
      `<button type="button" class="nav-item" data-page="${key}" aria-label="${escapeHtml(p.label)}">` +
      `${icon(p.icon)}<span class="nav-label">${escapeHtml(p.label)}</span>` +
      `<span class="nav-tip" aria-hidden="true">${escapeHtml(p.label)}</span></button>`)
    .join('');
  nav.innerHTML =
    `<div class="brand" data-drag-region>` +
    `<img class="brand-mark" src="${MARK_URL}" alt="Korvane">` +
    `<img class="brand-testing-mark" src="${TESTING_MARK_URL}" alt="Testing">` +
    `<img class="brand-wordmark" src="${LOGO_URL}" alt="Korvane">` +
    `<span class="brand-tag">Testing</span></div>` +
    `<div class="nav-items">${items}</div>` +
    `<div class="nav-spacer"></div>` +
    `<button type="button" class="nav-item" id="theme-btn" aria-label="Change colours">${icon('palette')}` +
    `<span class="nav-label"></span><span class="nav-tip" aria-hidden="true"></span></button>` +
    `<button type="button" id="task-pill" class="glass pill" hidden>${icon('loader-circle', 'spin')}` +
    `<span class="task-name"></span><span class="task-pct num"></span>` +
    `<span class="task-track"><span class="task-fill"></span></span></button>`;
  setNavTheme(theme);

  nav.addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target : null;
    const item = target && target.closest('.nav-item[data-page]');
    if (item) {
      if (item.dataset.page !== currentPage()) go(item.dataset.page, {});
      return;
    }
    if (target && target.closest('#theme-btn')) {
      theme = nextTheme(theme);
      saveTheme(theme);
      applyTheme(theme);
      setNavTheme(theme);
      return;
    }
    if (target && target.closest('#task-pill')) {
      const task = nav.__brvTask;
      const dest = task ? taskPages[task.kind] : null;
      if (dest && dest !== currentPage()) go(dest, {});
    }
  });
}

export function updateNav(state) {
  const nav = document.getElementById('nav');
  if (!nav) return;
  const here = currentPage();
  for (const item of nav.querySelectorAll('.nav-item[data-page]')) {
    if (item.dataset.page === here) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
  const newsItem = nav.querySelector('.nav-item[data-page="news"]');
  const wantDot = Boolean(state && state.news && state.news.update);
  const dot = newsItem && newsItem.querySelector('.nav-dot');
  if (newsItem && wantDot && !dot) newsItem.insertAdjacentHTML('beforeend', '<span class="nav-dot" aria-hidden="true"></span>');
  if (dot && !wantDot) dot.remove();

  const pill = document.getElementById('task-pill');
  const task = state ? state.task : null;
  nav.__brvTask = task;
  if (!task) {
    pill.hidden = true;
    return;
  }
  pill.hidden = false;
  const known = task.pct !== null && task.pct !== undefined;
  pill.querySelector('.task-name').textContent = task.label;
  pill.querySelector('.task-pct').textContent = known ? `${task.pct}%` : '';
  const title = known ? `${task.label}, ${task.pct}%` : task.label;
  pill.title = title;
  pill.setAttribute('aria-label', title);
  pill.style.setProperty('--pct', known ? `${task.pct}%` : '0%');
  if (known) pill.removeAttribute('data-indeterminate');
  else pill.setAttribute('data-indeterminate', '');
}
