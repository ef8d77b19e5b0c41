// The Settings page: rows drawn from the stored settings, every change saved
// through one queue, typing coalesced, failures shown and undone, profiles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, open, close, calls, mock, toastTexts, pauseClock, READY } from './harness.mjs';

useBrowser();

const SETTINGS = {
  brv: { 'time.clock_offset': '0' },
  controls: { 'display.window_mode': 'windowed', 'display.fps_limit': '60', 'display.quality_preset': 'high', 'upscale.mode': 'spatial' },
  controls_exists: true,
  game_dir: '/games/korvane',
};
const BASE = {
  ...READY,
  read_settings: { value: SETTINGS },
  get_config: { value: { dump_dir: '', channel: 'stable', game_dir: '', minimize_on_play: false, icloud_sync: false } },
  get_overview: { value: { default_game_dir: '/home/u/Korvane' } },
  write_settings: { value: null },
  save_config: { value: null },
};

async function settings(answers = {}, opts = {}) {
  const page = await open({ ...BASE, ...answers }, opts);
  await page.click('.nav-item[data-page="settings"]');
  await page.waitForSelector('.page.settings #settings-body .row-item');
  return page;
}

const section = (page, id) => page.click(`#settings-pills input[value="${id}"]`, { force: true });
const writes = (page) => calls(page, 'write_settings').then((list) => list.map((a) => a.edits));

test('rows read the stored values through their aliases and choosing an equal value writes nothing', async () => {
  const page = await settings();
  assert.equal(await page.$eval('#fps_limit', (e) => e.value), '60');
  assert.equal(await page.isChecked('input[name="window_mode"][value="windowed"]'), true);
  await section(page, 'graphics');
  await page.waitForSelector('#upscale_mode');
  assert.equal(await page.$eval('#upscale_mode', (e) => e.selectedOptions[0].textContent), 'FSR 1');
  assert.equal(await page.isVisible('#upscale_quality'), false, 'quality only under MetalFX');
  await page.selectOption('#upscale_mode', 'fsr1');
  await page.selectOption('#upscale_mode', 'metalfx');
  await page.waitForSelector('#upscale_quality');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'write_settings'));
  assert.deepEqual(await writes(page), [[{ file: 'controls', section: 'upscale', key: 'mode', value: 'metalfx' }]]);
  await page.waitForSelector('#saved:has-text("Saved")');
  await close(page);
});

test('saves never overlap and a pending edit survives a reload that reads the old file', async () => {
  const page = await settings({ write_settings: { hold: true } });
  await page.click('#vsync');
  await page.waitForFunction(() => window.__held('write_settings') === 1);
  await page.click('#fps_show');
  await page.waitForTimeout(100);
  assert.equal(await page.evaluate(() => window.__held('write_settings')), 1, 'the second save waits for the first');
  // The first save fails: the page reloads, but the second change is still pending and stays shown.
  await page.evaluate(() => window.__settle('write_settings', { reject: 'The disk is full.' }));
  await page.waitForFunction(() => window.__held('write_settings') === 1);
  assert.deepEqual(await toastTexts(page, 'error'), ['The disk is full.']);
  assert.equal(await page.isChecked('#vsync'), true, 'the failed change shows the stored value');
  assert.equal(await page.isChecked('#fps_show'), true, 'the pending change is laid over the reload');
  await page.evaluate(() => window.__settle('write_settings', { value: null }));
  await page.waitForSelector('#saved:has-text("Saved")');
  assert.deepEqual(await writes(page), [
    [{ file: 'controls', section: 'display', key: 'vsync', value: '0' }],
    [{ file: 'controls', section: 'fps', key: 'show', value: '1' }],
  ]);
  await close(page);
});

test('Custom fields take whole numbers within their bounds and fall back to the stored value', async () => {
  const page = await settings({}, { clock: true });
  await pauseClock(page);
  await page.selectOption('#fps_limit', '__custom');
  await page.waitForSelector('#fps_limit--custom');
  await page.fill('#fps_limit--custom', '1500');
  await page.press('#fps_limit--custom', 'Tab');
  await page.clock.runFor(700);
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'write_settings').length === 1);
  assert.equal(await page.$eval('#fps_limit--custom', (e) => e.value), '1000');
  assert.deepEqual((await writes(page))[0], [{ file: 'controls', section: 'display', key: 'fps_limit', value: '1000' }]);

  // Typing waits 600 ms; an invalid text is marked, not saved.
  await page.fill('#fps_limit--custom', '144.5');
  await page.clock.runFor(500);
  assert.equal((await writes(page)).length, 1);
  await page.clock.runFor(200);
  assert.equal(await page.$eval('#fps_limit--custom', (e) => e.classList.contains('invalid')), true);
  await page.fill('#fps_limit--custom', '90');
  await page.clock.runFor(650);
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'write_settings').length === 2);
  assert.deepEqual((await writes(page))[1], [{ file: 'controls', section: 'display', key: 'fps_limit', value: '90' }]);

  await page.fill('#fps_limit--custom', '');
  await page.press('#fps_limit--custom', 'Tab');
  await page.waitForFunction(() => document.querySelector('#fps_limit--custom').value === '90');
  assert.equal((await writes(page)).length, 2, 'an empty field writes nothing');
  await close(page);
});

test('the install folder saves on leaving the field and the page reads the new folder', async () => {
  const page = await settings({
    read_settings: { seq: [{ value: SETTINGS }, { value: SETTINGS }, { value: { ...SETTINGS, game_dir: '/new/place' } }] },
  }, { clock: true });
  await section(page, 'game');
  await page.waitForSelector('#game_dir');
  await page.fill('#game_dir', 'C:\\Games\\Korvane');
  await page.clock.runFor(2000);
  assert.deepEqual(await calls(page, 'save_config'), [], 'typing alone saves nothing');
  await page.press('#game_dir', 'Tab');
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'read_settings').length >= 3);
  const saved = await calls(page, 'save_config');
  assert.equal(saved.length, 1);
  assert.equal(saved[0].config.game_dir, 'C:/Games/Korvane');
  assert.equal(saved[0].config.channel, 'stable', 'the rest of the record is sent back');
  await page.waitForFunction(() => document.querySelector('#album_dir').placeholder === '/new/place/album');
  await close(page);
});

test('a frame-rate change under a handheld preset turns the preset custom and the game clock writes whole minutes', async () => {
  const page = await settings({ read_settings: { value: { ...SETTINGS, controls: { ...SETTINGS.controls, 'display.quality_preset': 'laptop' },
    brv: { 'time.clock_offset': '0', 'time.clock_scope': 'ALL' } } } });
  await page.selectOption('#fps_limit', '30');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'write_settings'));
  assert.deepEqual((await writes(page))[0], [
    { file: 'controls', section: 'display', key: 'fps_limit', value: '30' },
    { file: 'controls', section: 'display', key: 'quality_preset', value: 'custom' },
  ]);
  await section(page, 'game');
  await page.waitForSelector('#game_clock');
  assert.equal(await page.textContent('.clock-text'), 'Matches this PC');
  await page.click('[data-act="real-time"]');
  await page.waitForFunction(() => window.__calls.filter(([n]) => n === 'write_settings').length === 2);
  assert.deepEqual((await writes(page))[1], [{ file: 'brv', section: 'time', key: 'clock_scope', value: 'user' }]);
  await close(page);
});

test('with controls.ini missing its rows are disabled under a banner and the volume writes brv.ini only', async () => {
  const page = await settings({ read_settings: { value: { brv: { 'audio.volume': '0.5' }, controls: {}, controls_exists: false, game_dir: '/g' } } });
  assert.equal(await page.textContent('#settings-banner'), 'Available after the first start of the game');
  assert.equal(await page.isDisabled('#vsync'), true);
  await section(page, 'audio');
  await page.waitForSelector('#volume');
  assert.equal(await page.isDisabled('#volume'), false);
  assert.equal(await page.isDisabled('#mute_unfocused'), true);
  await page.$eval('#volume', (e) => { e.value = '35'; e.dispatchEvent(new Event('change', { bubbles: true })); });
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'write_settings'));
  assert.deepEqual(await writes(page), [[{ file: 'brv', section: 'audio', key: 'volume', value: '0.35' }]]);
  await close(page);
});

test('files the game cannot use are named where their values show, with the factory controls shown and not editable', async () => {
  const controlsProblem = "controls.ini could not be read (line 3: expected 'key = value', got 'height'), so the game plays with its factory settings, shown here.";
  const brvProblem = "brv.ini line 2 ('junk') is not a setting, so the game ignores it.";
  const page = await settings({ read_settings: { value: { brv: { 'audio.volume': '0.5' }, controls: {}, controls_exists: false,
    game_dir: '/g', controls_problem: controlsProblem, brv_problem: brvProblem } } });
  assert.equal(await page.textContent('#settings-banner'), controlsProblem);
  assert.equal(await page.isDisabled('#vsync'), true);
  assert.equal(await page.isChecked('#vsync'), true, 'the factory value');
  await section(page, 'game');
  await page.waitForSelector('#settings-banner .banner');
  assert.equal(await page.textContent('#settings-banner'), brvProblem);
  await close(page);
});

test('profiles: add, rename to the same name, remove, and names shown as text', async () => {
  const list = { active: 'default', profiles: [{ id: 'default', name: 'Player' }, { id: 'p2', name: '<b>Bo</b>' }] };
  const page = await settings({
    profiles_list: { value: list },
    profile_add: { value: { ...list, profiles: [...list.profiles, { id: 'p3', name: 'Qix' }] } },
    profile_remove: { reject: 'Close the game first.' },
  });
  await section(page, 'saves');
  await page.waitForSelector('[data-row="profile-p2"]');
  assert.equal(await page.textContent('[data-row="profile-p2"] .row-label'), '<b>Bo</b>');
  assert.equal(await page.$('[data-act="profile-remove"][data-arg="default"]'), null);
  assert.equal(await page.isDisabled('[data-act="profile-use"][data-arg="p2"]'), false);

  await page.click('[data-act="profile-add"]');
  await page.click('dialog button[type="submit"]');
  await page.waitForFunction(() => document.querySelectorAll('#toast .toast.error').length === 1);
  assert.deepEqual(await toastTexts(page, 'error'), ['Type a name for the profile']);
  await page.click('[data-act="profile-add"]');
  await page.fill('#ask-text', '  Qix ');
  await page.click('dialog button[type="submit"]');
  await page.waitForSelector('[data-row="profile-p3"]');
  assert.deepEqual(await calls(page, 'profile_add'), [{ name: 'Qix' }]);
  assert.ok((await toastTexts(page, 'ok')).includes('Profile Qix added'));

  await page.click('[data-act="profile-rename"][data-arg="p2"]');
  await page.click('dialog button[type="submit"]');
  await page.click('[data-act="profile-remove"][data-arg="p2"]');
  assert.equal(await page.textContent('dialog h2'), 'Remove <b>Bo</b>?');
  await page.click('dialog [data-answer="ok"]');
  await page.waitForFunction(() => document.querySelectorAll('#toast .toast.error').length === 2);
  assert.deepEqual(await calls(page, 'profile_rename'), [], 'an unchanged name sends nothing');
  assert.deepEqual((await toastTexts(page, 'error'))[1], 'Close the game first.');
  assert.equal(await page.isVisible('[data-row="profile-p2"]'), true, 'the old list stays');
  await close(page);
});

test('profiles: use another and rename one, each answered with the new list and a toast', async () => {
  const list = { active: 'default', profiles: [{ id: 'default', name: 'Player' }, { id: 'p2', name: 'Bo' }] };
  const page = await settings({
    profiles_list: { value: list },
    profile_select: { value: { ...list, active: 'p2' } },
    profile_rename: { value: { active: 'p2', profiles: [{ id: 'default', name: 'Player' }, { id: 'p2', name: 'Bea' }] } },
  });
  await section(page, 'saves');
  await page.waitForSelector('[data-act="profile-use"][data-arg="p2"]');
  await page.click('[data-act="profile-use"][data-arg="p2"]');
  await page.waitForSelector('[data-act="profile-use"][data-arg="default"]');
  assert.deepEqual(await calls(page, 'profile_select'), [{ id: 'p2' }]);
  assert.equal(await page.textContent('[data-row="profile-p2"] .row-control'), 'PlayingRenameRemove');
  assert.equal(await page.isDisabled('[data-act="profile-remove"][data-arg="p2"]'), true, 'the active profile cannot be removed');

  await page.click('[data-act="profile-rename"][data-arg="p2"]');
  assert.equal(await page.inputValue('#ask-text'), 'Bo');
  await page.fill('#ask-text', ' Bea ');
  await page.click('dialog button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('[data-row="profile-p2"] .row-label').textContent === 'Bea');
  assert.deepEqual(await calls(page, 'profile_rename'), [{ id: 'p2', name: 'Bea' }]);
  assert.deepEqual(await toastTexts(page, 'ok'), ['Playing as Bo', 'Profile renamed']);
  await close(page);
});

test('a path row: Browse writes the chosen folder at once, and Open waits for the typing before it to be saved', async () => {
  const page = await settings({ pick_folder: { value: '/picked/saves' }, open_save_dir: { value: null } }, { clock: true });
  await section(page, 'saves');
  await page.waitForSelector('#save_dir');
  await pauseClock(page);
  await page.click('[data-act="browse"][data-arg="save_dir"]');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'write_settings'));
  assert.deepEqual(await calls(page, 'pick_folder'), [{ title: 'Choose the save folder', start: '/games/korvane/save' }]);
  assert.equal(await page.inputValue('#save_dir'), '/picked/saves');
  // Typed, not yet left: only the row's timer would save it.
  await page.$eval('#save_dir', (e) => { e.value = 'D:\\saves'; e.dispatchEvent(new Event('input', { bubbles: true })); });
  await page.click('[data-act="open"][data-arg="save_dir"]');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'open_save_dir'));
  const order = (await calls(page)).filter(([n]) => n === 'write_settings' || n === 'open_save_dir')
    .map(([n, a]) => (n === 'write_settings' ? a.edits.map((e) => e.value).join() : n));
  assert.deepEqual(order, ['/picked/saves', 'D:/saves', 'open_save_dir']);
  await close(page);
});

test('dragging a slider saves 250 ms after it stops, and one save carries the last value', async () => {
  const page = await settings({}, { clock: true });
  await section(page, 'controls');
  await page.waitForSelector('#sensitivity');
  await pauseClock(page);
  const drag = (v) => page.$eval('#sensitivity', (e, x) => { e.value = x; e.dispatchEvent(new Event('input', { bubbles: true })); }, v);
  await drag('3');
  await page.clock.runFor(200);
  await drag('2.5');
  await page.clock.runFor(200);
  assert.equal(await page.textContent('[data-row="sensitivity"] output'), '2.5', 'the read-out follows the drag');
  assert.deepEqual(await writes(page), []);
  await page.clock.runFor(100);
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'write_settings'));
  assert.deepEqual(await writes(page), [[{ file: 'controls', section: 'mouse', key: 'yaw', value: '0.000959931089' },
    { file: 'controls', section: 'mouse', key: 'pitch', value: '0.000959931089' }]]);
  await close(page);
});

test('section banners: the readiness detail on Game, and changes waiting for the next start while the game runs', async () => {
  const running = { state: 'running', code: null, crashed: false, files: [], message: 'brv started' };
  const page = await settings({
    launcher_state: { value: { ...READY.launcher_state.value, readiness: { kind: 'no_exe', detail: 'The game is not built in <this> folder.' } } },
  });
  await section(page, 'game');
  await page.waitForFunction(() => document.querySelector('#settings-banner').textContent === 'The game is not built in <this> folder.');
  await mock(page, { game_status: { value: running } });
  await page.evaluate((g) => window.__emit('game-status', g), running);
  await section(page, 'audio');
  await page.waitForFunction(() => document.querySelector('#settings-banner').textContent === 'Changes apply next time the game starts');
  await section(page, 'about');
  await page.waitForFunction(() => document.querySelector('#settings-banner').textContent === '');
  assert.equal(await page.isDisabled('#channel'), true, 'the channel is locked while the game runs');
  await close(page);
});
