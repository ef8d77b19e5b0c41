// The Setup page around the run: the options, progress and time left,
// pausing, errors, set up again, error toasts and keyboard use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, open, close, emit, calls, mock, loadModule, toastTexts, READY } from './harness.mjs';
import { DUMP, REPORT, DUMPED, progress, state, firstRun, openSetup, waitTitle } from './setup-fixture.mjs';

useBrowser();

test('the options: the gentle switch decides gentle once touched, both save the whole settings record', async () => {
  const config = { dump_dir: DUMP, game_dir: '/g', minimize_on_play: true, gentle_build: false, loose_shaders: false, window: null, channel: 'testing' };
  const page = await openSetup(firstRun({
    launcher_state: state('setup', { dump: DUMPED }), get_config: { value: config }, validate_dump: { value: REPORT },
    save_config: { value: null }, start_setup: { reject: 'Setup is already running.' },
    preflight: { value: { checks: [{ id: 'm', level: 'warn', title: 'W', detail: 'd' }], blocked: false, warnings: 1, need_bytes: 0, suggest_gentle: true } },
  }));
  await waitTitle(page, 'Set up the game');
  await page.waitForSelector('#setup-fact:text-is("About 2 hours.")');

  const start = async () => {
    await page.click('#setup-primary');
    await page.click('dialog[open] button:has-text("Set up anyway")');
    await page.waitForSelector('#setup-primary:enabled');
  };
  await start();
  await page.focus('#opt-gentle');
  await page.keyboard.press('Space');
  await page.waitForSelector('#setup-fact:text-is("Several hours.")');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'opt-gentle', 'the switch keeps the focus');
  await page.keyboard.press('Space');
  await start();
  assert.deepEqual(await calls(page, 'start_setup'), [{ gentle: true }, { gentle: false }], 'the suggestion, then the switch');

  await page.click('#opt-small');
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'save_config').length === 3);
  assert.deepEqual((await calls(page, 'save_config')).map((a) => a.config), [
    { ...config, gentle_build: true }, { ...config, gentle_build: false }, { ...config, loose_shaders: true }]);
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'preflight').length >= 4);
  await close(page);
});

test('Pause turns into Pausing until the run stops; a paused run continues', async () => {
  const page = await openSetup(firstRun({ launcher_state: state('setup', { dump: DUMPED }), setup_status: progress({ state: 'running', phase: 'lift' }),
    cancel_setup: { value: null }, validate_dump: { value: REPORT } }));
  await waitTitle(page, 'Setting up');
  await page.click('#setup-pause');
  assert.equal(await page.textContent('#setup-pause'), 'Pausing');
  assert.equal(await page.isDisabled('#setup-pause'), true);
  await emit(page, 'setup-status', { state: 'running', phase: 'compile', done: 1, total: 2, message: 'still going' });
  assert.equal(await page.textContent('#setup-pause'), 'Pausing');
  await mock(page, { setup_status: progress({ state: 'cancelled' }), launcher_state: state('resume', { dump: DUMPED }) });
  await emit(page, 'setup-status', { state: 'cancelled', phase: '', done: 0, total: 0, message: '' });
  await waitTitle(page, 'Setup paused');
  assert.equal(await page.textContent('#setup-panel > p.dim'), 'Finished work is kept.');
  assert.equal(await page.textContent('#setup-primary'), 'Continue setup');
  await emit(page, 'setup-status', { state: 'running', phase: 'compile', done: 1, total: 2, message: '' });
  assert.equal(await page.textContent('#setup-pause'), 'Pause');
  await close(page);
});

test('a failed run shows its message and offers to try again, the log and other files', async () => {
  const message = 'Build failed: <linker> error\n  at step 3';
  const page = await openSetup(firstRun({ launcher_state: state('ready', { dump: DUMPED }), setup_status: progress({ state: 'error', message }),
    validate_dump: { value: REPORT }, open_setup_log: { reject: 'There is no setup log yet: it is written when Set up starts.' } }));
  await waitTitle(page, 'Setup stopped');
  assert.equal(await page.textContent('pre.setup-error'), message);
  assert.equal(await page.textContent('#setup-primary'), 'Try again');
  assert.deepEqual(await page.$$eval('#setup-panel .cluster button', (b) => b.map((e) => e.textContent)), ['Open setup log', 'Change game files', 'Play']);
  await page.click('text=Open setup log');
  await page.waitForSelector('#toast .toast.error');
  assert.deepEqual(await toastTexts(page, 'error'), ['There is no setup log yet: it is written when Set up starts.']);
  await page.click('text=Change game files');
  await waitTitle(page, 'Choose your game files');
  await close(page);
});

test('set up again on a ready game, and Cancel', async () => {
  const page = await openSetup(firstRun({ launcher_state: state('ready', { dump: DUMPED }), validate_dump: { value: REPORT } }));
  await waitTitle(page, 'Ready to play');
  await page.click('[data-act="again"]');
  await waitTitle(page, 'Set up again');
  assert.equal(await page.textContent('#setup-primary'), 'Set up again');
  assert.equal(await page.$('#opt-small'), null, 'packing is chosen only for a first setup');
  await page.click('[data-act="not-again"]');
  await waitTitle(page, 'Ready to play');
  await close(page);
});

test('time left: only after a minute and three samples, changing at most every 15 s', async () => {
  const page = await openSetup(firstRun({ launcher_state: state('setup', { dump: DUMPED }), setup_status: progress({ state: 'running', phase: 'check' }),
    validate_dump: { value: REPORT } }), { clock: true });
  await waitTitle(page, 'Setting up');
  const at = async (seconds, done, phase = 'compile') => {
    await page.clock.setFixedTime(new Date(Date.UTC(2025, 0, 1) + seconds * 1000));
    await emit(page, 'setup-status', { state: 'running', phase, done, total: 100, message: '' });
    return page.textContent('#setup-eta');
  };
  assert.equal(await at(0, 0), '');
  assert.equal(await at(30, 10), '');
  assert.equal(await at(59, 15), '', 'not before a minute');
  assert.equal(await at(60, 20), 'About 4 min left in this step');
  assert.equal(await at(70, 30), 'About 4 min left in this step', 'unchanged within 15 s');
  assert.equal(await at(76, 60), 'Less than a minute left in this step');
  assert.equal(await at(80, 70, 'translate'), '', 'a new phase starts over');
  assert.equal(await at(90, 71, 'warmup'), '', 'no estimate outside the long phases');

  await loadModule(page, 'pages-setup');
  const words = await page.evaluate(() => [7 + 10 / 60, 23, 118, 125, 0.5, 54.9].map((m) => window.__m.durationWords(m)));
  assert.deepEqual(words, ['About 8 min', 'About 25 min', 'About 2 h', 'About 2 h 10 min', 'Less than a minute', 'About 55 min']);
  await close(page);
});

test('phases map to steps and percentages', async () => {
  const page = await open(READY);
  await loadModule(page, 'pages-setup');
  const got = await page.evaluate(() => [
    { phase: 'translate', done: 50, total: 100 }, { phase: 'warmup', done: 1, total: 4 }, { phase: 'odd', done: 5, total: 10 },
    { phase: 'lift', done: 1, total: 2 }, { phase: 'compile', done: 9, total: 0 }, { phase: 'link', done: 9, total: 3 },
  ].map((p) => window.__m.phaseProgress(p)));
  assert.deepEqual(got, [{ step: 2, pct: 52 }, { step: 3, pct: 0 }, { step: 1, pct: 0 }, { step: 1, pct: 17 }, { step: 1, pct: null },
    { step: 1, pct: 100 }]);
  await close(page);
});

// Each failed user action shows the launcher's sentence in an error toast for 7 s.
const TOAST_CASES = [
  { name: 'picker', answers: { pick_folder: { reject: 'The folder dialog failed.' } }, act: (p) => p.click('text=Choose a folder') },
  { name: 'DLC import', answers: { import_dlc: { reject: 'That .nsp holds no add-on.' } },
    act: (p) => emit(p, 'window-drag-drop', { paths: ['/x.nsp'] }) },
  { name: 'cancel of an unpack', answers: { import_nup: { hold: true }, cancel_nup: { reject: 'No unpack is running.' } },
    act: async (p) => { await emit(p, 'window-drag-drop', { paths: ['/x.nup'] }); await p.click('[data-act="cancel-nup"]'); } },
  { name: 'starting', ready: true, answers: { start_setup: { reject: 'Choose usable game files first.' } }, act: (p) => p.click('#setup-primary') },
  { name: 'option save', ready: true, answers: { save_config: { reject: 'cannot save launcher settings: disk full' } }, act: (p) => p.click('#opt-gentle') },
  { name: 'pausing', ready: true, running: true, answers: { cancel_setup: { reject: 'The setup could not be paused.' } }, act: (p) => p.click('#setup-pause') },
];

test('each failed action shows its sentence in an error toast for 7 seconds', async () => {
  for (const c of TOAST_CASES) {
    const sentence = Object.values(c.answers).find((a) => a.reject).reject;
    const answers = firstRun({ ...c.answers, validate_dump: { value: REPORT } });
    if (c.ready) answers.launcher_state = state('setup', { dump: DUMPED });
    if (c.running) answers.setup_status = progress({ state: 'running', phase: 'tools' });
    const page = await openSetup(answers, { clock: true });
    await page.waitForSelector('#setup-panel h1');
    if (c.ready) await page.waitForSelector(c.running ? '#setup-pause' : '#setup-primary:enabled');
    // From here the page's time moves only when the test moves it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await c.act(page);
    await page.waitForSelector('#toast .toast.error');
    assert.deepEqual(await toastTexts(page, 'error'), [sentence], c.name);
    assert.equal(await page.getAttribute('#toast .toast.error', 'role'), 'alert');
    await page.clock.runFor(6990);
    assert.deepEqual(await toastTexts(page, 'error'), [sentence], `${c.name}: still shown at 6.99 s`);
    await page.clock.runFor(20);
    assert.deepEqual(await toastTexts(page, 'error'), [], `${c.name}: gone after 7 s`);
    await close(page);
  }
});

test('keyboard only: choose by typed path, start setup, and reach Play', async () => {
  const page = await openSetup(firstRun({ validate_dump: { value: REPORT }, save_dump: { value: REPORT }, start_setup: { value: null } }));
  await waitTitle(page, 'Choose your game files');
  const focused = () => page.evaluate(() => document.activeElement.textContent || document.activeElement.id);
  assert.equal(await focused(), 'Choose a folder');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Choose a .nup file');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Enter a path');
  await mock(page, { launcher_state: state('setup', { dump: DUMPED }) });
  await page.keyboard.press('Enter');
  assert.equal(await focused(), 'setup-path-text');
  await page.keyboard.type(DUMP);
  await page.keyboard.press('Enter');
  await waitTitle(page, 'Set up the game');
  assert.equal(await focused(), 'Set up', 'the main button takes the focus');
  await mock(page, { setup_status: progress({ state: 'running', phase: 'tools' }) });
  await page.keyboard.press('Space');
  await waitTitle(page, 'Setting up');
  assert.equal(await focused(), 'Pause');
  await mock(page, { launcher_state: state('ready', { dump: DUMPED }), setup_status: progress({ state: 'done' }) });
  await emit(page, 'setup-status', { state: 'done', phase: '', done: 0, total: 0, message: '' });
  await waitTitle(page, 'Setup finished');
  assert.equal(await focused(), 'Play');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.nav-item[data-page="home"][aria-current="page"]');
  assert.equal(await page.textContent('#primary'), 'Play');
  assert.equal(await page.isEnabled('#primary'), true);
  await close(page);
});

test('views the launcher state gives: a missing game, an update to finish, a launcher that does not answer', async () => {
  const cases = [
    { name: 'missing game', launcher_state: state('no_exe', { detail: 'The game is not built in <this> folder.', dump: DUMPED }),
      title: 'The game is missing', detail: 'The game is not built in <this> folder.', primary: 'Choose game folder' },
    { name: 'update', launcher_state: state('rebuild', { detail: 'This version builds the game again.', dump: DUMPED }),
      title: 'Finish the update', detail: 'This version builds the game again.' },
    { name: 'no answer', launcher_state: { reject: 'The launcher state could not be read: <busy>.' },
      title: 'The launcher is not answering', banner: 'The launcher state could not be read: <busy>.', primary: 'Try again' },
  ];
  for (const c of cases) {
    const page = await openSetup(firstRun({ launcher_state: c.launcher_state, get_config: { value: { dump_dir: DUMP, channel: '' } } }));
    await waitTitle(page, c.title);
    if (c.detail) assert.equal(await page.textContent('#setup-panel p.dim'), c.detail, c.name);
    if (c.banner) assert.equal(await page.textContent('#setup-panel .banner.danger'), c.banner, c.name);
    if (c.primary) {
      await page.waitForSelector(`#setup-primary:has-text("${c.primary}")`);
      assert.equal(await page.textContent('#setup-primary'), c.primary, c.name);
    }
    if (c.name === 'missing game') {
      // The store's action opens Settings on its Game section.
      await page.click('#setup-primary');
      await page.waitForSelector('#settings-pills input[value="game"]:checked');
    }
    await close(page);
  }
});
