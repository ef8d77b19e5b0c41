// What's New: the release list beside the notes of one release.
import { call } from '../call.js';
import { errorText, escapeHtml, setHtml } from '../html.js';
import { icon } from '../icons.js';
import { isWebHostUrl } from '../project.js';
import {
  formatReleaseDate, isNewerVersion, parseReleaseName, releaseGroups, renderMarkdown,
} from '../releases.js';
import { store, canInstallUpdate } from '../store.js';
import { toast } from '../ui.js';

const TESTING_BANNER = 'A Testing build: newer than the latest stable release and less tested. You are on Testing: ' +
  'please tell us what you find and attach brv.log (Settings > About > Report a problem).';

function entries(groups) {
  return groups.flatMap((g) => g.items);
}

function listMarkup(groups, state) {
  const update = state.news.update;
  const installed = state.app ? state.app.version : null;
  return groups.map((g) => {
    const head = g.label ? `<div class="note-group">${escapeHtml(g.label.toUpperCase())}</div>` : '';
    const items = g.items.map((r) => {
      if (r.virtual) {
        const count = `${r.count} Testing ${r.count === 1 ? 'build' : 'builds'}`;
        return `<button type="button" class="note-item" data-tag="${escapeHtml(r.tag)}">` +
          `<span class="note-item-head"><b>${escapeHtml(r.name)}</b></span>` +
          `<span class="note-item-sub">${escapeHtml(count)}<span class="note-mark">Testing</span></span></button>`;
      }
      const { version, build } = parseReleaseName(r.name, r.tag);
      let mark = '';
      if (update && update.tag === r.tag) mark = '<span class="note-mark new">Update</span>';
      else if (installed && version === installed) mark = '<span class="note-mark">Installed</span>';
      else if (r.prerelease) mark = '<span class="note-mark">Testing</span>';
      return `<button type="button" class="note-item" data-tag="${escapeHtml(r.tag)}">` +
        `<span class="note-item-head"><b>${escapeHtml(version)}</b>` +
        (build ? ` <span class="note-build">${escapeHtml(build)}</span>` : '') + `</span>` +
        `<span class="note-item-sub">${escapeHtml(formatReleaseDate(r.date))}${mark}</span></button>`;
    }).join('');
    return head + items;
  }).join('');
}

function headMarkup(entry, state) {
  if (entry.virtual) {
    return `<h1>${escapeHtml(entry.name)}</h1>` +
      `<p class="note-date">Every Testing build since the last stable release, newest first</p>`;
  }
  const { version, build } = parseReleaseName(entry.name, entry.tag);
  let actions = '';
  if (isWebHostUrl(entry.url)) {
    actions += `<button type="button" class="btn quiet icon-only" data-url="${escapeHtml(entry.url)}"` +
      ` aria-label="Open on GitHub" title="Open on GitHub">${icon('external-link')}</button>`;
  }
  const installed = state.app ? state.app.version : '';
  if (state.news.update && installed && isNewerVersion(version, installed)) {
    const running = Boolean(state.update);
    actions += `<button type="button" class="btn primary" data-act="update"${canInstallUpdate(state) ? '' : ' disabled'}>` +
      (running ? `${icon('loader-circle', 'spin')}<span>Updating</span>` : `${icon('download')}<span>Update</span>`) +
      `</button>`;
  }
  return `<div class="note-title"><h1>${escapeHtml(version)}` +
    (build ? ` <span class="note-build">${escapeHtml(build)}</span>` : '') + `</h1>` +
    `<p class="note-date">${escapeHtml(formatReleaseDate(entry.date, 'long'))}</p></div>` +
    (actions ? `<div class="note-actions">${actions}</div>` : '');
}

function bodyMarkup(entry) {
  if (entry.virtual) return renderMarkdown(entry.body, { warn: true });
  const { version } = parseReleaseName(entry.name, entry.tag);
  if (entry.prerelease) {
    return `<p class="md-banner">${icon('triangle-alert')}<span>${escapeHtml(TESTING_BANNER)}</span></p>\n` +
      renderMarkdown(entry.body, { title: version, warn: true });
  }
  return renderMarkdown(entry.body, { title: version });
}

export function render(host, ctx) {
  host.innerHTML =
    `<div class="page news-page">` +
    `<div id="split" class="news glass" hidden>` +
    `<div id="list" class="note-list" role="navigation" aria-label="Releases"></div>` +
    `<article id="note" class="note" tabindex="0"><header id="head" class="note-head"></header>` +
    `<div id="body" class="md selectable"></div></article></div>` +
    `<div id="empty" class="empty glass" hidden><p>Patch notes load when you are online.</p>` +
    `<button type="button" class="btn" id="retry">${icon('refresh-cw')}<span>Try again</span></button></div></div>`;
  const $ = (id) => host.querySelector(`#${id}`);
  const split = $('split');
  const list = $('list');
  const note = $('note');
  const empty = $('empty');
  const retry = $('retry');

  let requested = ctx.tag || null;
  let shown = null;
  let loading = false;
  const scrolls = new Map();

  function shownEntry(groups) {
    const all = entries(groups);
    return all.find((r) => r.tag === requested) || (store.state.news.releases || [])[0] || all[0];
  }

  function redraw() {
    const state = store.state;
    const releases = state.news.releases || [];
    if (!releases.length) {
      split.hidden = true;
      empty.hidden = loading;
      return;
    }
    split.hidden = false;
    empty.hidden = true;
    const groups = releaseGroups(releases);
    const entry = shownEntry(groups);
    const changed = entry.tag !== shown;
    if (changed && shown !== null) scrolls.set(shown, note.scrollTop);
    setHtml(list, listMarkup(groups, state));
    setHtml($('head'), headMarkup(entry, state));
    setHtml($('body'), bodyMarkup(entry));
    for (const item of list.querySelectorAll('.note-item')) {
      const current = item.dataset.tag === entry.tag;
      if (current) item.setAttribute('aria-current', 'true');
      else item.removeAttribute('aria-current');
      item.tabIndex = current ? 0 : -1;
    }
    if (changed) {
      shown = entry.tag;
      const item = [...list.querySelectorAll('.note-item')].find((el) => el.dataset.tag === entry.tag);
      if (item) item.scrollIntoView({ block: 'nearest' });
      note.scrollTop = scrolls.get(entry.tag) || 0;
    }
  }

  async function load(asked = false) {
    loading = true;
    retry.disabled = true;
    redraw();
    await store.refreshNews(true);
    loading = false;
    retry.disabled = false;
    redraw();
    // An answer as quick as a missing connection gives would leave no sign
    // that anything was tried.
    if (asked && !(store.state.news.releases || []).length) {
      toast('The patch notes could not be loaded. Check your connection and try again.', 'error');
    }
  }

  function show(tag, focus) {
    requested = tag;
    redraw();
    if (focus) {
      const item = [...list.querySelectorAll('.note-item')].find((el) => el.dataset.tag === tag);
      if (item) item.focus();
    }
  }

  host.addEventListener('click', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t) return;
    const item = t.closest('.note-item');
    if (item) {
      show(item.dataset.tag, false);
      return;
    }
    const btn = t.closest('button');
    if (btn && btn.disabled) return;
    if (t.closest('[data-act="update"]')) {
      store.installUpdate();
      return;
    }
    const link = t.closest('[data-url]');
    if (link) {
      call('open_release_url', { url: link.dataset.url }).catch((err) => toast(errorText(err), 'error'));
      return;
    }
    if (t.closest('#retry')) load(true);
  });

  host.addEventListener('keydown', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t) return;
    if (ev.key === 'Enter' && t.matches('a[data-url]')) {
      ev.preventDefault();
      t.click();
      return;
    }
    const item = t.closest('.note-item');
    if (!item) return;
    const items = [...list.querySelectorAll('.note-item')];
    const at = items.indexOf(item);
    let next = -1;
    if (ev.key === 'ArrowDown') next = Math.min(items.length - 1, at + 1);
    else if (ev.key === 'ArrowUp') next = Math.max(0, at - 1);
    else if (ev.key === 'Home') next = 0;
    else if (ev.key === 'End') next = items.length - 1;
    else return;
    ev.preventDefault();
    show(items[next].dataset.tag, true);
  });

  ctx.on(() => redraw());
  if ((store.state.news.releases || []).length) redraw();
  else load();
}
