// Setup: choose and check the game files, then start, pause, resume and
// repeat the setup run. One panel whose content follows the view state.
import { LOGO_URL } from '../assets.js';
import { call } from '../call.js';
import { errorText, escapeHtml, setHtml } from '../html.js';
import { icon } from '../icons.js';
import { store, primaryAction, setupRunning, isUpdateResume } from '../store.js';
import { toast, switchControl } from '../ui.js';

const GB = 2 ** 30;
const CHECK_DELAY_MS = 200;
const UNPACK_CANCELLED = 'Unpacking was cancelled.';
const SETUP_RUNS = 'Setup is running. Pause it first.';

const STEPS = ['Build game', 'Translate shaders', 'First run'];
const PHASES = {
  check: [1, 0, 0], tools: [1, 0, 5], verify: [1, 5, 10], lift: [1, 10, 25], compile: [1, 25, 95],
  link: [1, 95, 100], finish: [1, 100, 100], extract: [2, 0, 5], recheck: [2, 5, 10], translate: [2, 5, 100],
  warmup: [3, 0, 0], pipelines: [3, 0, 100],
};
const ESTIMATED = ['compile', 'translate', 'pipelines'];

// The page record; it outlives leaving and re-entering the page.
const rec = {
  report: null, error: null, checking: null, checkId: 0, loaded: false, saved: '', gentle: false,
  small: true, touched: false, changing: false, again: false, typing: false, pausing: false,
  picking: false, need: undefined,
};

// --- pure parts ---------------------------------------------------------------

// {step, pct} of a progress record; pct null when there is no measure.
export function phaseProgress(progress) {
  const p = progress || {};
  const [step, from, to] = PHASES[p.phase] || [1, 0, 0];
  if (!p.total) return { step, pct: null };
  return { step, pct: Math.min(100, Math.floor(from + ((to - from) * p.done) / p.total)) };
}

export function durationWords(minutes) {
  const m = minutes;
  if (m < 1) return 'Less than a minute';
  if (m < 10) return `About ${Math.ceil(m)} min`;
  if (m < 55) return `About ${Math.round(m / 5) * 5} min`;
  const n = Math.round(m / 10) * 10;
  return `About ${Math.floor(n / 60)} h${n % 60 ? ` ${n % 60} min` : ''}`;
}

// The time-left estimate of the running step, fed on every redraw.
export function createEstimate() {
  let est = null;
  return {
    reset() { est = null; },
    text(progress, now) {
      const p = progress;
      if (!p || !ESTIMATED.includes(p.phase) || !(p.total > 0)) {
        est = null;
        return '';
      }
      const last = est && est.samples[est.samples.length - 1];
      if (!est || est.phase !== p.phase || (last && p.done < last.done)) {
        est = { phase: p.phase, samples: [], text: '', shownAt: 0 };
      }
      const newest = est.samples[est.samples.length - 1];
      if (!newest || newest.done !== p.done) est.samples.push({ time: now, done: p.done });
      while (est.samples.length > 3 && now - est.samples[0].time > 180000) est.samples.shift();
      if (est.text && now - est.shownAt < 15000) return est.text;
      const ref = est.samples[0];
      const elapsed = now - ref.time;
      const moved = p.done - ref.done;
      if (elapsed >= 60000 && est.samples.length >= 3 && moved > 0) {
        est.text = `${durationWords(((p.total - p.done) * elapsed) / moved / 60000)} left in this step`;
        est.shownAt = now;
      }
      return est.text;
    },
  };
}

function kindName(kind, version) {
  if (kind === 'base') return 'Base game';
  if (kind === 'update') return `Update ${version ?? ''}`.trim();
  if (kind === 'nup') return '.nup package';
  return 'Game files';
}

function progressOf(state) {
  return state.setup && state.setup.progress ? state.setup.progress : null;
}

function readiness(state) {
  return state.app && state.app.readiness ? state.app.readiness : { kind: '', detail: '' };
}

export function viewState(state) {
  if (!state.app) return state.loadError ? 'down' : 'loading';
  const p = progressOf(state);
  if (p && p.state === 'running') return 'running';
  if (state.nup) return 'nup';
  if (rec.checking) return 'checking';
  if (rec.changing) return 'choose';
  if (rec.error || (rec.report && !rec.report.chosen)) return 'bad';
  const kind = readiness(state).kind;
  if (kind === 'no_files') return 'choose';
  if (kind === 'bad_files') return rec.loaded ? 'bad' : 'checking';
  if (kind === 'no_exe' || kind === 'no_runtime') return 'noexe';
  if (p && p.state === 'error') return 'error';
  if (kind === 'ready') return rec.again ? 'setup' : 'done';
  if (p && p.state === 'cancelled') return 'paused';
  return 'setup';
}

// The store's primary action as this page shows it.
function pageAction(state, view) {
  const a = { ...primaryAction(state) };
  if (view === 'error' && !a.disabled) Object.assign(a, { label: 'Try again', icon: 'rotate-ccw', run: 'setup' });
  if (a.run === 'play') Object.assign(a, { label: 'Set up again', icon: 'wrench', run: 'setup' });
  return a;
}

// --- markup ------------------------------------------------------------------------

const quiet = (act, label) => `<button type="button" class="btn quiet sm link" data-act="${act}">${escapeHtml(label)}</button>`;
const primaryButton = () => '<button type="button" class="btn primary big" id="setup-primary" data-focus></button>';
const factLine = () => '<p class="setup-fact faint" id="setup-fact"></p>';

function choiceButtons() {
  return `<div class="setup-choices">` +
    `<button type="button" class="btn primary big" data-act="pick-folder" data-focus>${icon('folder')}<span>Choose a folder</span></button>` +
    `<button type="button" class="btn big" data-act="pick-nup">${icon('archive')}<span>Choose a .nup file</span></button></div>`;
}

function pathEntry() {
  if (!rec.typing) return `<div class="setup-enter">${quiet('type', 'Enter a path')}</div>`;
  return `<form class="setup-path" id="setup-path">` +
    `<input class="input mono grow" id="setup-path-text" value="${escapeHtml(rec.saved)}" placeholder="~/Games/Brenvia"` +
    ` aria-label="Game files path" spellcheck="false" autocomplete="off">` +
    `<button type="submit" class="btn">Use this path</button></form>`;
}

function summary(state) {
  const report = rec.report;
  const dump = state.app ? state.app.dump : null;
  let name = 'Game files';
  if (report && report.chosen) name = kindName(report.chosen.kind, report.chosen.version);
  else if (dump) name = kindName(dump.kind, dump.version);
  const addons = report && Array.isArray(report.aoc) ? report.aoc.length : 0;
  if (addons) name += `, ${addons} add-on${addons > 1 ? 's' : ''}`;
  const path = (report && report.path) || (dump && dump.path) || rec.saved;
  return `<div class="setup-files">${icon('check')}<div class="grow"><div class="setup-files-kind">${escapeHtml(name)}</div>` +
    `<div class="path faint">${escapeHtml(path)}</div></div>` +
    `<button type="button" class="btn sm" data-act="pick-nsp">${icon('plus')}<span>Add DLC</span></button>` +
    `<button type="button" class="btn sm" data-act="change">${icon('pencil')}<span>Change</span></button></div>`;
}

// The switches' states are set on the drawn elements, so that a toggle does
// not rebuild the panel under the focus.
const gentleRow = () => `<label class="setup-option"><span>Slower, keeps the PC usable</span>` +
  `${switchControl('opt-gentle', false)}</label>`;
const packedRow = () => `<label class="setup-option"><span>Packed shader files (about 20 GB smaller)</span>` +
  `${switchControl('opt-small', false)}</label>`;

const LAYOUT = [
  'Brenvia/', '  base/', '    exefs/    main, sdk, subsdk0, rtld, main.npdm', '    romfs/',
  '  updates/<version>/', '    exefs/', '    romfs/', '  aoc/<add-on id>/romfs/    optional',
].join('\n');

function candidateBlock(c, chosen) {
  let chip;
  let notNeeded = false;
  if (chosen && c.path === chosen.path) chip = `<span class="chip ok">${icon('check')}Will be used</span>`;
  else if (c.ok) chip = '<span class="chip">Valid, older</span>';
  else if (chosen) {
    chip = '<span class="chip">Not needed</span>';
    notNeeded = true;
  } else chip = `<span class="chip danger">${icon('circle-x')}Incomplete</span>`;
  const checks = notNeeded ? '' : `<ul class="setup-checks">${(c.checks || []).map((k) =>
    `<li class="${k.ok ? 'ok' : 'bad'}">${icon(k.ok ? 'check' : 'circle-x')}<span>${escapeHtml(k.label)}</span></li>`).join('')}</ul>`;
  return `<div class="setup-candidate"><h3>${escapeHtml(kindName(c.kind, c.version))} ${chip}</h3>` +
    `<div class="path faint">${escapeHtml(c.path)}</div>${checks}</div>`;
}

function details() {
  const report = rec.report;
  const blocks = report && Array.isArray(report.candidates)
    ? report.candidates.map((c) => candidateBlock(c, report.chosen)).join('') : '';
  const aoc = report && Array.isArray(report.aoc) && report.aoc.length
    ? `<p>${escapeHtml(`Add-on content: ${report.aoc.length} found (${report.aoc.join(', ')})`)}</p>` : '';
  return `<details class="setup-details"><summary>Show details</summary>${blocks}${aoc}` +
    `<pre class="setup-layout">${escapeHtml(LAYOUT)}</pre>` +
    '<p>The files must already be decrypted. The highest valid update is used, otherwise the base game.</p>' +
    '<p>A .nup is unpacked once into nup_dump next to the game and needs the free space of the full game. ' +
    'Add-ons (DLC) in it are unpacked to nup_dump/aoc and found on their own.</p>' +
    '<p>The launcher only reads this folder and never writes to it (a .nup is unpacked into its own copy).</p>' +
    '<p>DLC comes as a decrypted .nsp: press Add DLC (or drop the file here) and its add-on is unpacked into the ' +
    'folder brv.ini&#39;s aoc_dir names, aoc next to the game when it names none.</p></details>';
}

function meter(label) {
  return `<div class="setup-meter"><div class="split"><span id="setup-pct" class="num"></span>` +
    `<span id="setup-eta" class="faint"></span></div><progress id="setup-bar" max="100" aria-label="${label}"></progress></div>`;
}

function badSentences(state) {
  if (rec.error) return [rec.error];
  if (rec.report && Array.isArray(rec.report.errors) && rec.report.errors.length) return rec.report.errors;
  const detail = readiness(state).detail;
  return [detail || 'These files cannot be used.'];
}

function viewMarkup(view, state) {
  const r = readiness(state);
  const h = (text) => `<h1 class="setup-title">${escapeHtml(text)}</h1>`;
  const hasSaved = Boolean((state.app && state.app.dump) || rec.saved);
  switch (view) {
    case 'loading': return h('Loading');
    case 'down':
      return h('The launcher is not answering') +
        `<div class="banner danger">${icon('circle-x')}<span>${escapeHtml(state.loadError)}</span></div>${primaryButton()}`;
    case 'choose':
      return h('Choose your game files') + choiceButtons() + pathEntry() +
        (rec.changing && (rec.report || hasSaved) ? quiet('cancel', 'Cancel') : '') + details() +
        '<p class="faint">You need your own copy of the game. None is included.</p>';
    case 'checking': {
      const path = typeof rec.checking === 'string' ? rec.checking : rec.saved;
      return h('Checking your game files') +
        `<div class="setup-checking">${icon('loader-circle', 'spin')}<span class="path">${escapeHtml(path)}</span></div>`;
    }
    case 'bad':
      return h('These game files will not work') +
        `<div class="banner danger">${icon('circle-x')}<div>${badSentences(state).map((s) => `<p>${escapeHtml(s)}</p>`).join('')}</div></div>` +
        (rec.report && rec.report.path ? `<div class="path faint">${escapeHtml(rec.report.path)}</div>` : '') +
        choiceButtons() + pathEntry() + (hasSaved ? quiet('cancel', 'Cancel') : '') + details();
    case 'nup':
      return h('Unpacking your game files') + meter('Unpacking progress') +
        `<div class="setup-footer"><span id="setup-file" class="clip path"></span>` +
        `<button type="button" class="btn sm" data-act="cancel-nup" data-focus>Cancel</button></div>`;
    case 'noexe':
      return h('The game is missing') + `<p class="dim">${escapeHtml(r.detail)}</p>${primaryButton()}`;
    case 'setup': {
      let title = 'Set up the game';
      if (rec.again) title = 'Set up again';
      else if (isUpdateResume(r.kind)) title = 'Finish the update';
      else if (r.kind === 'resume') title = 'Continue setup';
      const detail = isUpdateResume(r.kind) || !['setup', 'resume', 'ready'].includes(r.kind)
        ? `<p class="dim">${escapeHtml(r.detail)}</p>` : '';
      return h(title) + summary(state) + detail +
        `<div class="setup-options">${r.kind === 'setup' ? packedRow() : ''}${gentleRow()}</div>` +
        primaryButton() + factLine() + (rec.again ? quiet('not-again', 'Cancel') : '') + details();
    }
    case 'paused':
      return h('Setup paused') + summary(state) + '<p class="dim">Finished work is kept.</p>' +
        `<div class="setup-options">${gentleRow()}</div>` + primaryButton() + factLine() + quiet('log', 'Open setup log');
    case 'running':
      return h('Setting up') + '<ol class="setup-steps" id="setup-steps"></ol>' + meter('Setup progress') +
        `<div class="setup-footer"><span id="setup-msg" class="clip"></span>` +
        `<button type="button" class="btn sm" id="setup-pause" data-act="pause" data-focus></button></div>`;
    case 'error': {
      const p = progressOf(state) || {};
      return h('Setup stopped') + `<pre class="setup-error selectable">${escapeHtml(p.message)}</pre>` + primaryButton() +
        `<div class="cluster">${quiet('log', 'Open setup log')}${quiet('change', 'Change game files')}` +
        `${r.kind === 'ready' ? quiet('home', 'Play') : ''}</div>`;
    }
    case 'done': {
      const p = progressOf(state);
      return h(p && p.state === 'done' ? 'Setup finished' : 'Ready to play') + summary(state) +
        `<button type="button" class="btn primary big" data-act="home" data-focus>${icon('play')}<span>Play</span></button>` +
        quiet('again', 'Set up again') + details();
    }
    default: return '';
  }
}

function stepsMarkup(step) {
  return STEPS.map((label, i) => {
    const n = i + 1;
    const cls = n < step ? 'done' : n === step ? 'now' : '';
    return `<li class="${cls}"${n === step ? ' aria-current="step"' : ''}><span class="step-num">` +
      `${n < step ? icon('check') : n}</span><span>${escapeHtml(label)}</span></li>`;
  }).join('');
}

// --- actions -------------------------------------------------------------------------

let redrawPage = () => {};
const redraw = () => redrawPage();

async function validate(path) {
  rec.checkId += 1;
  const id = rec.checkId;
  const newest = () => id === rec.checkId;
  rec.error = null;
  rec.need = undefined;
  const timer = setTimeout(() => {
    if (!newest()) return;
    rec.checking = path;
    redraw();
  }, CHECK_DELAY_MS);
  try {
    const report = await call('validate_dump', { path });
    if (!newest()) return;
    rec.report = report;
    if (report && report.chosen) {
      if (setupRunning(store.state)) throw SETUP_RUNS;
      await call('save_dump', { path: report.path });
      rec.saved = report.path;
      await store.refresh();
    }
  } catch (err) {
    if (newest()) rec.error = errorText(err);
  } finally {
    clearTimeout(timer);
    if (newest()) {
      // After a bad path the field stays, so the path can be corrected.
      const bad = Boolean(rec.error || (rec.report && !rec.report.chosen));
      Object.assign(rec, { checking: null, changing: false, typing: bad && rec.typing, loaded: true });
      redraw();
    }
  }
}

async function importNup(path) {
  rec.error = null;
  rec.checking = true;
  redraw();
  let folder;
  try {
    folder = await store.importNup(path);
  } catch (err) {
    rec.checking = null;
    const text = errorText(err);
    if (text !== UNPACK_CANCELLED) Object.assign(rec, { error: text, report: null, changing: false });
    redraw();
    return;
  }
  await validate(folder);
}

async function importDlc(path) {
  try {
    const names = await call('import_dlc', { path });
    toast(`DLC added (${(names || []).join(', ')}). It shows in the game at its next start.`);
  } catch (err) {
    toast(errorText(err), 'error');
  }
}

export async function handlePath(raw) {
  const path = String(raw ?? '').trim();
  if (!path) {
    Object.assign(rec, { error: 'Enter the path of your game files, or choose a folder.', report: null, typing: true });
    redraw();
    return;
  }
  const state = store.state;
  if (setupRunning(state)) return toast(SETUP_RUNS, 'error');
  if (state.update) return toast('The launcher is updating.', 'error');
  if (state.nup) return toast('Game files are being unpacked.', 'error');
  const lower = path.toLowerCase();
  if (lower.endsWith('.nsp')) return importDlc(path);
  if (lower.endsWith('.nup')) return importNup(path);
  return validate(path);
}

async function pick(name, args) {
  if (rec.picking) return;
  rec.picking = true;
  let path;
  try {
    path = await call(name, args);
  } catch (err) {
    toast(errorText(err), 'error');
    return;
  } finally {
    rec.picking = false;
  }
  if (path) await handlePath(path);
}

async function loadSaved() {
  rec.loaded = false;
  redraw();
  try {
    const config = (await call('get_config')) || {};
    rec.saved = config.dump_dir || '';
    rec.gentle = Boolean(config.gentle_build);
    rec.small = !config.loose_shaders;
  } catch (err) {
    console.warn('get_config failed', err);
  }
  redraw();
  if (rec.saved && !rec.saved.toLowerCase().endsWith('.nup') && !rec.checking && !store.state.nup) {
    const id = rec.checkId;
    try {
      const report = await call('validate_dump', { path: rec.saved });
      if (id === rec.checkId && !rec.checking) rec.report = report;
    } catch (err) {
      console.warn('validate_dump failed', err);
    }
  }
  rec.loaded = true;
  redraw();
}

// Option saves never overlap; each reads the settings record afresh.
let saves = Promise.resolve();
function saveConfig(edit) {
  saves = saves.then(async () => {
    try {
      const config = await call('get_config');
      edit(config);
      await call('save_config', { config });
    } catch (err) {
      toast(errorText(err), 'error');
    }
  });
  return saves;
}

async function askNeed() {
  rec.need = null;
  try {
    const result = await call('preflight');
    rec.need = result ? result.need_bytes : 0;
  } catch (err) {
    console.warn('preflight failed', err);
  }
  redraw();
}

// --- the page --------------------------------------------------------------------------

export function render(host, ctx) {
  Object.assign(rec, { changing: false, again: false, typing: false, pausing: false, need: undefined });
  if (!rec.checking && !store.state.nup) Object.assign(rec, { report: null, error: null });

  host.innerHTML = `<div class="page setup-page">` +
    (ctx.firstRun ? `<img class="setup-logo" src="${LOGO_URL}" alt="Korvane">` : '') +
    `<div class="setup-panel glass strong" id="setup-panel"></div></div>`;
  const panel = host.querySelector('#setup-panel');
  const estimate = createEstimate();
  let shownView = null;
  let primaryWasDisabled = null;

  function paintPrimary(state, view) {
    const btn = panel.querySelector('#setup-primary');
    if (!btn) {
      primaryWasDisabled = null;
      return;
    }
    const a = pageAction(state, view);
    setHtml(btn, `${icon(a.icon, a.busy ? 'spin' : '')}<span>${escapeHtml(a.label)}</span>`);
    btn.disabled = a.disabled;
    btn.setAttribute('aria-busy', a.busy ? 'true' : 'false');
    const idleFocus = !document.activeElement || document.activeElement === document.body ||
      document.activeElement === document.getElementById('view');
    if (primaryWasDisabled === true && !a.disabled && idleFocus) btn.focus();
    primaryWasDisabled = a.disabled;
  }

  function paintProgress(state, view) {
    const pct = panel.querySelector('#setup-pct');
    const bar = panel.querySelector('#setup-bar');
    if (view === 'running') {
      const p = progressOf(state) || {};
      const { step, pct: value } = phaseProgress(p);
      setHtml(panel.querySelector('#setup-steps'), stepsMarkup(step));
      pct.textContent = value === null ? 'Working' : `${value}%`;
      if (value === null) bar.removeAttribute('value');
      else bar.value = value;
      panel.querySelector('#setup-eta').textContent = estimate.text(p, Date.now());
      const msg = panel.querySelector('#setup-msg');
      msg.textContent = p.message || '';
      msg.title = p.message || '';
      const pause = panel.querySelector('#setup-pause');
      pause.disabled = rec.pausing;
      setHtml(pause, `${icon('pause')}<span>${rec.pausing ? 'Pausing' : 'Pause'}</span>`);
      return;
    }
    estimate.reset();
    if (view === 'nup') {
      const n = state.nup || {};
      const value = n.total ? Math.min(100, Math.floor((100 * n.done) / n.total)) : null;
      pct.textContent = value === null ? 'Reading' : `${value}%`;
      if (value === null) bar.removeAttribute('value');
      else bar.value = value;
      const file = panel.querySelector('#setup-file');
      file.textContent = n.file || '';
      file.title = n.file || '';
    }
  }

  function paintFacts(state, view) {
    const fact = panel.querySelector('#setup-fact');
    if (!fact) return;
    const parts = [];
    if (view === 'setup' && readiness(state).kind === 'setup') parts.push(rec.gentle ? 'Several hours.' : 'About 2 hours.');
    if (rec.need > 0) parts.push(`Needs ${Math.ceil(rec.need / GB)} GB free.`);
    fact.textContent = parts.join(' ');
    fact.hidden = parts.length === 0;
  }

  // The panel joins the document only once the router shows it.
  function focusMain(tries) {
    if (!panel.isConnected) {
      if (tries < 100) setTimeout(() => focusMain(tries + 1), 20);
      return;
    }
    const first = [...panel.querySelectorAll('[data-focus]')].find((el) => !el.disabled);
    if (first) first.focus({ preventScroll: true });
  }

  redrawPage = () => {
    const state = store.state;
    const view = viewState(state);
    if (view !== 'running') rec.pausing = false;
    const changedView = view !== shownView;
    setHtml(panel, viewMarkup(view, state));
    shownView = view;
    if (changedView) primaryWasDisabled = null;
    const gentle = panel.querySelector('#opt-gentle');
    if (gentle) gentle.checked = rec.gentle;
    const small = panel.querySelector('#opt-small');
    if (small) small.checked = rec.small;
    paintPrimary(state, view);
    paintProgress(state, view);
    paintFacts(state, view);
    panel.classList.toggle('dropping', Boolean(state.dragging) && !['running', 'nup', 'checking'].includes(view));
    if (changedView) focusMain(0);
    if ((view === 'setup' || view === 'paused') && rec.need === undefined) askNeed();
  };

  panel.addEventListener('click', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    const btn = t && t.closest('button');
    if (!btn || btn.disabled || btn.type === 'submit') return;
    if (btn.id === 'setup-primary') {
      const a = pageAction(store.state, viewState(store.state));
      if (a.run === 'setup') store.startSetup(rec.touched ? { gentle: rec.gentle } : {});
      else if (a.run) store.perform(a.run, ctx.go);
      return;
    }
    switch (btn.dataset.act) {
      case 'pick-folder': pick('pick_folder', { title: 'Choose your Brenvia game files folder', start: rec.saved || null }); break;
      case 'pick-nup': pick('pick_nup', { start: null }); break;
      case 'pick-nsp': pick('pick_nsp', {}); break;
      case 'type':
        rec.typing = true;
        redraw();
        panel.querySelector('#setup-path-text').focus();
        break;
      case 'cancel':
        Object.assign(rec, { changing: false, typing: false, report: null, error: null });
        loadSaved();
        break;
      case 'change': rec.changing = true; redraw(); break;
      case 'again': rec.again = true; redraw(); break;
      case 'not-again': rec.again = false; redraw(); break;
      case 'home': ctx.go('home', {}); break;
      case 'log': call('open_setup_log').catch((err) => toast(errorText(err), 'error')); break;
      case 'cancel-nup': store.cancelNup().catch((err) => toast(errorText(err), 'error')); break;
      case 'pause':
        rec.pausing = true;
        redraw();
        store.pauseSetup();
        break;
      default: break;
    }
  });

  panel.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const field = panel.querySelector('#setup-path-text');
    handlePath(field ? field.value : '');
  });

  panel.addEventListener('change', (ev) => {
    const t = ev.target;
    if (!(t instanceof HTMLInputElement)) return;
    if (t.id === 'opt-gentle') {
      const on = t.checked;
      rec.gentle = on;
      rec.touched = true;
      redraw();
      saveConfig((c) => { c.gentle_build = on; });
    } else if (t.id === 'opt-small') {
      const on = t.checked;
      rec.small = on;
      saveConfig((c) => { c.loose_shaders = !on; }).then(() => {
        rec.need = undefined;
        redraw();
      });
    }
  });

  ctx.on((state, reason) => {
    if (reason === 'drop' && Array.isArray(state.dropped) && state.dropped.length) handlePath(state.dropped[0]);
    redraw();
  });
  redraw();
  loadSaved();
  return () => {
    redrawPage = () => {};
  };
}
