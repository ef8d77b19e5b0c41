// The page's store: derived values, the actions with the commands they call
// and the events they follow, the shader-packing offer, and gamepad input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, open, close, loadModule, emit, calls, toastTexts, READY, readiness,
} from './harness.mjs';

useBrowser();

const GB = 2 ** 30;

test('derived values: percentages, sizes, game phases, the task and the primary action', async () => {
  const page = await open(READY);
  await loadModule(page, 'store');
  const got = await page.evaluate(() => {
    const m = window.__m;
    const base = { app: { readiness: { kind: 'ready' } }, setup: null, game: null, news: { releases: [], update: null },
      update: null, nup: null, dlss: null, repack: null, starting: false, loadError: null };
    const action = (patch) => { const a = m.primaryAction({ ...base, ...patch }); return [a.label, a.run, a.disabled, a.busy]; };
    const task = (patch) => m.currentTask({ ...base, ...patch });
    return {
      pct: [m.progressPercent({ done: 5, total: 0 }), m.progressPercent({ done: 7, total: 3 }), m.progressPercent({ done: 1, total: 3 })],
      gb: [m.formatGB(GB()), m.formatGB(10 * GB()), m.formatGB(9.5 * GB()), m.formatGB(0)],
      phases: [
        m.gamePhase({ state: 'running', message: 'brv started (process 4242)' }),
        m.gamePhase({ state: 'running', message: 'brv.exe started (process 1)' }),
        m.gamePhase({ state: 'running', message: 'Translating the shaders the game built while it ran...' }),
        m.gamePhase({ state: 'running', message: 'Preparing brv...' }),
        m.gamePhase({ state: 'exited', message: '' }),
        m.gamePhase(null),
      ],
      actions: [
        action({ app: null }),
        action({ app: null, loadError: 'x' }),
        action({ app: { readiness: { kind: 'setup' } }, setup: { progress: { state: 'error' } } }),
        action({ app: { readiness: { kind: 'setup' } }, setup: { progress: { state: 'done' } } }),
        action({ app: { readiness: { kind: 'rebase' } } }),
        action({ app: { readiness: { kind: 'no_runtime' } } }),
        action({ app: { readiness: { kind: 'mystery' } } }),
        action({ game: { state: 'running', message: 'brv started (process 2)' } }),
        action({ repack: { kind: 'expand' } }),
        action({ starting: true }),
      ],
      tasks: [
        task({ update: { phase: 'restart', done: 5, total: 10 } }),
        task({ update: { phase: 'apply', done: 5, total: 10 } }),
        task({ update: { phase: 'odd', done: 0, total: 0 } }),
        task({ setup: { progress: { state: 'running', done: 1, total: 4 } }, nup: { done: 1, total: 2 } }),
        task({ repack: { kind: 'compact', done: 3, total: 4 } }),
        task({}),
      ],
    };
    function GB() { return 2 ** 30; }
  });
  assert.deepEqual(got.pct, [null, 100, 33]);
  assert.deepEqual(got.gb, ['1.0 GB', '10 GB', '9.5 GB', '0.0 GB']);
  assert.deepEqual(got.phases, ['running', 'running', 'finishing', 'starting', 'exited', 'idle']);
  assert.deepEqual(got.actions, [
    ['Loading', null, true, true], ['Try again', 'refresh', false, false], ['Continue setup', 'setup', false, false],
    ['Set up', 'setup', false, false], ['Finish update', 'setup', false, false], ['Choose game folder', 'game-folder', false, false],
    ['Not ready', null, true, false], ['Running', null, true, false], ['Unpacking shaders', null, true, true],
    ['One moment', null, true, true],
  ]);
  assert.deepEqual(got.tasks, [
    { kind: 'update', label: 'Restarting', pct: null }, { kind: 'update', label: 'Installing update', pct: 50 },
    { kind: 'update', label: 'Updating', pct: null }, { kind: 'setup', label: 'Setting up', pct: 25 },
    { kind: 'repack', label: 'Packing shaders', pct: 75 }, null,
  ]);
  await close(page);
});

// Each primary action's run, handed to perform: where it goes and what it
// asks of the launcher (calls made after the page's own start-up loads).
const PERFORM_CASES = [
  { run: 'choose', went: [['setup', {}]], asked: [] },
  { run: 'game-folder', went: [['settings', { section: 'game' }]], asked: [] },
  { run: 'setup', went: [], asked: ['preflight', 'start_setup', 'setup_status'] },
  { run: 'play', went: [], asked: ['play'] },
  { run: 'refresh', went: [], asked: ['launcher_state', 'setup_status', 'game_status'] },
  { run: null, went: [], asked: [] },
];

test('perform does what each primary action names', async () => {
  for (const c of PERFORM_CASES) {
    const page = await open({ ...READY, ...readiness('setup'), preflight: { value: { checks: [], blocked: false, warnings: 0 } },
      start_setup: { value: null }, play: { value: null }, pick_folder: { value: '/picked' }, save_config: { value: null } });
    await loadModule(page, 'store');
    await page.waitForFunction(() => window.__calls.some(([n]) => n === 'shader_storage'));
    await page.waitForTimeout(100);
    const before = (await calls(page)).length;
    const went = await page.evaluate(async (run) => {
      const went = [];
      await window.__m.store.perform(run, (id, opts) => { went.push([id, opts]); });
      return went;
    }, c.run);
    // The store also asks game_status every two seconds on its own.
    let asked = (await calls(page)).slice(before).map(([n]) => n);
    if (!c.asked.includes('game_status')) asked = asked.filter((n) => n !== 'game_status');
    assert.deepEqual(went, c.went, String(c.run));
    assert.deepEqual(asked, c.asked, String(c.run));
    await close(page);
  }
});

test('Home\'s "Choose game folder" opens the game section of Settings', async () => {
  const page = await open({ ...READY, ...readiness('no_exe', 'brv was not found in /g.'),
    get_overview: { value: { game_dir: '/g', default_game_dir: '/g' } }, read_settings: { value: { brv: {}, controls: {}, game_dir: '/g' } } });
  assert.equal(await page.textContent('#primary'), 'Choose game folder');
  await page.click('#primary');
  await page.waitForSelector('.page.settings');
  assert.equal(await page.$eval('input[name="settings-section"]:checked', (el) => el.value), 'game');
  assert.deepEqual(await calls(page, 'pick_folder'), []);
  await close(page);
});

// The preflight gate in front of start_setup, case by case.
const GATE_CASES = [
  { name: 'no warnings', preflight: { value: { checks: [], blocked: false, warnings: 0, suggest_gentle: true } },
    answer: null, dialog: null, sent: [{}] },
  { name: 'warnings, agreed, with the gentle suggestion',
    preflight: { value: { checks: [{ id: 'm', level: 'warn', title: 'Low memory', detail: '<8 GB>' }, { id: 'ok', level: 'ok', title: 'Fine', detail: '' }],
      blocked: false, warnings: 1, suggest_gentle: true } },
    answer: 'Set up anyway', dialog: ['Check these before you start', [['warn', 'Low memory', '<8 GB>']], ['Cancel', 'Set up anyway']],
    sent: [{ gentle: true }] },
  { name: 'warnings, the caller chose not gentle', start: { gentle: false },
    preflight: { value: { checks: [{ id: 'm', level: 'warn', title: 'W', detail: 'd' }], blocked: false, warnings: 1, suggest_gentle: true } },
    answer: 'Set up anyway', dialog: ['Check these before you start', [['warn', 'W', 'd']], ['Cancel', 'Set up anyway']],
    sent: [{ gentle: false }] },
  { name: 'warnings, cancelled', preflight: { value: { checks: [{ id: 'm', level: 'warn', title: 'W', detail: 'd' }], blocked: false, warnings: 1 } },
    answer: 'Cancel', dialog: ['Check these before you start', [['warn', 'W', 'd']], ['Cancel', 'Set up anyway']], sent: [] },
  { name: 'blocked',
    preflight: { value: { checks: [{ id: 'd', level: 'fail', title: 'Disk full', detail: 'Free 30 GB.' }, { id: 'm', level: 'warn', title: 'W', detail: 'd' }],
      blocked: true, warnings: 1 } },
    answer: 'Close', dialog: ['Set up cannot start yet', [['bad', 'Disk full', 'Free 30 GB.'], ['warn', 'W', 'd']], ['Close']], sent: [] },
  { name: 'preflight failed', preflight: { reject: 'The checks could not run.' }, answer: null, dialog: null, sent: [{}],
    toast: 'The checks could not run.' },
];

test('starting setup runs the preflight gate first', async () => {
  for (const c of GATE_CASES) {
    const page = await open({ ...READY, ...readiness('setup'), preflight: c.preflight, start_setup: { value: null } });
    await loadModule(page, 'store');
    await page.evaluate((start) => { window.__started = window.__m.store.startSetup(start); }, c.start);
    if (c.dialog) {
      await page.waitForSelector('dialog[open]');
      const seen = await page.$eval('dialog[open]', (d) => [
        d.querySelector('h2').textContent,
        [...d.querySelectorAll('.modal-list li')].map((li) => [li.className, li.querySelector('b').textContent, li.querySelector('span').textContent]),
        [...d.querySelectorAll('.modal-actions button')].map((b) => b.textContent),
      ]);
      assert.deepEqual(seen, c.dialog, c.name);
      await page.click(`dialog[open] button:has-text("${c.answer}")`);
    }
    const started = await page.evaluate(() => window.__started);
    assert.equal(started, c.sent.length > 0, c.name);
    assert.deepEqual(await calls(page, 'start_setup'), c.sent, c.name);
    if (c.toast) assert.deepEqual(await toastTexts(page, 'error'), [c.toast], c.name);
    assert.equal(await page.evaluate(() => window.__m.store.state.starting), false, c.name);
    await close(page);
  }
});

test('a failed start shows its sentence and reloads the launcher state', async () => {
  const page = await open({ ...READY, ...readiness('setup'), preflight: { value: { checks: [], blocked: false, warnings: 0 } },
    start_setup: { reject: 'Choose usable game files first.' } });
  await loadModule(page, 'store');
  const before = (await calls(page, 'launcher_state')).length;
  assert.equal(await page.evaluate(() => window.__m.store.startSetup()), false);
  assert.deepEqual(await toastTexts(page, 'error'), ['Choose usable game files first.']);
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'launcher_state').length > n, before);
  await close(page);
});

test('updates: a cancelled one leaves no trace, a failed one keeps its sentence for Home', async () => {
  const offered = { releases: [], update: { tag: 'v1.1.0', name: 'Korvane 1.1.0', url: '', size: 1 } };
  const page = await open({ ...READY, get_releases: { value: offered }, install_update: { seq: [
    { reject: 'Update cancelled.' }, { reject: 'The download arrived damaged. Nothing was changed. Try again.' },
  ] } });
  await loadModule(page, 'store');
  await page.waitForSelector('#update:not([hidden])');
  await page.click('#update');
  await page.waitForFunction(() => window.__m.store.state.update === null && window.__calls.some(([c]) => c === 'install_update'));
  assert.equal(await page.$('#notices .home-card'), null);
  assert.deepEqual(await toastTexts(page), []);

  await page.click('#update');
  await page.waitForSelector('#notices .home-card');
  assert.equal(await page.textContent('#notices .home-card p'), 'The download arrived damaged. Nothing was changed. Try again.');
  assert.deepEqual(await toastTexts(page, 'error'), ['The download arrived damaged. Nothing was changed. Try again.']);
  await close(page);
});

test('progress of tasks the page did not start is ignored; its own shows in the pill', async () => {
  const page = await open({ ...READY, import_nup: { hold: true } });
  await loadModule(page, 'store');
  await emit(page, 'nup-progress', { done: 1, total: 2, file: 'x' });
  await emit(page, 'shader-storage-progress', { kind: 'compact', done: 1, total: 2 });
  await emit(page, 'dlss-progress', { done: 1, total: 2, message: '' });
  assert.equal(await page.evaluate(() => window.__m.store.state.task), null);
  assert.equal(await page.isHidden('#task-pill'), true);

  await page.evaluate(() => { window.__import = window.__m.store.importNup('/a.nup'); });
  await emit(page, 'nup-progress', { done: 3, total: 4, file: 'romfs/a.bin' });
  assert.equal(await page.textContent('#task-pill .task-name'), 'Unpacking game files');
  assert.equal(await page.textContent('#task-pill .task-pct'), '75%');
  await page.evaluate(() => window.__settle('import_nup', { value: '/game/nup_dump' }));
  assert.equal(await page.evaluate(() => window.__import), '/game/nup_dump');
  await emit(page, 'nup-progress', { done: 4, total: 4, file: '' });
  assert.equal(await page.evaluate(() => window.__m.store.state.nup), null, 'a late event does not bring the task back');
  await close(page);
});

test('the end of a setup run reloads the state and says how it ended', async () => {
  const page = await open({ ...READY, ...readiness('setup') });
  const cases = [
    ['done', ['ok', 'Setup finished']],
    ['error', ['error', 'Setup stopped with an error']],
    ['cancelled', null],
  ];
  for (const [end, want] of cases) {
    await page.evaluate(() => document.querySelectorAll('#toast .toast').forEach((t) => t.remove()));
    const before = (await calls(page, 'launcher_state')).length;
    await emit(page, 'setup-status', { state: 'running', phase: 'tools', done: 0, total: 0, message: '' });
    await emit(page, 'setup-status', { state: end, phase: '', done: 0, total: 0, message: '' });
    await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'launcher_state').length > n, before);
    if (want) await page.waitForSelector('#toast .toast');
    else await page.waitForTimeout(200);
    const toasts = await page.$$eval('#toast .toast', (els) => els.map((e) => [e.classList.contains('error') ? 'error' : 'ok', e.textContent]));
    assert.deepEqual(toasts, want ? [want] : [], end);
  }
  await close(page);
});

test('after an update the launcher says so once, and finishes the update when the game needs it', async () => {
  const page = await open({ ...READY,
    launcher_state: { seq: [
      { value: { readiness: { kind: 'rebuild', detail: 'Press Finish update.' }, version: '1.2.0', updated: true, dump: null } },
      { value: { readiness: { kind: 'rebuild', detail: 'Press Finish update.' }, version: '1.2.0', updated: false, dump: null } },
    ] },
    preflight: { value: { checks: [], blocked: false, warnings: 0 } }, start_setup: { value: null } });
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'start_setup'));
  assert.deepEqual(await toastTexts(page, 'ok'), ['Updated to 1.2.0']);
  await close(page);
});

test('the shader-packing offer: when it applies, once per page load', async () => {
  const loose = { complete: true, running: false, mode: 'loose', free_estimate: GB, loose_bytes: 3 * GB, loose_files: 12345,
    archive_bytes: 0, archive_shaders: 0 };
  const page = await open({ ...READY, shader_storage: { seq: [{ value: loose },
    { value: { ...loose, mode: 'packed', loose_bytes: 0, loose_files: 0, archive_bytes: GB / 2 } }] },
  compact_shaders: { value: { shaders: 12345, raw_bytes: 1, disk_bytes: 1, seconds: 1, finished: true } } });
  await page.waitForSelector('dialog[open]');
  assert.equal(await page.textContent('dialog[open] h2'), 'Free up about 1.0 GB?');
  assert.equal(await page.textContent('dialog[open] .modal-body > p'),
    'Your translated shaders take 3.0 GB as 12,345 separate files. Packed into a few compressed files, they take a fraction of that.');
  assert.deepEqual(await page.$$eval('dialog[open] .modal-list b', (b) => b.map((e) => e.textContent)),
    ['Nothing is translated again', 'The game runs the same', 'Loose shader files are going away']);
  await page.click('dialog[open] button:has-text("Free up space")');
  await page.waitForFunction(() => [...document.querySelectorAll('#toast .toast.ok')].some((t) => t.textContent.startsWith('Shader')));
  assert.deepEqual(await toastTexts(page, 'ok'), ['Shader files packed: 2.5 GB freed']);
  await loadModule(page, 'store');
  await page.evaluate(() => window.__m.store.refreshStorage());
  assert.equal(await page.$('dialog[open]'), null, 'a later load does not offer again');

  const offer = await page.evaluate((gb) => {
    const m = window.__m;
    const s = { app: { readiness: { kind: 'ready' } }, setup: null, game: null, repack: null, task: null, starting: false,
      storage: { complete: true, running: false, mode: 'mixed', free_estimate: gb } };
    return [
      m.shaderSpaceOffer(s) !== null,
      m.shaderSpaceOffer({ ...s, storage: { ...s.storage, free_estimate: gb - 1 } }),
      m.shaderSpaceOffer({ ...s, game: { state: 'running', message: 'brv started (process 1)' } }),
      m.shaderSpaceOffer({ ...s, storage: { ...s.storage, mode: 'packed' } }),
      m.shaderSpaceOffer({ ...s, app: { readiness: { kind: 'setup' } } }),
    ];
  }, GB);
  assert.deepEqual(offer, [true, null, null, null, null]);
  await close(page);
});

test('no shader-packing offer one byte under a gigabyte', async () => {
  const page = await open({ ...READY, shader_storage: { value: { complete: true, running: false, mode: 'loose', free_estimate: GB - 1 } } });
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'shader_storage'));
  await page.waitForTimeout(200);
  assert.equal(await page.$('dialog'), null);
  await close(page);
});

// A pad reading: pressed button indices and the left and right stick.
function pad(buttons = [], axes = [0, 0, 0, 0]) {
  return { connected: true, axes, buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: buttons.includes(i), value: buttons.includes(i) ? 1 : 0 })) };
}

test('gamepad: a held direction moves at once, after 420 ms, then every 130 ms', async () => {
  const page = await open(READY);
  await page.bringToFront();
  await loadModule(page, 'gamepad');
  const moves = await page.evaluate((reads) => {
    const d = document.createElement('dialog');
    d.innerHTML = [0, 1, 2, 3, 4, 5, 6, 7].map((i) => `<button id="b${i}" style="width:60px">${i}</button>`).join('');
    document.body.appendChild(d);
    d.showModal();
    document.getElementById('b0').focus();
    let t = 0;
    const nav = window.__m.createNavigator(() => t);
    const out = [];
    for (const [time, reading] of reads) {
      t = time;
      nav.step(reading);
      out.push([time, document.activeElement.id]);
    }
    return out;
  }, [[0, pad([], [0.9, 0.1, 0, 0])], [100, pad([], [0.9, 0, 0, 0])], [419, pad([15])], [420, pad([15])],
    [549, pad([15])], [550, pad([15])], [680, pad([15])], [700, pad()], [710, pad([15])], [720, pad([], [0.3, 0, 0, 0])]]);
  assert.deepEqual(moves, [[0, 'b1'], [100, 'b1'], [419, 'b1'], [420, 'b2'], [549, 'b2'], [550, 'b3'], [680, 'b4'],
    [700, 'b4'], [710, 'b5'], [720, 'b5']]);
  assert.equal(await page.evaluate(() => document.body.classList.contains('pad-nav')), true);
  await page.mouse.move(5, 5);
  assert.equal(await page.evaluate(() => document.body.classList.contains('pad-nav')), false);
  await close(page);
});

test('gamepad: A presses, B goes back, LB and RB switch pages (LB on Setup goes to the last)', async () => {
  const page = await open({ ...READY, ...readiness('no_files') });
  await page.bringToFront();
  await loadModule(page, 'gamepad');
  const press = (button) => page.evaluate((b) => {
    const make = (on) => ({ connected: true, axes: [0, 0, 0, 0],
      buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: on && i === b, value: on && i === b ? 1 : 0 })) });
    window.__nav = window.__nav || window.__m.createNavigator(() => performance.now());
    window.__nav.step(make(false));
    window.__nav.step(make(true));
    window.__nav.step(make(false));
  }, button);
  await page.waitForSelector('h1.setup-title');
  await press(4);
  await page.waitForSelector('.nav-item[data-page="settings"][aria-current="page"]');
  await press(5);
  await page.waitForSelector('.nav-item[data-page="home"][aria-current="page"]');
  await press(5);
  await page.waitForSelector('.nav-item[data-page="linkplay"][aria-current="page"]');
  await press(1);
  await page.waitForSelector('.nav-item[data-page="home"][aria-current="page"]');

  // A with nothing focused focuses the page's primary button; the next A presses it.
  await page.evaluate(() => document.activeElement.blur());
  await press(0);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'primary');
  await close(page);
});
