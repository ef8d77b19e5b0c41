// The page's client state: what the launcher reports, kept current from its
// events and from the results of the page's own actions. Subscribers hear
// every change with its reason.
import { call, listen, appWindow } from './call.js';
import { errorText, escapeHtml } from './html.js';
import { icon } from './icons.js';
import { confirmDialog, notice, toast } from './ui.js';

const GB = 2 ** 30;
const subscribers = new Set();

function initialState() {
  return {
    app: null, setup: null, game: null, news: { releases: [], update: null }, task: null,
    update: null, updateError: null, nup: null, dlss: null, storage: null, repack: null,
    starting: false, dragging: false, dropped: null, loadError: null,
  };
}

// --- derived values ------------------------------------------------------------

export function progressPercent(p) {
  if (!p || !p.total) return null;
  return Math.min(100, Math.floor((100 * p.done) / p.total));
}

export function formatGB(bytes) {
  const gb = (Number(bytes) || 0) / GB;
  return `${gb < 10 ? gb.toFixed(1) : gb.toFixed(0)} GB`;
}

// The launcher's words for a game that holds the game folder but was not
// started by this window (a terminal, an earlier launcher), and for a start
// the game turned away because of one.
const ELSEWHERE = 'The game is running from this folder, started outside this window.';
const REFUSED = 'The game was not started: ';

export function runningElsewhere(game) {
  return Boolean(game && game.state === 'running' && String(game.message || '').startsWith(ELSEWHERE));
}

export function playRefused(game) {
  return Boolean(game && game.state === 'exited' && !game.crashed && String(game.message || '').startsWith(REFUSED));
}

export function gamePhase(game) {
  if (game && game.state === 'exited') return 'exited';
  if (!game || game.state !== 'running') return 'idle';
  if (runningElsewhere(game)) return 'running';
  const msg = String(game.message || '');
  if (/^brv(\.exe)? started/.test(msg)) return 'running';
  if (msg.startsWith('Translating the shaders the game built')) return 'finishing';
  return 'starting';
}

export function gameBusy(state) {
  return ['starting', 'running', 'finishing'].includes(gamePhase(state.game));
}

const UPDATE_LABELS = {
  download: 'Downloading update', verify: 'Checking update', extract: 'Unpacking update',
  apply: 'Installing update', restart: 'Restarting',
};

export function setupRunning(state) {
  return Boolean(state.setup && state.setup.progress && state.setup.progress.state === 'running');
}

function readinessKind(state) {
  return state.app && state.app.readiness ? state.app.readiness.kind : '';
}

export function currentTask(state) {
  if (state.update) {
    const phase = state.update.phase;
    return { kind: 'update', label: UPDATE_LABELS[phase] || 'Updating', pct: phase === 'restart' ? null : progressPercent(state.update) };
  }
  if (setupRunning(state)) return { kind: 'setup', label: 'Setting up', pct: progressPercent(state.setup.progress) };
  if (state.nup) return { kind: 'nup', label: 'Unpacking game files', pct: progressPercent(state.nup) };
  if (state.dlss) return { kind: 'dlss', label: 'Downloading DLSS', pct: progressPercent(state.dlss) };
  if (state.repack) {
    return { kind: 'repack', label: state.repack.kind === 'expand' ? 'Unpacking shaders' : 'Packing shaders', pct: progressPercent(state.repack) };
  }
  return null;
}

export function isUpdateResume(kind) {
  return kind === 'rebuild' || kind === 'retranslate' || kind === 'rebase';
}

export function needsSetupPage(state) {
  const kind = readinessKind(state);
  if (kind === 'no_files') return true;
  return kind === 'bad_files' && !(state.setup && state.setup.started);
}

const busy = (label) => ({ label, icon: 'loader-circle', run: null, disabled: true, busy: true });
const action = (label, iconName, run) => ({ label, icon: iconName, run, disabled: false, busy: false });
const idle = (label, iconName) => ({ label, icon: iconName, run: null, disabled: true, busy: false });

export function primaryAction(state) {
  if (!state.app) return state.loadError ? action('Try again', 'refresh-cw', 'refresh') : busy('Loading');
  if (state.starting) return busy('One moment');
  if (setupRunning(state)) return busy('Setting up');
  const phase = gamePhase(state.game);
  if (phase === 'starting') return busy('Starting');
  if (phase === 'running') return idle('Running', 'gamepad-2');
  if (phase === 'finishing') return busy('Finishing up');
  if (state.update) return busy('Updating');
  if (state.nup) return busy('Unpacking');
  if (state.repack) return busy(state.repack.kind === 'expand' ? 'Unpacking shaders' : 'Packing shaders');
  switch (readinessKind(state)) {
    case 'no_files': case 'bad_files': return action('Choose game files', 'folder-open', 'choose');
    case 'no_exe': case 'no_runtime': return action('Choose game folder', 'folder-open', 'game-folder');
    case 'setup': {
      const s = state.setup && state.setup.progress ? state.setup.progress.state : '';
      return action(s === 'cancelled' || s === 'error' ? 'Continue setup' : 'Set up', 'wrench', 'setup');
    }
    case 'resume': return action('Continue setup', 'wrench', 'setup');
    case 'rebuild': case 'retranslate': case 'rebase': return action('Finish update', 'wrench', 'setup');
    case 'ready': return action('Play', 'play', 'play');
    default: return idle('Not ready', 'circle-alert');
  }
}

export function canInstallUpdate(state) {
  return Boolean(state.news && state.news.update) && !state.task && !gameBusy(state) && !state.starting;
}

export function canInstallVersion(state) {
  return !state.update && !state.task && !gameBusy(state) && !state.starting;
}

export function updateCancellable(state) {
  return Boolean(state.update) && ['download', 'verify', 'extract'].includes(state.update.phase);
}

// The figures of the offer to pack loose shader files, or null when it does not apply.
export function shaderSpaceOffer(state) {
  const s = state.storage;
  if (!s || s.complete !== true || s.running !== false) return null;
  if (state.repack || state.task || state.starting) return null;
  if (s.mode !== 'loose' && s.mode !== 'mixed') return null;
  if (!(Number(s.free_estimate) >= GB)) return null;
  if (readinessKind(state) !== 'ready' || setupRunning(state) || gameBusy(state)) return null;
  return { free: s.free_estimate, loose: s.loose_bytes, files: s.loose_files };
}

const grouped = (n) => (Number(n) || 0).toLocaleString('en-US');

function listItem(iconName, cls, title, detail) {
  return `<li class="${cls}">${icon(iconName)}<div><b>${escapeHtml(title)}</b><br>` +
    `<span class="dim">${escapeHtml(detail)}</span></div></li>`;
}

// Asks whether to pack the loose shader files; `offer` defaults to the storage's figures.
export async function offerShaderCompaction(offer = null) {
  const s = store.state.storage || {};
  const o = offer || { free: s.free_estimate || 0, loose: s.loose_bytes || 0, files: s.loose_files || 0 };
  const html =
    `<p>${escapeHtml(`Your translated shaders take ${formatGB(o.loose)} as ${grouped(o.files)} separate files. ` +
      'Packed into a few compressed files, they take a fraction of that.')}</p>` +
    `<ul class="modal-list">` +
    listItem('circle-check', 'ok', 'Nothing is translated again',
      'The shaders are packed as they are. It takes a few minutes, and you can stop at any time.') +
    listItem('circle-check', 'ok', 'The game runs the same', 'It reads packed shaders as quickly as loose ones.') +
    listItem('triangle-alert', 'warn', 'Loose shader files are going away',
      'A later update stops reading them, so this will be needed anyway.') +
    `</ul>`;
  const yes = await confirmDialog({ title: `Free up about ${formatGB(o.free)}?`, html, ok: 'Free up space', cancel: 'Not now' });
  if (yes) await store.compactShaders();
}

function checkList(checks) {
  const items = (checks || []).filter((c) => c.level !== 'ok').map((c) =>
    c.level === 'fail' ? listItem('circle-x', 'bad', c.title, c.detail) : listItem('triangle-alert', 'warn', c.title, c.detail));
  return `<ul class="modal-list">${items.join('')}</ul>`;
}

// Runs the preflight checks before setup: {go, gentle} where gentle is the
// checks' suggestion (undefined when they make none).
export async function preflightGate() {
  let result;
  try {
    result = await call('preflight');
  } catch (err) {
    toast(errorText(err), 'error');
    return { go: true, gentle: undefined };
  }
  if (result && result.blocked) {
    await confirmDialog({ title: 'Set up cannot start yet', html: checkList(result.checks), ok: 'Close', alert: true });
    return { go: false, gentle: undefined };
  }
  if (result && result.warnings) {
    const yes = await confirmDialog({ title: 'Check these before you start', html: checkList(result.checks), ok: 'Set up anyway', cancel: 'Cancel' });
    if (!yes) return { go: false, gentle: undefined };
    return { go: true, gentle: result.suggest_gentle === true ? true : undefined };
  }
  return { go: true, gentle: undefined };
}

// --- changes -----------------------------------------------------------------

function change(patch, reason) {
  Object.assign(store.state, patch);
  store.state.task = currentTask(store.state);
  for (const fn of [...subscribers]) {
    try {
      fn(store.state, reason);
    } catch (err) {
      console.error('store subscriber failed', err);
    }
  }
}

async function onSetupStatus(progress) {
  const before = store.state.setup && store.state.setup.progress ? store.state.setup.progress.state : '';
  change({ setup: { ...(store.state.setup || {}), progress } }, 'setup');
  if (!progress || progress.state === 'running') return;
  await store.refresh();
  if (before === 'running' && progress.state === 'done') toast('Setup finished', 'ok');
  if (before === 'running' && progress.state === 'error') toast('Setup stopped with an error', 'error');
}

// A long update or install: the task shows until it fails; success restarts the launcher.
async function runUpdate(name, args) {
  change({ update: { phase: 'download', done: 0, total: 0 }, updateError: null }, 'update');
  try {
    await call(name, args);
  } catch (err) {
    const text = errorText(err);
    const kept = text === 'Update cancelled.' ? null : text;
    change({ update: null, updateError: kept }, 'update');
    if (kept) toast(kept, 'error');
  }
}

async function cancelCall(name) {
  try {
    await call(name);
  } catch (err) {
    toast(errorText(err), 'error');
  }
}

let updatedShown = false;
let polling = false;
let gameAsked = 0;  // when game_status was last asked
const GAME_POLL_MS = 2000;

export const store = {
  state: initialState(),

  subscribe(fn) {
    subscribers.add(fn);
    return () => subscribers.delete(fn);
  },

  async start() {
    const subs = [
      listen('game-status', (game) => {
        change({ game }, 'game');
        if (playRefused(game)) notice(game.message, [], 'error');
      }),
      listen('setup-status', (p) => { onSetupStatus(p).catch((err) => console.error('setup status failed', err)); }),
      listen('update-progress', (update) => change({ update }, 'update')),
      listen('dlss-progress', (dlss) => { if (store.state.dlss) change({ dlss }, 'task'); }),
      listen('nup-progress', (nup) => { if (store.state.nup) change({ nup }, 'task'); }),
      listen('shader-storage-progress', (repack) => { if (store.state.repack) change({ repack }, 'task'); }),
      listen('save-sync', (text) => toast(String(text ?? ''), '', 10000)),
      appWindow.onDragEnter(() => change({ dragging: true, dropped: null }, 'drop')),
      appWindow.onDragLeave(() => change({ dragging: false, dropped: null }, 'drop')),
      appWindow.onDrop((p) => change({ dragging: false, dropped: (p && Array.isArray(p.paths) && p.paths) || [] }, 'drop')),
    ];
    const results = await Promise.allSettled(subs);
    for (const r of results) if (r.status === 'rejected') console.error('event subscription failed', r.reason);
    await store.refresh();

    store.refreshNews(false).then(() => store.refreshNews(true));
    // A game started or ended outside this window says so only through the
    // folder's lock, which the launcher looks at when asked.
    setInterval(() => { store.pollGame(); }, GAME_POLL_MS / 4);

    const app = store.state.app;
    // Said once, and kept until read: the user's settings were not used.
    if (app && app.settings_note) notice(app.settings_note, [], 'error');
    if (app && app.updated && !updatedShown) {
      updatedShown = true;
      toast(`Updated to ${app.version}`, 'ok');
      if (isUpdateResume(readinessKind(store.state))) store.startSetup();
    }

    store.refreshStorage().then(() => {
      const offer = shaderSpaceOffer(store.state);
      if (offer) return offerShaderCompaction(offer);
      return undefined;
    }).catch((err) => console.error('shader offer failed', err));
  },

  async refresh() {
    gameAsked = Date.now();
    const [app, setup, game] = await Promise.allSettled([
      call('launcher_state'), call('setup_status'), call('game_status'),
    ]);
    const patch = { loadError: app.status === 'rejected' ? errorText(app.reason) : null };
    if (app.status === 'fulfilled') patch.app = app.value;
    if (setup.status === 'fulfilled') patch.setup = setup.value;
    if (game.status === 'fulfilled') patch.game = game.value;
    change(patch, 'app');
  },

  async pollGame() {
    if (document.visibilityState !== 'visible' || polling || Date.now() - gameAsked < GAME_POLL_MS) return;
    const game = store.state.game;
    if (gameBusy(store.state) && !runningElsewhere(game)) return;
    polling = true;
    gameAsked = Date.now();
    try {
      const now = await call('game_status');
      if (JSON.stringify(now) !== JSON.stringify(store.state.game)) change({ game: now }, 'game');
    } catch (err) {
      console.warn('game_status failed', err);
    } finally {
      polling = false;
    }
  },

  async refreshNews(refresh) {
    try {
      const result = await call('get_releases', { refresh: Boolean(refresh) });
      const releases = result && Array.isArray(result.releases) ? result.releases : [];
      change({ news: { releases, update: (result && result.update) || null } }, 'news');
    } catch (err) {
      console.warn('get_releases failed', err);
    }
  },

  async refreshStorage() {
    try {
      change({ storage: await call('shader_storage') }, 'storage');
    } catch (err) {
      console.warn('shader_storage failed', err);
    }
  },

  async startSetup(opts = {}) {
    if (store.state.starting || setupRunning(store.state)) return false;
    change({ starting: true }, 'task');
    try {
      const gate = await preflightGate();
      if (!gate.go) return false;
      const gentle = opts && opts.gentle !== undefined ? opts.gentle : gate.gentle;
      await call('start_setup', gentle === undefined ? {} : { gentle });
      try {
        change({ setup: await call('setup_status') }, 'setup');
      } catch (err) {
        console.warn('setup_status failed', err);
      }
      return true;
    } catch (err) {
      toast(errorText(err), 'error');
      store.refresh();
      return false;
    } finally {
      change({ starting: false }, 'task');
    }
  },

  pauseSetup: () => cancelCall('cancel_setup'),

  async play() {
    if (store.state.starting) return;
    change({ starting: true }, 'task');
    try {
      await call('play');
    } catch (err) {
      const text = errorText(err);
      // A refusal stays until read: the other copy still has to be closed.
      if (text.startsWith(REFUSED)) notice(text, [], 'error');
      else toast(text, 'error');
      store.refresh();
    } finally {
      change({ starting: false }, 'task');
    }
  },

  async installUpdate() {
    if (!canInstallUpdate(store.state)) return;
    await runUpdate('install_update', {});
  },

  async installVersion(tag, channel, accepted) {
    if (!canInstallVersion(store.state)) return;
    await runUpdate('install_version', { tag, channel, accepted: Boolean(accepted) });
  },

  cancelUpdate: () => cancelCall('cancel_update'),

  async importNup(path) {
    change({ nup: { done: 0, total: 0, file: '' } }, 'task');
    try {
      return await call('import_nup', { path });
    } finally {
      change({ nup: null }, 'task');
    }
  },

  cancelNup: () => call('cancel_nup'),

  async fetchDlss() {
    change({ dlss: { done: 0, total: 0, message: '' } }, 'task');
    try {
      return await call('fetch_dlss');
    } finally {
      change({ dlss: null }, 'task');
    }
  },

  async compactShaders() {
    if (store.state.repack) return;
    const before = store.state.storage || {};
    change({ repack: { kind: 'compact', done: 0, total: before.loose_files || 0 } }, 'task');
    try {
      const result = await call('compact_shaders');
      await store.refreshStorage();
      const after = store.state.storage || {};
      const bytes = (s) => (Number(s.loose_bytes) || 0) + (Number(s.archive_bytes) || 0);
      const freed = formatGB(Math.max(0, bytes(before) - bytes(after)));
      if (result && result.finished === true) toast(`Shader files packed: ${freed} freed`, 'ok');
      else toast(`Stopped. ${freed} freed so far, the rest is packed next time.`);
    } catch (err) {
      toast(errorText(err), 'error');
    } finally {
      change({ repack: null }, 'task');
      store.refreshStorage();
    }
  },

  async expandShaders() {
    if (store.state.repack) return;
    const storage = store.state.storage || {};
    change({ repack: { kind: 'expand', done: 0, total: storage.archive_shaders || 0 } }, 'task');
    try {
      const finished = await call('expand_shaders');
      if (finished === true) toast('Shader files unpacked', 'ok');
      else toast('Stopped. Unpacking continues where it stopped.');
    } catch (err) {
      toast(errorText(err), 'error');
    } finally {
      change({ repack: null }, 'task');
      store.refreshStorage();
    }
  },

  cancelRepack: () => cancelCall('cancel_shader_storage'),

  perform(run, go) {
    switch (run) {
      case 'choose': return go('setup', {});
      case 'game-folder': return go('settings', { section: 'game' });
      case 'setup': return store.startSetup();
      case 'play': return store.play();
      case 'refresh': return store.refresh();
      default: return undefined;
    }
  },
};
