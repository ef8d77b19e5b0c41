// Boot: theme, input (sliders, gamepad), navigation and title bar, then the
// store; the first page opens when the launcher's state has arrived.
import { applyTheme, storedTheme } from './theme.js';
import { buildNav, updateNav } from './nav.js';
import { setupTitlebar } from './titlebar.js';
import { go, pages, setNavigateHook } from './router.js';
import { store, needsSetupPage } from './store.js';
import { call } from './call.js';
import { installSliderListener, notice } from './ui.js';
import { startGamepad } from './gamepad.js';
import { installKeys } from './keys.js';

async function refreshChannel() {
  try {
    const config = await call('get_config');
    const testing = String((config && config.channel) || '').toLowerCase() === 'testing';
    document.documentElement.dataset.channel = testing ? 'testing' : 'stable';
  } catch (err) {
    console.warn('get_config failed', err);
  }
}

function boot() {
  applyTheme(storedTheme());
  installSliderListener();
  installKeys();
  startGamepad();
  buildNav();
  setupTitlebar();
  setNavigateHook(() => updateNav(store.state));

  store.subscribe((state) => updateNav(state));
  store.subscribe((state, reason) => {
    if (reason === 'news') refreshChannel();
  });
  refreshChannel();
  updateNav(store.state);

  // Loaded again by the window after its web process ended: back on the
  // page it was on, saying so.
  const reloaded = new URLSearchParams(location.search).get('after') === 'crash';
  const was = location.hash.slice(1);
  if (reloaded) {
    notice('The launcher\'s page stopped unexpectedly and was opened again.', [], 'error');
  }
  const off = store.subscribe((state, reason) => {
    if (reason !== 'app') return;
    off();
    if (needsSetupPage(state)) go('setup', { firstRun: true });
    else if (reloaded && pages[was] && was !== 'setup') go(was, { firstRun: false });
    else go('home', { firstRun: false });
  });
  store.start().catch((err) => console.error('store start failed', err));
}

boot();
