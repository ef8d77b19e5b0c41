// Markup in every native string reaches the Settings and Zaza Duze pages as
// text, also when the page's security policy would let inline script run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, open, close, READY } from './harness.mjs';

useBrowser();

const EVIL = '<img src=x onerror="window.__pwned=1"><b>x</b>';
const ANSWERS = {
  ...READY,
  read_settings: { value: { brv: { 'fs.save_dir': `/s/${EVIL}`, 'net.mode': 'auto', 'net.internet': 'true', 'net.relay': '' },
    controls: { 'upscale.mode': EVIL }, controls_exists: true, game_dir: `/g/${EVIL}` } },
  get_config: { value: { channel: 'stable', game_dir: '' } },
  get_overview: { value: { default_game_dir: `/d/${EVIL}` } },
  write_settings: { reject: `Cannot write ${EVIL}` },
  profiles_list: { value: { active: 'a', profiles: [{ id: 'a', name: EVIL }, { id: EVIL, name: EVIL }] } },
  backup_status: { value: { count: 1, bytes: 5, last: { created: EVIL } } },
  save_sources: { value: [{ label: EVIL, path: EVIL }] },
  steam_status: { value: { found: true, running: false, game_added: true, game_name: EVIL, launcher_added: true, launcher_name: EVIL } },
  repair_last: { value: { files: [EVIL] } },
  icloud_status: { value: { available: true, last_sync: null } },
  relay_status: { value: null },
  lan_report: { value: { lan: [{ ip: EVIL, adapter: EVIL }], overlay: [{ ip: '1.2.3.4', label: EVIL }], warning: EVIL, firewall_hint: EVIL } },
  port_forward_status: { value: { enabled: true, maps: [{ port: 47600, state: 'failed', message: EVIL, unreachable: true, external: '' }] } },
  public_ip: { value: EVIL },
  room_code_host: { value: EVIL },
};

const RELAXED = "default-src * 'unsafe-inline' data:; script-src * 'unsafe-inline'";

async function noMarkupRan(page) {
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'no injected handler ran');
  assert.equal(await page.$$eval('#view img[src="x"], #view b', (els) => els.filter((e) => e.textContent === 'x' || e.getAttribute('src') === 'x').length), 0);
}

test('native strings show as text on every Settings section and on Zaza Duze', async () => {
  const page = await open(ANSWERS, { policy: RELAXED });
  await page.click('.nav-item[data-page="settings"]');
  await page.waitForSelector('.page.settings #settings-body .row-item');
  for (const id of ['display', 'graphics', 'audio', 'controls', 'saves', 'game', 'about']) {
    await page.click(`#settings-pills input[value="${id}"]`, { force: true });
    await page.waitForFunction((s) => document.querySelector(`#settings-pills input[value="${s}"]`).checked, id);
    await page.waitForTimeout(150);
    await noMarkupRan(page);
  }
  await page.click('#settings-pills input[value="saves"]', { force: true });
  await page.waitForSelector('[data-row="source-0"]');
  assert.ok((await page.textContent('#settings-body')).includes(EVIL), 'the markup is shown as its text');
  await page.click('#settings-pills input[value="game"]', { force: true });
  await page.click('#camera_aim', { force: true });
  await page.waitForSelector('#toast .toast.error');
  assert.equal(await page.textContent('#toast .toast.error'), `Cannot write ${EVIL}`);

  await page.click('.nav-item[data-page="linkplay"]');
  await page.waitForSelector('.page.linkplay #lp-share .group');
  await page.waitForFunction(() => document.querySelector('#lp-code').textContent.length > 10);
  assert.equal(await page.textContent('#lp-code'), EVIL);
  await noMarkupRan(page);
  await close(page);
});
