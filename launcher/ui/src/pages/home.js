// Home: the primary action over the art, the offered update, the running
// task, the Zaza Duze chip and profile picker, notices and the newest releases.
import { LOGO_URL } from '../assets.js';
import { call } from '../call.js';
import { errorText, escapeHtml, setHtml } from '../html.js';
import { icon } from '../icons.js';
import { ISSUES_URL } from '../project.js';
import { formatReleaseDate, parseReleaseName, releaseSummary } from '../releases.js';
import {
  store, primaryAction, canInstallUpdate, updateCancellable, gamePhase, setupRunning, runningElsewhere,
} from '../store.js';
import { notice, toast } from '../ui.js';

const FILE_LABELS = {
  'brv_crash.txt': 'Crash report', 'brv_freeze.txt': 'Freeze report', 'brv_fatal.txt': 'Error report', 'brv.log': 'Game log',
};
const MODE_LABELS = { off: 'Off', lan: 'Same network', internet: 'Internet' };

// Set when the user dismisses the crash card; any store change whose game
// status is not "exited" clears it.
let crashDismissed = false;
let watchingGame = false;
let reporting = false;

const grouped = (n) => (Number(n) || 0).toLocaleString('en-US');

// The Zaza Duze mode that brv.ini's net keys give.
export function linkMode(brv) {
  const values = brv || {};
  const mode = String(values['net.mode'] ?? 'auto').trim().toLowerCase();
  if (mode === 'off' || mode === '0' || mode === '') return 'off';
  if (/^(1|true|yes|on)$/i.test(String(values['net.internet'] ?? '').trim())) return 'internet';
  return 'lan';
}

// What the report's notice says: where the zip went and, from the report's
// own answer, whether the issue page opened.
export function reportNoticeText(r) {
  const saved = `Saved ${r.name} ${r.place}.`;
  if (r.issue) return `${saved} Attach it to the GitHub issue that just opened.`;
  return `${saved} The issue page could not be opened in a browser: open ` +
    `${ISSUES_URL.replace(/^https:\/\//, '')} and attach the zip to a new issue.`;
}

// The "Report a problem" hint, naming where the launcher says the zip would
// go now (the Desktop, else Downloads, else the game folder).
export function reportHint(app) {
  const place = app && typeof app.report_place === 'string' && app.report_place ? ` ${app.report_place}` : '';
  return `Puts the logs in a zip${place} and opens a GitHub issue`;
}

export async function reportProblem() {
  if (reporting) return;
  reporting = true;
  toast('Collecting the logs...');
  try {
    const r = (await call('report_problem')) || {};
    // It stays until dismissed: the zip still has to be attached.
    notice(reportNoticeText(r), [{
      label: 'Show the zip', icon: 'folder-open',
      run: () => call('show_report', { path: r.path }).catch((err) => toast(errorText(err), 'error')),
    }]);
  } catch (err) {
    toast(errorText(err), 'error');
  } finally {
    reporting = false;
  }
}

function detailText(state, action) {
  if (!state.app) return state.loadError || '';
  if (runningElsewhere(state.game)) return String(state.game.message);
  // Before the game shows and after it ends the launcher works for a while
  // (a first play collects shaders for about a minute): it says what.
  const phase = gamePhase(state.game);
  if (phase === 'starting' || phase === 'finishing') return String(state.game.message || '');
  const kind = state.app.readiness ? state.app.readiness.kind : '';
  if (['ready', 'no_files', 'setup', 'resume'].includes(kind)) return '';
  if (action.busy || gamePhase(state.game) === 'running') return '';
  return state.app.readiness.detail || '';
}

function taskMarkup(state) {
  const task = state.task;
  let message = task.label;
  if (task.kind === 'repack') {
    const words = state.repack.kind === 'expand' ? 'Unpacking shader files' : 'Packing shader files';
    message = state.repack.total ? `${words}: ${grouped(state.repack.done)} of ${grouped(state.repack.total)}` : `${words}...`;
  } else if (task.kind === 'setup') {
    message = (state.setup.progress && state.setup.progress.message) || task.label;
  }
  const known = task.pct !== null && task.pct !== undefined;
  let stop = '';
  if (task.kind === 'update' && updateCancellable(state)) {
    stop = `<button type="button" class="btn sm" id="task-stop" data-act="cancel">${icon('x')}<span>Cancel</span></button>`;
  } else if (task.kind === 'repack') {
    stop = `<button type="button" class="btn sm" id="task-stop" data-act="stop-repack">${icon('square')}<span>Stop</span></button>`;
  } else if (task.kind === 'setup') {
    stop = `<button type="button" class="btn sm" id="task-stop" data-act="pause">${icon('pause')}<span>Pause</span></button>`;
  }
  return {
    message,
    markup: `<div class="home-task-line"><span id="task-msg" class="clip"></span>` +
      `<span id="task-pct" class="num">${known ? `${task.pct}%` : ''}</span>${stop}</div>` +
      `<progress id="task-bar" max="100"${known ? ` value="${task.pct}"` : ''}></progress>`,
  };
}

function noticesMarkup(state) {
  let out = '';
  if (state.updateError) {
    out += `<div class="home-card glass strong" role="alert"><div class="home-card-head">${icon('circle-alert')}` +
      `<h2>The update did not finish</h2></div><p class="selectable">${escapeHtml(state.updateError)}</p>` +
      `<div class="cluster"><button type="button" class="btn" data-act="update"${canInstallUpdate(state) ? '' : ' disabled'}>` +
      `${icon('refresh-cw')}<span>Try again</span></button></div></div>`;
  }
  const progress = state.setup && state.setup.progress;
  if (progress && progress.state === 'error' && !setupRunning(state)) {
    out += `<div class="home-card glass strong" role="alert"><div class="home-card-head">${icon('circle-alert')}` +
      `<h2>Setup did not finish</h2></div>` +
      `<p class="selectable clamp-3">${escapeHtml(progress.message || 'Setup stopped with an error.')}</p>` +
      `<div class="cluster"><button type="button" class="btn sm" data-act="setup-again">${icon('wrench')}` +
      `<span>Continue setup</span></button><button type="button" class="btn sm" data-act="setup-page">` +
      `${icon('folder-open')}<span>Setup page</span></button></div></div>`;
  }
  const game = state.game;
  if (game && game.state === 'exited' && game.crashed && !crashDismissed) {
    const files = (game.files || []).filter((f) => f.fresh || f.name === 'brv.log');
    if (!files.some((f) => f.name === 'brv.log')) files.push({ name: 'brv.log', fresh: false });
    const buttons = files.map((f) =>
      `<button type="button" class="btn sm" data-open="${escapeHtml(f.name)}" title="${escapeHtml(f.name)}">` +
      `${icon('file-text')}<span>${escapeHtml(FILE_LABELS[f.name] || f.name)}</span></button>`).join('');
    out += `<div class="home-card glass strong" role="alert"><div class="home-card-head">${icon('circle-alert')}` +
      `<h2>The game stopped unexpectedly</h2><button type="button" class="btn quiet icon-only sm" data-act="dismiss"` +
      ` aria-label="Dismiss" title="Dismiss">${icon('x')}</button></div>` +
      `<p class="selectable clamp-3">${escapeHtml(game.message)}</p>` +
      `<div class="cluster">${buttons}<button type="button" class="btn sm" data-act="report"` +
      ` title="${escapeHtml(reportHint(state.app))}">${icon('file-archive')}` +
      `<span>Report a problem</span></button></div></div>`;
  }
  return out;
}

function releaseCard(r) {
  const { version, build } = parseReleaseName(r.name, r.tag);
  const summary = releaseSummary(r.body, 1).join(' ');
  return `<button type="button" class="release glass hover" data-tag="${escapeHtml(r.tag)}">` +
    `<span class="release-head"><b>${escapeHtml(version)}</b>` +
    (build ? `<span class="release-build">${escapeHtml(build)}</span>` : '') +
    (r.prerelease ? '<span class="note-mark">Testing</span>' : '') +
    `<span class="release-date">${escapeHtml(formatReleaseDate(r.date))}</span></span>` +
    `<span class="release-summary">${escapeHtml(summary)}</span></button>`;
}

function linkMarkup(link) {
  let out = '';
  if (link.profiles && link.profiles.profiles.length > 1) {
    const locked = ['starting', 'running', 'finishing'].includes(gamePhase(store.state.game));
    const options = link.profiles.profiles.map((p) =>
      `<option value="${escapeHtml(p.id)}"${p.id === link.profiles.active ? ' selected' : ''}>` +
      `${escapeHtml(`Profile: ${p.name}`)}</option>`).join('');
    out += `<select id="profile-pick" class="chip on-art" aria-label="Profile"${locked ? ' disabled' : ''}>${options}</select>`;
  }
  if (link.mode) {
    out += `<button type="button" id="link-chip" class="chip on-art">${icon('users')}` +
      `<span>${escapeHtml(`Zaza Duze: ${MODE_LABELS[link.mode]}`)}</span></button>`;
  }
  return out;
}

export function render(host, ctx) {
  host.innerHTML =
    `<div class="page home"><div class="home-hero">` +
    `<h1 class="display"><img class="home-logo" src="${LOGO_URL}" alt="Korvane"></h1>` +
    `<div class="home-actions"><button type="button" id="primary" class="btn primary big"></button>` +
    `<button type="button" id="update" class="btn big on-art" data-act="update" hidden>${icon('download')}<span>Update</span></button>` +
    `<div id="link" class="cluster"></div></div>` +
    `<p id="detail" class="home-detail" hidden></p>` +
    `<div id="task" class="home-task glass strong" hidden></div>` +
    `<div id="notices" class="home-notices"></div></div>` +
    `<section id="news" class="home-news" aria-label="Newest releases"></section></div>`;
  const root = host.querySelector('.page.home');
  const $ = (id) => host.querySelector(`#${id}`);
  const primary = $('primary');
  const link = { mode: null, profiles: null };

  if (!watchingGame) {
    watchingGame = true;
    store.subscribe((state) => {
      if (!(state.game && state.game.state === 'exited')) crashDismissed = false;
    });
  }

  function redraw(state) {
    const a = primaryAction(state);
    setHtml(primary, `${icon(a.icon, a.busy ? 'spin' : '')}<span>${escapeHtml(a.label)}</span>`);
    primary.disabled = a.disabled;
    primary.setAttribute('aria-busy', a.busy ? 'true' : 'false');

    const update = $('update');
    update.hidden = !canInstallUpdate(state);
    const offered = state.news.update;
    update.title = offered ? `Update to ${parseReleaseName(offered.name, offered.tag).version}` : '';

    const detail = $('detail');
    const text = detailText(state, a);
    detail.textContent = text;
    detail.title = text;
    detail.hidden = !text;

    const task = $('task');
    const shows = state.task && ['update', 'setup', 'repack'].includes(state.task.kind);
    task.hidden = !shows;
    if (shows) {
      const { message, markup } = taskMarkup(state);
      setHtml(task, markup);
      $('task-msg').textContent = message;
      task.title = message;
    }

    const notices = noticesMarkup(state);
    setHtml($('notices'), notices);
    root.classList.toggle('noticed', Boolean(notices));
    setHtml($('news'), (state.news.releases || []).slice(0, 3).map(releaseCard).join(''));
    setHtml($('link'), linkMarkup(link));
  }

  async function loadProfiles() {
    try {
      link.profiles = await call('profiles_list');
    } catch (err) {
      console.warn('profiles_list failed', err);
      link.profiles = null;
    }
    redraw(store.state);
  }

  call('read_settings').then((r) => {
    link.mode = linkMode(r && r.brv);
    redraw(store.state);
  }, (err) => console.warn('read_settings failed', err));
  loadProfiles();

  host.addEventListener('click', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    const btn = t && t.closest('button');
    if (!btn || btn.disabled) return;
    if (btn.id === 'primary') {
      const a = primaryAction(store.state);
      if (a.run) store.perform(a.run, ctx.go);
      return;
    }
    if (btn.id === 'link-chip') return ctx.go('linkplay', {});
    if (btn.classList.contains('release')) return ctx.go('news', { tag: btn.dataset.tag });
    if (btn.dataset.open !== undefined) {
      call('open_game_file', { name: btn.dataset.open }).catch((err) => toast(errorText(err), 'error'));
      return;
    }
    switch (btn.dataset.act) {
      case 'update': store.installUpdate(); break;
      case 'cancel': store.cancelUpdate(); break;
      case 'pause': store.pauseSetup(); break;
      case 'stop-repack': store.cancelRepack(); break;
      case 'report': reportProblem(); break;
      case 'dismiss': crashDismissed = true; redraw(store.state); break;
      case 'setup-again': store.perform('setup', ctx.go); break;
      case 'setup-page': ctx.go('setup', {}); break;
      default: break;
    }
    return undefined;
  });

  host.addEventListener('change', (ev) => {
    const t = ev.target;
    if (!(t instanceof HTMLSelectElement) || t.id !== 'profile-pick') return;
    call('profile_select', { id: t.value })
      .catch((err) => toast(errorText(err), 'error'))
      .then(loadProfiles);
  });

  redraw(store.state);
  ctx.on((state) => redraw(state));
}
