// Answers and helpers shared by the Setup page's tests.
import { open, loadModule, READY, IDLE_PROGRESS } from './harness.mjs';

export const GB = 2 ** 30;
export const DUMP = '/games/Brenvia';
export const CHOSEN = { path: `${DUMP}/updates/7`, kind: 'update', version: '2.0.1a', exefs: `${DUMP}/updates/7/exefs`, romfs: `${DUMP}/updates/7/romfs` };
export const REPORT = {
  path: DUMP, chosen: CHOSEN, aoc: ['Extra Quest'], aoc_dir: `${DUMP}/aoc`, errors: [],
  candidates: [
    { ...CHOSEN, ok: true, checks: [{ ok: true, label: 'main is the supported build' }] },
    { path: `${DUMP}/base`, kind: 'base', version: '2.0.0', ok: true, checks: [{ ok: true, label: 'main found' }] },
    { path: `${DUMP}/updates/3`, kind: 'update', version: '1.0', ok: false, checks: [{ ok: false, label: 'romfs is missing' }] },
  ],
};
export const BAD_REPORT = {
  path: '/games/<Wrong> & co', chosen: null, aoc: [], errors: ['No exefs/main was found.', 'The romfs folder is <missing>.'],
  candidates: [{ path: '/games/<Wrong> & co', kind: 'folder', version: '', ok: false, checks: [{ ok: false, label: 'exefs/main <missing>' }] }],
};

export function state(kind, { detail = '', dump = null } = {}) {
  return { value: { readiness: { kind, detail }, version: '1.0.0', updated: false, dump } };
}
export const DUMPED = { path: DUMP, kind: 'update', version: '2.0.1a' };
export const progress = (p) => ({ value: { progress: { ...IDLE_PROGRESS, ...p }, complete: false, started: true, rebuild: false } });
export const PREFLIGHT = { value: { checks: [], blocked: false, warnings: 0, need_bytes: 30 * GB + 1, suggest_gentle: false } };

// The answers of a first run: no game files yet.
export function firstRun(extra = {}) {
  return {
    ...READY,
    launcher_state: state('no_files', { detail: 'Choose your game files first.' }),
    setup_status: { value: { progress: IDLE_PROGRESS, complete: false, started: false, rebuild: false } },
    get_config: { value: { dump_dir: '', game_dir: '', gentle_build: false, loose_shaders: false, window: null, channel: '' } },
    preflight: PREFLIGHT,
    ...extra,
  };
}

// Opens the page and goes to Setup when the launcher state leads elsewhere first.
export async function openSetup(answers, opts) {
  const page = await open(answers, opts);
  if (!(await page.$('#setup-panel'))) {
    await loadModule(page, 'router');
    await page.evaluate(() => window.__m.go('setup', {}));
    await page.waitForSelector('#setup-panel h1');
  }
  return page;
}

export const waitTitle = (page, text) => page.waitForSelector(`#setup-panel h1:text-is("${text}")`);

// Records every heading the panel shows, to catch views that flash by.
export function recordTitles(page) {
  return page.evaluate(() => {
    window.__titles = [];
    const panel = document.getElementById('setup-panel');
    const note = () => { const h = panel.querySelector('h1'); if (h && window.__titles.at(-1) !== h.textContent) window.__titles.push(h.textContent); };
    note();
    new MutationObserver(note).observe(panel, { childList: true, subtree: true });
  });
}

