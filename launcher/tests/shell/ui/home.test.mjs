// The Home page: primary action, update button, task panel, notices, the
// Zaza Duze chip and profile picker, and the newest releases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, open, close, emit, calls, mock, loadModule, toastTexts, shot, READY, readiness,
} from './harness.mjs';

useBrowser();

const OFFERED = { tag: 'v1.1.0', name: 'Korvane 1.1.0', url: 'https://github.com/korvane/korvane/releases/tag/v1.1.0', size: 10 };
const RELEASES = [
  { tag: 'v1.1.0', name: 'Korvane 1.1.0 (build launcher: 2025.02.01)', date: '2025-02-01T10:00:00', prerelease: false,
    url: '', body: "## What's new\n- Faster **setup**.\n- Fewer <crashes> & more." },
  { tag: 'v1.1.0-rc.1', name: 'Korvane 1.1.0-rc.1', date: '2025-01-20T10:00:00', prerelease: true, url: '', body: 'Testing. More.' },
  { tag: 'v1.0.1', name: 'Korvane 1.0.1', date: '2025-01-10T10:00:00', prerelease: false, url: '', body: 'Small fixes.' },
  { tag: 'v1.0.0', name: 'Korvane 1.0.0', date: '2025-01-01T10:00:00', prerelease: false, url: '', body: 'First.' },
];

const crashed = (files, message = 'The game stopped: <access violation> at 0x1234.') => ({
  game_status: { value: { state: 'exited', code: 139, crashed: true, files, message } },
});

test('a crash card offers the fresh report files, the game log and a problem report', async () => {
  const page = await open({ ...READY, ...crashed([
    { name: 'brv_crash.txt', fresh: true }, { name: 'brv_freeze.txt', fresh: false }, { name: 'brv_fatal.txt', fresh: true },
    { name: 'extra.dmp', fresh: true },
  ]), open_game_file: { seq: [{ value: null }, { reject: 'brv_fatal.txt is not in the game folder.' }] },
  report_problem: { seq: [{ value: { path: '/h/Desktop/korvane-report.zip', name: 'korvane-report.zip', place: 'on your Desktop', issue: false } },
    { value: { path: '/g/korvane-report-2.zip', name: 'korvane-report-2.zip', place: 'in the game folder', issue: true } }] },
  show_report: { value: null } });
  await page.waitForSelector('#notices .home-card');
  assert.equal(await page.getAttribute('.page.home', 'class'), 'page home noticed');
  assert.equal(await page.textContent('#notices h2'), 'The game stopped unexpectedly');
  assert.equal(await page.textContent('#notices p'), 'The game stopped: <access violation> at 0x1234.');
  const buttons = await page.$$eval('#notices [data-open]', (els) => els.map((e) => [e.dataset.open, e.textContent, e.title]));
  assert.deepEqual(buttons, [['brv_crash.txt', 'Crash report', 'brv_crash.txt'], ['brv_fatal.txt', 'Error report', 'brv_fatal.txt'],
    ['extra.dmp', 'extra.dmp', 'extra.dmp'], ['brv.log', 'Game log', 'brv.log']]);
  await page.click('[data-open="brv_crash.txt"]');
  await page.click('[data-open="brv_fatal.txt"]');
  await page.waitForSelector('#toast .toast.error');
  assert.deepEqual(await calls(page, 'open_game_file'), [{ name: 'brv_crash.txt' }, { name: 'brv_fatal.txt' }]);
  assert.deepEqual(await toastTexts(page, 'error'), ['brv_fatal.txt is not in the game folder.']);

  // The notice follows the report's own answers and stays until dismissed.
  await page.click('[data-act="report"]');
  await page.waitForSelector('#toast .toast.notice');
  assert.equal(await page.textContent('#toast .toast.notice p'),
    'Saved korvane-report.zip on your Desktop. The issue page could not be opened in a browser: open ' +
    'github.com/korvane/korvane/issues and attach the zip to a new issue.');
  await page.click('#toast .toast.notice button:has-text("Show the zip")');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'show_report'));
  assert.deepEqual(await calls(page, 'show_report'), [{ path: '/h/Desktop/korvane-report.zip' }]);
  await page.click('#toast .toast.notice button:has-text("Dismiss")');
  assert.equal(await page.$$eval('#toast .toast.notice', (els) => els.length), 0);
  await page.click('[data-act="report"]');
  await page.waitForSelector('#toast .toast.notice');
  assert.equal(await page.textContent('#toast .toast.notice p'),
    'Saved korvane-report-2.zip in the game folder. Attach it to the GitHub issue that just opened.');
  await close(page);
});

// Where the launcher says the next report would go, and what Home's crash
// card and Settings' About row then say.
const REPORT_PLACES = [
  ['on your Desktop', 'Puts the logs in a zip on your Desktop and opens a GitHub issue'],
  ['in your Downloads folder', 'Puts the logs in a zip in your Downloads folder and opens a GitHub issue'],
  ['in the game folder', 'Puts the logs in a zip in the game folder and opens a GitHub issue'],
  [null, 'Puts the logs in a zip and opens a GitHub issue'],
];

test('"Report a problem" names where the zip will go', async () => {
  for (const [place, hint] of REPORT_PLACES) {
    const state = { ...READY.launcher_state.value, report_place: place };
    const page = await open({ ...READY, launcher_state: { value: state }, ...crashed([]),
      read_settings: { value: { brv: {}, controls: {}, controls_exists: true, game_dir: '/g' } },
      get_config: { value: { dump_dir: '/dump', channel: 'stable' } }, get_overview: { value: { default_game_dir: '/g' } } });
    await page.waitForSelector('#notices [data-act="report"]');
    assert.equal(await page.getAttribute('#notices [data-act="report"]', 'title'), hint, String(place));
    await page.click('.nav-item[data-page="settings"]');
    await page.waitForSelector('.page.settings #settings-body .row-item');
    await page.click('#settings-pills input[value="about"]', { force: true });
    await page.waitForSelector('[data-row="report"]');
    assert.equal(await page.textContent('[data-row="report"] .info-value'), hint, String(place));
    await close(page);
  }
});

// What Home shows after each kind of ending: a play that ended by itself
// leaves only Play; a crash or a start that failed leaves the crash card.
const ENDINGS = [
  { name: 'a clean exit', status: { state: 'exited', code: 0, crashed: false, files: [], message: 'brv exited normally.' }, card: null },
  { name: 'a clean exit with notes', status: { state: 'exited', code: 0, crashed: false, files: [{ name: 'brv.log', fresh: true }],
    message: 'brv exited normally. Your save was copied to iCloud Drive.' }, card: null },
  { name: 'an exit code that counts as a crash', status: { state: 'exited', code: 1, crashed: true,
    files: [{ name: 'brv.log', fresh: true }], message: 'brv exited with code 1 (0x00000001).' },
  card: 'brv exited with code 1 (0x00000001).' },
  { name: 'a signal', status: { state: 'exited', code: null, crashed: true, files: [{ name: 'brv_crash.txt', fresh: true }],
    message: 'brv was ended by signal 11 (SIGSEGV, bad memory access).' },
  card: 'brv was ended by signal 11 (SIGSEGV, bad memory access).' },
  { name: 'a start that failed', status: { state: 'exited', code: null, crashed: true, files: [],
    message: 'Could not start brv: Permission denied' }, card: 'Could not start brv: Permission denied' },
];

test('after each kind of ending Home shows Play, and the crash card only for a crash', async () => {
  for (const e of ENDINGS) {
    const page = await open({ ...READY });
    await emit(page, 'game-status', { state: 'running', code: null, crashed: false, files: [], message: 'brv started (process 7)' });
    assert.equal(await page.textContent('#primary'), 'Running', e.name);
    await emit(page, 'game-status', e.status);
    assert.equal(await page.textContent('#primary'), 'Play', e.name);
    assert.equal(await page.isDisabled('#primary'), false, e.name);
    assert.equal(await page.isHidden('#detail'), true, e.name);
    const cards = await page.$$eval('#notices .home-card', (els) => els.map((c) => [c.querySelector('h2').textContent, c.querySelector('p').textContent]));
    assert.deepEqual(cards, e.card ? [['The game stopped unexpectedly', e.card]] : [], e.name);
    await close(page);
  }
});

test('a crash record whose files are all stale still offers the game log and a report', async () => {
  const page = await open({ ...READY, ...crashed([{ name: 'brv_crash.txt', fresh: false }, { name: 'brv.log', fresh: false }]) });
  await page.waitForSelector('#notices .home-card');
  assert.deepEqual(await page.$$eval('#notices button', (els) => els.map((e) => e.textContent || e.getAttribute('aria-label'))),
    ['Dismiss', 'Game log', 'Report a problem']);
  await close(page);
});

test('a dismissed crash card stays away until the game runs again', async () => {
  const page = await open({ ...READY, ...crashed([]) });
  assert.equal(await page.isVisible('#update'), false, 'no update offered');
  await page.click('[data-act="dismiss"]');
  assert.equal(await page.$('#notices .home-card'), null);
  assert.equal(await page.getAttribute('.page.home', 'class'), 'page home');
  await page.click('.nav-item[data-page="settings"]');
  await page.waitForSelector('.nav-item[data-page="settings"][aria-current="page"]');
  await page.click('.nav-item[data-page="home"]');
  await page.waitForSelector('#primary');
  assert.equal(await page.$('#notices .home-card'), null, 'still dismissed after coming back');

  await page.click('.nav-item[data-page="settings"]');
  await emit(page, 'game-status', { state: 'running', code: null, crashed: false, files: [], message: 'brv started (process 9)' });
  await emit(page, 'game-status', { state: 'exited', code: 1, crashed: true, files: [], message: 'Again.' });
  await page.click('.nav-item[data-page="home"]');
  await page.waitForSelector('#notices .home-card p:has-text("Again.")');
  await close(page);
});

test('a failed setup leaves its reason on Home, with a way to continue it and the way back to Setup', async () => {
  const failed = {
    ...readiness('setup'),
    setup_status: { value: { progress: { state: 'error', phase: 'build', done: 0, total: 0,
      message: 'The game build stopped: <kastrel> exited with code 3.' }, complete: false, started: true, rebuild: false } },
    preflight: { value: { blocked: false, warnings: false, checks: [] } },
    start_setup: { value: null },
  };
  const page = await open({ ...READY, ...failed });
  await page.waitForSelector('#notices .home-card');
  assert.equal(await page.textContent('#notices h2'), 'Setup did not finish');
  assert.equal(await page.textContent('#notices p'), 'The game build stopped: <kastrel> exited with code 3.');
  await page.click('[data-act="setup-again"]');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'start_setup'));
  assert.deepEqual(await calls(page, 'start_setup'), [{}]);
  await page.click('[data-act="setup-page"]');
  await page.waitForSelector('.page.setup-page');
  await close(page);

  const quiet = await open({ ...READY });
  await quiet.waitForSelector('#primary');
  assert.equal(await quiet.$('#notices .home-card'), null, 'no card without a failed setup');
  await close(quiet);
});

test('the task panel: update phases and setup progress, each with its stop button', async () => {
  const page = await open({ ...READY, get_releases: { value: { releases: [], update: OFFERED } } });
  const panel = () => page.evaluate(() => {
    const t = document.getElementById('task');
    if (t.hidden) return null;
    const stop = document.getElementById('task-stop');
    const bar = document.getElementById('task-bar');
    return [document.getElementById('task-msg').textContent, document.getElementById('task-pct').textContent,
      bar.hasAttribute('value') ? bar.value : 'indeterminate', stop ? [stop.textContent, stop.dataset.act] : null, t.title];
  });
  await emit(page, 'update-progress', { phase: 'download', done: 25, total: 100 });
  assert.deepEqual(await panel(), ['Downloading update', '25%', 25, ['Cancel', 'cancel'], 'Downloading update']);
  await emit(page, 'update-progress', { phase: 'apply', done: 1, total: 2 });
  assert.deepEqual(await panel(), ['Installing update', '50%', 50, null, 'Installing update']);
  await emit(page, 'update-progress', { phase: 'restart', done: 1, total: 2 });
  assert.deepEqual(await panel(), ['Restarting', '', 'indeterminate', null, 'Restarting']);
  await page.evaluate(() => window.__emit('update-progress', null));
  assert.equal(await panel(), null);

  await emit(page, 'setup-status', { state: 'running', phase: 'compile', done: 1, total: 4, message: 'Compiling <the> game...' });
  assert.deepEqual(await panel(), ['Compiling <the> game...', '25%', 25, ['Pause', 'pause'], 'Compiling <the> game...']);
  await mock(page, { cancel_setup: { value: null } });
  await page.click('#task-stop');
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'cancel_setup'));
  assert.equal(await page.textContent('#primary'), 'Setting up');
  assert.equal(await page.getAttribute('#primary', 'aria-busy'), 'true');
  await close(page);
});

test('shader packing shows its counts, and Stop asks the launcher to stop', async () => {
  const page = await open({ ...READY, shader_storage: { value: { complete: true, running: false, mode: 'loose', free_estimate: 0, loose_files: 2500 } },
    compact_shaders: { hold: true }, cancel_shader_storage: { value: null } });
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'shader_storage'));
  await loadModule(page, 'store');
  await page.evaluate(() => { window.__compact = window.__m.store.compactShaders(); });
  await page.waitForSelector('#task:not([hidden])');
  assert.equal(await page.textContent('#task-msg'), 'Packing shader files: 0 of 2,500');
  await emit(page, 'shader-storage-progress', { kind: 'compact', done: 1250, total: 2500 });
  assert.equal(await page.textContent('#task-msg'), 'Packing shader files: 1,250 of 2,500');
  assert.equal(await page.textContent('#task-pct'), '50%');
  await page.click('#task-stop');
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'cancel_shader_storage'));
  await page.evaluate(() => window.__settle('compact_shaders', { value: { finished: false } }));
  await page.waitForSelector('#task', { state: 'hidden' });
  assert.deepEqual(await toastTexts(page), ['Stopped. 0.0 GB freed so far, the rest is packed next time.']);
  await close(page);
});

test('the profile picker and the Zaza Duze chip', async () => {
  const cases = [
    { name: 'one profile, mode missing and internet on', brv: { 'net.internet': 'on' }, profiles: [{ id: 'a', name: 'Ann' }],
      picker: null, chip: 'Zaza Duze: Internet' },
    { name: 'two profiles, mode 0', brv: { 'net.mode': ' 0 ', 'net.internet': 'yes' }, profiles: [{ id: 'a', name: 'Ann' }, { id: 'b', name: '<Bo>' }],
      picker: [['a', 'Profile: Ann', false], ['b', 'Profile: <Bo>', true]], chip: 'Zaza Duze: Off' },
    { name: 'lan', brv: { 'net.mode': 'AUTO', 'net.internet': 'false' }, profiles: [], picker: null, chip: 'Zaza Duze: Same network' },
  ];
  for (const c of cases) {
    const page = await open({ ...READY, read_settings: { value: { brv: c.brv } },
      profiles_list: { value: { profiles: c.profiles, active: 'b' } } });
    await page.waitForSelector('#link-chip');
    assert.equal(await page.textContent('#link-chip'), c.chip, c.name);
    const picker = await page.$$eval('#profile-pick option', (els) => els.map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(picker.length ? picker : null, c.picker, c.name);
    await close(page);
  }
});

test('choosing a profile selects it and reloads the list; a failure shows its sentence', async () => {
  const two = [{ id: 'a', name: 'Ann' }, { id: 'b', name: 'Bo' }];
  const page = await open({ ...READY, profiles_list: { seq: [{ value: { profiles: two, active: 'a' } }, { value: { profiles: two, active: 'b' } }] },
    profile_select: { seq: [{ value: null }, { reject: 'The game is running. Close it first.' }] }, read_settings: { reject: 'no' } });
  await page.waitForSelector('#profile-pick');
  assert.equal(await page.$('#link-chip'), null, 'a failed read_settings leaves the chip out');
  await page.selectOption('#profile-pick', 'b');
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'profiles_list').length === 2);
  assert.deepEqual(await calls(page, 'profile_select'), [{ id: 'b' }]);
  await page.selectOption('#profile-pick', 'a');
  await page.waitForSelector('#toast .toast.error');
  assert.deepEqual(await toastTexts(page, 'error'), ['The game is running. Close it first.']);
  await close(page);
});

test('the detail line shows what is in the way, what the launcher does before and after a play, and nothing while the game runs', async () => {
  const detail = 'brv was not found in /games/<x>. Put the launcher next to brv.';
  const page = await open({ ...READY, ...readiness('no_exe', detail) });
  assert.equal(await page.textContent('#detail'), detail);
  assert.equal(await page.getAttribute('#detail', 'title'), detail);
  assert.equal(await page.textContent('#primary'), 'Choose game folder');
  const collecting = 'Collecting the shaders the game builds while it runs (once, about a minute)...';
  await emit(page, 'game-status', { state: 'running', code: null, crashed: false, files: [], message: collecting });
  assert.equal(await page.textContent('#detail'), collecting, 'the wait before the game is explained');
  assert.equal(await page.textContent('#primary'), 'Starting');
  await emit(page, 'game-status', { state: 'running', code: null, crashed: false, files: [], message: 'brv started (process 3)' });
  assert.equal(await page.isHidden('#detail'), true, 'hidden while the game runs');
  assert.equal(await page.textContent('#primary'), 'Running');
  assert.equal(await page.isDisabled('#primary'), true);
  const translating = 'Translating the shaders the game built while it ran...';
  await emit(page, 'game-status', { state: 'running', code: null, crashed: false, files: [], message: translating });
  assert.equal(await page.textContent('#detail'), translating);
  assert.equal(await page.textContent('#primary'), 'Finishing up');
  await emit(page, 'game-status', { state: 'idle', code: null, crashed: false, files: [], message: '' });
  assert.equal(await page.textContent('#detail'), detail);
  await loadModule(page, 'store');
  for (const kind of ['ready', 'no_files', 'setup', 'resume']) {
    await mock(page, readiness(kind, 'Not shown.'));
    await page.evaluate(() => window.__m.store.refresh());
    assert.equal(await page.isHidden('#detail'), true, kind);
  }
  await close(page);
});

test('the offered update, the failed-update card and the newest releases', async () => {
  const page = await open({ ...READY, get_releases: { value: { releases: RELEASES, update: OFFERED } },
    install_update: { reject: 'The game is running. Close it first, then update.' } }, { width: 1300, height: 800, art: true });
  await page.waitForSelector('#update:not([hidden])');
  assert.equal(await page.getAttribute('#update', 'title'), 'Update to 1.1.0');
  const cards = await page.$$eval('#news .release', (els) => els.map((e) => [e.dataset.tag, e.querySelector('b').textContent,
    e.querySelector('.release-summary').textContent, Boolean(e.querySelector('.note-mark'))]));
  assert.deepEqual(cards, [['v1.1.0', '1.1.0', 'Faster setup.', false], ['v1.1.0-rc.1', '1.1.0-rc.1', 'Testing.', true],
    ['v1.0.1', '1.0.1', 'Small fixes.', false]]);
  assert.equal(await page.textContent('#news .release .release-build'), '2025.02.01');
  await shot(page, 'page-home-news.png');

  await page.click('#update');
  await page.waitForSelector('#notices .home-card');
  assert.equal(await page.textContent('#notices h2'), 'The update did not finish');
  assert.equal(await page.textContent('#notices p'), 'The game is running. Close it first, then update.');
  assert.equal(await page.isEnabled('#notices [data-act="update"]'), true);

  await page.click('#news .release[data-tag="v1.0.1"]');
  await page.waitForSelector('.note-item[data-tag="v1.0.1"][aria-current="true"]');
  await close(page);
});

test('a note about the launcher settings is shown at the start and stays until dismissed', async () => {
  const note = 'Your launcher settings could not be read, so the launcher starts with its defaults. ' +
    'The damaged file is kept as /h/.config/com.korvane.launcher/launcher.json.damaged-20260101-120000.';
  const page = await open({ ...READY, launcher_state: { value: { ...READY.launcher_state.value, settings_note: note } } });
  await page.waitForSelector('#toast .toast.notice');
  assert.equal(await page.textContent('#toast .toast.notice p'), note);
  await page.click('#toast .toast.notice button:has-text("Dismiss")');
  assert.equal(await page.$$eval('#toast .toast.notice', (els) => els.length), 0);
  await close(page);
});

// A game that holds the game folder without this window: Home shows it
// running and why Play is not offered, and offers Play again once the
// launcher stops seeing it. A start the game turned away, or a Play the
// launcher refused, is a notice that stays, never the crash card.
const ELSEWHERE = 'The game is running from this folder, started outside this window. Close it there to play from here.';
const REFUSED = 'The game was not started: it is already running from this folder (or its shaders are being prepared). ' +
  'Close that one first.';

test('a game running outside the window shows as running, and a refused start is a notice', async () => {
  const elsewhere = { state: 'running', code: null, crashed: false, files: [], message: ELSEWHERE };
  const page = await open({ ...READY, game_status: { value: elsewhere }, play: { reject: REFUSED } });
  await page.waitForFunction(() => document.getElementById('primary').textContent === 'Running');
  assert.equal(await page.isDisabled('#primary'), true);
  assert.equal(await page.textContent('#detail'), ELSEWHERE);

  // The game ended outside: the launcher's next answer is seen without a click.
  await mock(page, { game_status: { value: { state: 'idle', code: null, crashed: false, files: [], message: '' } } });
  await page.waitForFunction(() => {
    const p = document.getElementById('primary');
    return p.textContent === 'Play' && !p.disabled;
  }, null, { timeout: 8000 });
  assert.equal(await page.isHidden('#detail'), true);

  // Play refused by the launcher: a notice with the reason.
  await page.click('#primary');
  await page.waitForSelector('#toast .toast.notice.error');
  assert.equal(await page.textContent('#toast .toast.notice p'), REFUSED);
  await page.click('#toast .toast.notice [data-dismiss]');

  // Turned away by the game itself: the same notice, and no crash card.
  await emit(page, 'game-status', { state: 'exited', code: 1, crashed: false, files: [], message: REFUSED });
  await page.waitForSelector('#toast .toast.notice.error');
  assert.equal(await page.textContent('#toast .toast.notice p'), REFUSED);
  assert.equal(await page.$$eval('#notices .home-card', (els) => els.length), 0);
  await close(page);
});
