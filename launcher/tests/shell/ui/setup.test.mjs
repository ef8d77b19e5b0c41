// The Setup page: choosing and checking the game files, .nup packages and
// drops, and a whole setup as the user sees it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, close, emit, calls, mock, loadModule, toastTexts, shot } from './harness.mjs';
import {
  GB, DUMP, REPORT, BAD_REPORT, DUMPED, progress, state, firstRun, openSetup, waitTitle, recordTitles,
} from './setup-fixture.mjs';

useBrowser();

test('a whole setup as the user sees it: pick, check, start, progress, ready, Play', async () => {
  const page = await openSetup(firstRun({
    pick_folder: { value: DUMP },
    validate_dump: { hold: true },
    save_dump: { value: REPORT },
    start_setup: { value: null },
  }), { width: 1100, height: 820, art: true });
  await waitTitle(page, 'Choose your game files');
  assert.equal(await page.getAttribute('body', 'data-shell'), 'full');
  assert.equal(await page.getAttribute('.setup-logo', 'alt'), 'Korvane');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Choose a folder');
  await shot(page, 'setup-choose.png');

  await mock(page, { launcher_state: state('setup', { detail: 'Press Set up.', dump: DUMPED }) });
  await page.click('text=Choose a folder');
  await waitTitle(page, 'Checking your game files');
  assert.equal(await page.textContent('.setup-checking .path'), DUMP);
  await page.evaluate((r) => window.__settle('validate_dump', { value: r }), REPORT);
  await waitTitle(page, 'Set up the game');
  assert.deepEqual(await calls(page, 'pick_folder'), [{ title: 'Choose your Brenvia game files folder', start: null }]);
  assert.deepEqual(await calls(page, 'save_dump'), [{ path: DUMP }]);
  assert.equal(await page.textContent('.setup-files-kind'), 'Update 2.0.1a, 1 add-on');
  assert.equal(await page.textContent('.setup-files .path'), DUMP);
  assert.deepEqual(await page.$$eval('.setup-option span:first-child', (s) => s.map((e) => e.textContent)),
    ['Packed shader files (about 20 GB smaller)', 'Slower, keeps the PC usable']);
  await page.waitForSelector('#setup-fact:text-is("About 2 hours. Needs 31 GB free.")');
  assert.equal(await page.textContent('#setup-primary'), 'Set up');
  await page.click('text=Show details');
  assert.deepEqual(await page.$$eval('.setup-candidate h3', (h) => h.map((e) => e.textContent)),
    ['Update 2.0.1a Will be used', 'Base game Valid, older', 'Update 1.0 Not needed']);
  assert.equal(await page.textContent('.setup-details > p'), 'Add-on content: 1 found (Extra Quest)');
  assert.equal(await page.$$eval('.setup-candidate:nth-of-type(3) .setup-checks', (e) => e.length), 0);
  await shot(page, 'setup-ready-to-start.png');

  await mock(page, { setup_status: progress({ state: 'running', phase: 'check', message: 'Checking the setup tools...' }) });
  await page.click('#setup-primary');
  await waitTitle(page, 'Setting up');
  assert.deepEqual(await calls(page, 'start_setup'), [{}]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'setup-pause');

  const steps = () => page.$$eval('#setup-steps li', (els) => els.map((e) => `${e.className || '-'}${e.getAttribute('aria-current') ? '@' : ''}`));
  const cases = [
    [{ phase: 'tools', done: 0, total: 0, message: 'Installing the build tools...' }, ['now@', '-', '-'], 'Working', false],
    [{ phase: 'compile', done: 50, total: 100, message: 'Compiling <the> game: 50 of 100' }, ['now@', '-', '-'], '60%', 60],
    [{ phase: 'translate', done: 50, total: 100, message: 'Translating shaders' }, ['done', 'now@', '-'], '52%', 52],
    [{ phase: 'warmup', done: 0, total: 0, message: 'Running the game once' }, ['done', 'done', 'now@'], 'Working', false],
    [{ phase: 'pipelines', done: 3, total: 3, message: 'Compiling the graphics' }, ['done', 'done', 'now@'], '100%', 100],
  ];
  for (const [p, wantSteps, pct, bar] of cases) {
    await emit(page, 'setup-status', { state: 'running', ...p });
    assert.deepEqual(await steps(), wantSteps, p.phase);
    assert.equal(await page.textContent('#setup-pct'), pct, p.phase);
    assert.equal(await page.evaluate(() => { const b = document.getElementById('setup-bar'); return b.hasAttribute('value') ? b.value : false; }), bar, p.phase);
    assert.equal(await page.textContent('#setup-msg'), p.message);
    assert.equal(await page.getAttribute('#setup-msg', 'title'), p.message);
  }
  assert.equal(await page.textContent('#task-pill .task-name'), 'Setting up');
  await shot(page, 'setup-running.png');

  await mock(page, { launcher_state: state('ready', { dump: DUMPED }), setup_status: progress({ state: 'done', message: 'Ready.' }) });
  await emit(page, 'setup-status', { state: 'done', phase: '', done: 0, total: 0, message: 'Ready.' });
  await waitTitle(page, 'Setup finished');
  assert.deepEqual(await toastTexts(page, 'ok'), ['Setup finished']);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Play');
  await shot(page, 'setup-finished.png');
  await page.click('[data-act="home"]');
  await page.waitForSelector('#primary');
  assert.equal(await page.textContent('#primary'), 'Play');
  assert.equal(await page.isEnabled('#primary'), true);
  assert.equal(await page.getAttribute('body', 'data-shell'), '');
  await close(page);
});

test('a quick check never shows the checking view; a slow one shows the path it checks', async () => {
  for (const [wait, flashes] of [[20, false], [500, true]]) {
    const page = await openSetup(firstRun({ validate_dump: { value: BAD_REPORT, wait } }));
    await waitTitle(page, 'Choose your game files');
    await recordTitles(page);
    await page.click('text=Enter a path');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'setup-path-text');
    await page.fill('#setup-path-text', '  /games/Slow  ');
    await page.keyboard.press('Enter');
    await waitTitle(page, 'These game files will not work');
    assert.deepEqual(await page.evaluate(() => window.__titles),
      flashes ? ['Choose your game files', 'Checking your game files', 'These game files will not work']
        : ['Choose your game files', 'These game files will not work'], `wait ${wait}`);
    assert.deepEqual(await calls(page, 'validate_dump'), [{ path: '/games/Slow' }]);
    await close(page);
  }
});

test('a typed path: a blank one is answered, the field stays after a bad one, the placeholder is a path here', async () => {
  const page = await openSetup(firstRun({ validate_dump: { value: BAD_REPORT } }));
  await waitTitle(page, 'Choose your game files');
  await page.click('text=Enter a path');
  assert.equal(await page.getAttribute('#setup-path-text', 'placeholder'), '~/Games/Brenvia');
  await page.fill('#setup-path-text', '   ');
  await page.keyboard.press('Enter');
  await page.waitForSelector('text=Enter the path of your game files, or choose a folder.');
  assert.deepEqual(await calls(page, 'validate_dump'), [], 'a blank path is not checked');
  await page.fill('#setup-path-text', '/games/Wrong');
  await page.keyboard.press('Enter');
  await waitTitle(page, 'These game files will not work');
  assert.ok(await page.isVisible('#setup-path-text'), 'the field stays, to correct the path');
  await close(page);
});

test('only the newest of two checks counts, and only it is saved', async () => {
  const second = { ...REPORT, path: '/games/Second' };
  const page = await openSetup(firstRun({ validate_dump: { seq: [{ hold: true }, { value: second }] }, save_dump: { value: second } }));
  await page.click('text=Enter a path');
  await page.fill('#setup-path-text', '/games/First');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__held('validate_dump') === 1);
  await waitTitle(page, 'Checking your game files');
  await emit(page, 'window-drag-drop', { paths: ['/games/Second'] });
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'save_dump'));
  await page.evaluate((r) => window.__settle('validate_dump', { value: r }), { ...REPORT, path: '/games/First' });
  await page.waitForTimeout(100);
  assert.deepEqual(await calls(page, 'save_dump'), [{ path: '/games/Second' }]);
  await close(page);
});

test('files that will not work: every sentence shown as text, nothing saved, Cancel brings the saved choice back', async () => {
  const page = await openSetup(firstRun({
    launcher_state: state('setup', { dump: DUMPED }),
    get_config: { value: { dump_dir: DUMP, gentle_build: false, loose_shaders: false } },
    validate_dump: { seq: [{ value: REPORT }, { value: BAD_REPORT }, { value: REPORT }] },
    pick_folder: { value: '/games/<Wrong> & co' },
  }));
  await waitTitle(page, 'Set up the game');
  await page.click('[data-act="change"]');
  await waitTitle(page, 'Choose your game files');
  await page.click('text=Choose a folder');
  await waitTitle(page, 'These game files will not work');
  assert.deepEqual(await calls(page, 'pick_folder'), [{ title: 'Choose your Brenvia game files folder', start: DUMP }]);
  assert.deepEqual(await page.$$eval('.banner.danger p', (p) => p.map((e) => e.textContent)), BAD_REPORT.errors);
  assert.equal(await page.textContent('#setup-panel > .path'), '/games/<Wrong> & co');
  assert.equal(await page.$('#setup-panel b, #setup-panel img:not(.setup-logo)'), null);
  assert.deepEqual(await calls(page, 'save_dump'), []);
  await page.click('[data-act="cancel"]');
  await waitTitle(page, 'Set up the game');
  assert.equal(await page.textContent('.setup-files-kind'), 'Update 2.0.1a, 1 add-on');
  await close(page);
});

test('drops: the first path only, routed by its ending in any case, refused while setup runs', async () => {
  const page = await openSetup(firstRun({ import_dlc: { value: ['Extra Quest', 'Second <Story>'] }, import_nup: { reject: 'Unpacking was cancelled.' },
    validate_dump: { value: BAD_REPORT } }));
  await waitTitle(page, 'Choose your game files');
  const drop = async (paths) => {
    await emit(page, 'window-drag-enter', {});
    await emit(page, 'window-drag-drop', { paths });
  };
  await emit(page, 'window-drag-enter', {});
  assert.equal(await page.getAttribute('#setup-panel', 'class'), 'setup-panel glass strong dropping');
  await emit(page, 'window-drag-leave', {});
  assert.equal(await page.getAttribute('#setup-panel', 'class'), 'setup-panel glass strong');

  await drop(['/dl/Extra.NSP', '/dl/b.nup', '/dl/c']);
  await page.waitForSelector('#toast .toast');
  assert.deepEqual(await toastTexts(page), ['DLC added (Extra Quest, Second <Story>). It shows in the game at its next start.']);
  await drop(['/dl/Game.NUP', '/dl/x.nsp']);
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'import_nup'));
  await waitTitle(page, 'Choose your game files');
  await drop(['/games/folder']);
  await waitTitle(page, 'These game files will not work');
  assert.deepEqual(await calls(page, 'import_dlc'), [{ path: '/dl/Extra.NSP' }]);
  assert.deepEqual(await calls(page, 'import_nup'), [{ path: '/dl/Game.NUP' }]);
  assert.deepEqual(await calls(page, 'validate_dump'), [{ path: '/games/folder' }]);

  await emit(page, 'setup-status', { state: 'running', phase: 'tools', done: 0, total: 0, message: '' });
  await waitTitle(page, 'Setting up');
  await emit(page, 'window-drag-enter', {});
  assert.equal(await page.getAttribute('#setup-panel', 'class'), 'setup-panel glass strong', 'no highlight while running');
  await emit(page, 'window-drag-drop', { paths: ['/games/other'] });
  await page.waitForSelector('#toast .toast.error');
  assert.deepEqual(await toastTexts(page, 'error'), ['Setup is running. Pause it first.']);
  assert.equal((await calls(page, 'validate_dump')).length, 1);
  await close(page);
});

test('a path is refused with its sentence while a package unpacks or the launcher updates itself', async () => {
  const offered = { tag: 'v1.1.0', name: '1.1.0', date: '', body: '', prerelease: false, url: '' };
  const page = await openSetup(firstRun({ import_nup: { hold: true }, install_update: { hold: true },
    get_releases: { value: { releases: [offered], update: offered } }, validate_dump: { value: BAD_REPORT } }));
  await waitTitle(page, 'Choose your game files');
  const drop = (paths) => emit(page, 'window-drag-drop', { paths });
  await drop(['/dl/Game.nup']);
  await waitTitle(page, 'Unpacking your game files');
  await drop(['/games/folder']);
  await page.waitForSelector('#toast .toast.error');
  await page.evaluate(() => window.__settle('import_nup', { reject: 'Unpacking was cancelled.' }));
  await waitTitle(page, 'Choose your game files');

  await loadModule(page, 'store');
  await page.waitForFunction(() => window.__m.store.state.news.update !== null);
  await page.evaluate(() => { window.__m.store.installUpdate(); });
  await page.waitForFunction(() => window.__held('install_update') === 1);
  await drop(['/games/folder']);
  await page.waitForFunction(() => document.querySelectorAll('#toast .toast.error').length === 2);
  assert.deepEqual(await toastTexts(page, 'error'), ['Game files are being unpacked.', 'The launcher is updating.']);
  assert.deepEqual(await calls(page, 'validate_dump'), []);
  await close(page);
});

test('a .nup package: its progress, Cancel, a failure in the page, then the unpacked folder is checked', async () => {
  const page = await openSetup(firstRun({ pick_nup: { value: '/dl/Brenvia.nup' }, import_nup: { seq: [{ hold: true }, { reject: 'The package is damaged: <bad table>.' }] },
    cancel_nup: { value: null }, validate_dump: { value: { ...REPORT, path: '/game/nup_dump' } }, save_dump: { value: REPORT } }));
  await page.click('text=Choose a .nup file');
  await waitTitle(page, 'Unpacking your game files');
  assert.deepEqual(await calls(page, 'pick_nup'), [{ start: null }]);
  assert.equal(await page.textContent('#setup-pct'), 'Reading');
  assert.equal(await page.evaluate(() => document.getElementById('setup-bar').hasAttribute('value')), false);
  await emit(page, 'nup-progress', { done: 2, total: 3, file: 'romfs/Data/Param/<a>.bin' });
  assert.equal(await page.textContent('#setup-pct'), '66%');
  assert.equal(await page.textContent('#setup-file'), 'romfs/Data/Param/<a>.bin');
  assert.equal(await page.getAttribute('#setup-bar', 'aria-label'), 'Unpacking progress');
  await page.click('[data-act="cancel-nup"]');
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'cancel_nup'));
  await page.evaluate(() => window.__settle('import_nup', { value: '/game/nup_dump' }));
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'save_dump'));
  assert.deepEqual(await calls(page, 'validate_dump'), [{ path: '/game/nup_dump' }]);

  await page.click('[data-act="pick-nup"]');
  await waitTitle(page, 'These game files will not work');
  assert.deepEqual(await page.$$eval('.banner.danger p', (p) => p.map((e) => e.textContent)), ['The package is damaged: <bad table>.']);
  await close(page);
});

test('game-files summary counts add-ons; a saved .nup is not checked again on opening', async () => {
  const cases = [[[], 'Update 2.0.1a'], [['A'], 'Update 2.0.1a, 1 add-on'], [['A', 'B'], 'Update 2.0.1a, 2 add-ons']];
  for (const [aoc, want] of cases) {
    const page = await openSetup(firstRun({ launcher_state: state('setup', { dump: DUMPED }), get_config: { value: { dump_dir: DUMP } },
      validate_dump: { value: { ...REPORT, aoc } } }));
    await page.waitForSelector(`.setup-files-kind:text-is("${want}")`);
    await close(page);
  }
  const page = await openSetup(firstRun({ launcher_state: state('setup', { dump: { path: '/dl/B.NUP', kind: 'nup', version: '' } }),
    get_config: { value: { dump_dir: '/dl/B.NUP' } }, validate_dump: { value: REPORT } }));
  await waitTitle(page, 'Set up the game');
  await page.waitForTimeout(150);
  assert.equal(await page.textContent('.setup-files-kind'), '.nup package');
  assert.deepEqual(await calls(page, 'validate_dump'), []);
  await close(page);
});

