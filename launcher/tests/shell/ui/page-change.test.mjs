// How long each page change takes to its first paint, in the page with its
// artwork at the window's first size: from the click that asks for the page
// to the frame after the one that first holds it. Each page is visited three
// times; its median must stay under 300 ms. The times are written to the
// artifacts folder (page-change-times.json).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, open, close, mock, emit, calls, artifacts, READY, IDLE_PROGRESS } from './harness.mjs';

useBrowser();

const LIMIT_MS = 300;

const ANSWERS = {
  ...READY,
  read_settings: { value: { brv: { 'net.mode': 'auto' }, controls: {}, controls_exists: true, brv_exists: true, game_dir: '/g' } },
  get_config: { value: { dump_dir: '/dump', channel: 'stable' } },
  get_overview: { value: { game_dir: '/g', default_game_dir: '/g', exe_exists: true, builds_exe: false } },
  backup_status: { value: { count: 0, bytes: 0, last: null } },
  icloud_status: { value: { available: false } },
  steam_status: { value: { found: false } },
  save_sources: { value: [] },
  repair_last: { value: null },
  relay_status: { value: null },
  lan_report: { value: { lan: [], overlay: [], skipped: [] } },
  port_forward_status: { value: null },
  room_code_host: { value: null },
  dump_check: { value: null },
  get_releases: { value: { releases: [
    { tag: 'v1.1.0', name: 'Korvane 1.1.0', date: '2025-02-01T10:00:00', prerelease: false, url: '', body: '## New\n- Faster.' },
    { tag: 'v1.0.0', name: 'Korvane 1.0.0', date: '2025-01-01T10:00:00', prerelease: false, url: '', body: 'First.' },
  ], update: null } },
};

// The root class each page's markup starts with.
const PAGE_CLASS = { home: 'home', linkplay: 'linkplay', news: 'news-page', settings: 'settings', setup: 'setup-page' };

// Clicks `selector` and resolves with the milliseconds until the frame after
// the first one that holds the page `id`.
function change(page, selector, id) {
  return page.evaluate(([sel, cls]) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cls} did not show within 10 s`)), 10000);
    const view = document.getElementById('view');
    const target = document.querySelector(sel);
    let start = 0;
    const seen = new MutationObserver(() => {
      if (!view.querySelector(`:scope > .page-host > .page.${cls}`)) return;
      seen.disconnect();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve(performance.now() - start);
      }));
    });
    seen.observe(view, { childList: true });
    target.addEventListener('click', (ev) => { start = ev.timeStamp; }, { once: true, capture: true });
    target.click();
  }), [selector, PAGE_CLASS[id]]);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test(`every page paints within ${LIMIT_MS} ms of its change`, async () => {
  const page = await open(ANSWERS, { art: true });
  await page.evaluate(() => document.fonts.ready);
  const times = {};
  const note = (id, ms) => (times[id] = times[id] || []).push(Math.round(ms));
  for (let round = 0; round < 3; round++) {
    for (const id of ['settings', 'linkplay', 'news', 'home']) {
      note(id, await change(page, `.nav-item[data-page="${id}"]`, id));
      await page.waitForTimeout(350);
    }
    // Setup opens from Home's primary button while no game files are chosen.
    await mock(page, { launcher_state: { value: { ...READY.launcher_state.value, readiness: { kind: 'no_files', detail: '' } } } });
    await emit(page, 'setup-status', IDLE_PROGRESS);
    await page.waitForFunction(() => document.querySelector('#primary').textContent === 'Choose game files');
    await page.waitForTimeout(350);
    note('setup', await change(page, '#primary', 'setup'));
    await mock(page, { launcher_state: READY.launcher_state });
    const asked = (await calls(page, 'launcher_state')).length;
    await emit(page, 'setup-status', IDLE_PROGRESS);
    await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'launcher_state').length > n, asked);
    await page.waitForTimeout(350);
  }
  fs.mkdirSync(artifacts, { recursive: true });
  fs.writeFileSync(path.join(artifacts, 'page-change-times.json'), `${JSON.stringify(times, null, 2)}\n`);
  console.log(`page change times in ms: ${JSON.stringify(times)}`);
  for (const [id, ms] of Object.entries(times)) {
    assert.ok(median(ms) < LIMIT_MS, `${id}: ${ms.join(', ')} ms`);
  }
  await close(page);
});
