// The page's client state: what the launcher reports, kept current from its
// events and from the results of the page's own actions. Subscribers hear
// every change with its reason.
import { call, listen, appWindow } from './call.js';
import { errorText } from './html.js';
import { toast } from './ui.js';

const subscribers = new Set();

function initialState() {
  return {
    app: null, setup: null, game: null, news: { releases: [], update: null }, task: null,
    update: null, updateError: null, nup: null, dlss: null, storage: null, repack: null,
    starting: false, dragging: false, dropped: null, loadError: null,
  };
}

export function progressPercent(p) {
  if (!p || !p.total) return null;
  return Math.min(100, Math.floor((100 * p.done) / p.total));
}

export function gamePhase(game) {
  if (game && game.state === 'exited') return 'exited';
  if (!game || game.state !== 'running') return 'idle';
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

function setupRunning(state) {
  return Boolean(state.setup && state.setup.progress && state.setup.progress.state === 'running');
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

export function needsSetupPage(state) {
  const kind = state.app && state.app.readiness ? state.app.readiness.kind : '';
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
  const kind = state.app.readiness ? state.app.readiness.kind : '';
  switch (kind) {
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
  if (progress.state === 'running') return;
  await store.refresh();
  if (before === 'running' && progress.state === 'done') toast('Setup finished', 'ok');
  if (before === 'running' && progress.state === 'error') toast('Setup stopped with an error', 'error');
}

export const store = {
  state: initialState(),

  subscribe(fn) {
    subscribers.add(fn);
    return () => subscribers.delete(fn);
  },

  async start() {
    const subs = [
      listen('game-status', (game) => change({ game }, 'game')),
      listen('setup-status', (p) => { onSetupStatus(p).catch((err) => console.error(err)); }),
      listen('update-progress', (update) => change({ update }, 'update')),
      listen('nup-progress', (nup) => { if (store.state.nup) change({ nup }, 'task'); }),
      listen('save-sync', (text) => toast(String(text), '', 10000)),
      appWindow.onDragEnter(() => change({ dragging: true, dropped: null }, 'drop')),
      appWindow.onDragLeave(() => change({ dragging: false, dropped: null }, 'drop')),
      appWindow.onDrop((p) => change({ dragging: false, dropped: (p && p.paths) || [] }, 'drop')),
    ];
    const results = await Promise.allSettled(subs);
    for (const r of results) if (r.status === 'rejected') console.error('event subscription failed', r.reason);
    await store.refresh();
  },

  async refresh() {
    const [app, setup, game] = await Promise.allSettled([
      call('launcher_state'), call('setup_status'), call('game_status'),
    ]);
    const patch = { loadError: app.status === 'rejected' ? errorText(app.reason) : null };
    if (app.status === 'fulfilled') patch.app = app.value;
    if (setup.status === 'fulfilled') patch.setup = setup.value;
    if (game.status === 'fulfilled') patch.game = game.value;
    change(patch, 'app');
  },

  async startSetup(opts = {}) {
    if (store.state.starting || setupRunning(store.state)) return false;
    change({ starting: true }, 'task');
    try {
      const args = opts.gentle === undefined ? {} : { gentle: opts.gentle };
      await call('start_setup', args);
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

  async play() {
    if (store.state.starting) return;
    change({ starting: true }, 'task');
    try {
      await call('play');
    } catch (err) {
      toast(errorText(err), 'error');
      store.refresh();
    } finally {
      change({ starting: false }, 'task');
    }
  },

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
