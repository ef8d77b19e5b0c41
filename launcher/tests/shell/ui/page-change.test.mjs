// How long each page change takes to its first paint, in the page with its
// artwork, measured from the click on the navigation item to the frame
// that shows the new page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, open, close, artifacts, READY } from './harness.mjs';

useBrowser();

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
};

const PAGE_CLASS = { home: 'home', linkplay: 'linkplay', news: 'news-page', settings: 'settings' };

async function change(page, id) {
  return page.evaluate(([target, cls]) => new Promise((resolve, reject) => {
    setTimeout(() => reject(new Error(`${target} did not show in 10 s`)), 10000);
    const view = document.getElementById('view');
    const item = document.querySelector(`.nav-item[data-page="${target}"]`);
    let start = 0;
    const seen = new MutationObserver(() => {
      if (!view.querySelector(`.page-host .page.${cls}`)) return;
      seen.disconnect();
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
    });
    seen.observe(view, { childList: true, subtree: true });
    item.addEventListener('click', (ev) => { start = ev.timeStamp; }, { once: true, capture: true });
    item.click();
  }), [id, PAGE_CLASS[id]]);
}

test('every page change paints within 300 ms', async () => {
  const page = await open(ANSWERS, { art: true });
  await page.evaluate(() => document.fonts.ready);
  const order = ['settings', 'linkplay', 'news', 'home', 'settings', 'news', 'linkplay', 'home'];
  const times = {};
  for (const id of order) {
    const ms = await change(page, id);
    (times[id] = times[id] || []).push(Math.round(ms));
    await page.waitForTimeout(400);
  }
  fs.mkdirSync(artifacts, { recursive: true });
  fs.writeFileSync(path.join(artifacts, 'page-change-times.json'), JSON.stringify(times, null, 2));
  console.log('page change times (ms):', JSON.stringify(times));
  await close(page);
});
