// The Settings rows that act: backups and the two-step restore, importing a
// save, Steam, shader storage, the Testing guard, and repair with its undo.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, open, close, calls, mock, loadModule, toastTexts, READY } from './harness.mjs';

useBrowser();

const MB = 1048576;
const GB = 2 ** 30;
const BASE = {
  ...READY,
  read_settings: { value: { brv: {}, controls: {}, controls_exists: true, game_dir: '/g' } },
  get_config: { value: { dump_dir: '/dump', channel: 'stable' } },
  get_overview: { value: { default_game_dir: '/g' } },
  write_settings: { value: null },
  save_config: { value: null },
  backup_status: { value: { count: 0, bytes: 0, last: null } },
  icloud_status: { value: { available: false } },
  steam_status: { value: { found: false } },
  save_sources: { value: [] },
  repair_last: { value: null },
};

async function settings(answers = {}, sectionId = 'saves') {
  const page = await open({ ...BASE, ...answers });
  await page.click('.nav-item[data-page="settings"]');
  await page.waitForSelector('.page.settings #settings-body .row-item');
  await page.click(`#settings-pills input[value="${sectionId}"]`, { force: true });
  return page;
}

const rowText = (page, id) => page.textContent(`[data-row="${id}"]`);
const waitToast = (page, kind, n) => page.waitForFunction(([k, c]) => document.querySelectorAll(`#toast .toast.${k}`).length === c, [kind, n]);

test('size, date-free and backup texts', async () => {
  const page = await open(READY);
  await loadModule(page, 'pages-settings-texts');
  const got = await page.evaluate(() => {
    const m = window.__m;
    return {
      sizes: [0, 1023, 1024, 1536, 1048575, 1048576, 5.25 * 1048576].map(m.sizeText),
      lines: [null, { count: 0 }, { count: 1 }, { count: 2 }].map(m.backupLine),
      detail: m.backupDetail({ count: 0 }),
      entry: [m.backupEntryLine({ kind: 'before-icloud', bytes: 2048, profile: 'Bo' }), m.backupEntryLine({ kind: 'odd', bytes: 10 })],
      asIs: m.dateText('not a date'),
      none: m.dateText('not a date', false),
      storage: [m.storageText(null, null), m.storageText({ mode: 'none' }, null), m.storageText({ mode: 'mixed', loose_bytes: 2 ** 30, archive_bytes: 2 ** 30 }, null),
        m.storageText(null, { kind: 'expand', done: 1, total: 3 }), m.storageText(null, { kind: 'compact', done: 0, total: 0 })],
      compact: m.storageNote({ mode: 'compact', archive_shaders: 1234, archive_bytes: 2 * 2 ** 30, archive_raw_bytes: 9 * 2 ** 30 }, null),
      groups: [m.repairGroups(['game_settings'], ['graphics', 'network', 'gameplay', 'clock', 'backups', 'other']),
        m.repairGroups(['game_settings'], ['other', 'graphics', 'clock', 'backups', 'network']), m.repairGroups(['caches'], [])],
      change: [m.repairChangeLine({ what: 'reset', groups: ['clock', 'x'], bytes: 10, backup: true }), m.repairChangeLine({ what: 'remove', bytes: 2048 })],
      undo: [m.undoQuestion(['brv.ini']), m.undoQuestion(['a', 'b']), m.undoQuestion([]), m.putBackToast(1), m.putBackToast(2)],
      icloud: [m.icloudText({ last_sync: null }), m.conflictsNote(1)],
    };
  });
  assert.deepEqual(got.sizes, ['0 B', '1023 B', '1 KB', '2 KB', '1024 KB', '1.0 MB', '5.3 MB']);
  assert.deepEqual(got.lines, ['Checking', 'None yet', '1 backup', '2 backups']);
  assert.equal(got.detail, '');
  assert.deepEqual(got.entry, ['Before a newer save came from iCloud Drive, 2 KB, Bo', 'odd, 10 B']);
  assert.equal(got.asIs, 'not a date');
  assert.equal(got.none, '');
  assert.deepEqual(got.storage, ['Checking', 'Not set up yet', 'Partly packed, 2.0 GB', 'Unpacking: 33%', 'Packing: ...']);
  assert.equal(got.compact, '1,234 shaders in 2.0 GB, 4.5x smaller than loose files (9.0 GB).');
  assert.deepEqual(got.groups, [null, ['graphics', 'network', 'clock', 'backups', 'other'], null]);
  assert.deepEqual(got.change, ['Game clock and events, x back to defaults, the other settings stay, 10 B, a copy is kept', 'removed, 2 KB']);
  assert.deepEqual(got.undo, ['This puts back brv.ini as it was before the repair.', 'This puts back a, b as they were before the repair.',
    'This puts back the files as it was before the repair.', 'Put back: 1 file', 'Put back: 2 files']);
  assert.deepEqual(got.icloud, ['Not synced yet. It starts the next time you play.',
    '1 older copy is kept in the conflicts folder there, from times your save changed on two Macs between syncs. The game does not use them: delete them when you no longer need them.']);
  await close(page);
});

test('a restore asks which backup and then whether, and kinds and profiles show as text', async () => {
  const list = [
    { name: 'b2', created: '2026-03-01T10:00:00', kind: 'exit', bytes: 3 * MB, profile: '<b>Bo</b>' },
    { name: 'b1', created: '2026-02-01T10:00:00', kind: '<img src=x>', bytes: 100, profile: '' },
  ];
  const page = await settings({
    backup_status: { seq: [{ value: { count: 2, bytes: 4 * MB, last: { created: '2026-03-01T10:00:00' } } }] },
    backup_list: { value: list }, backup_restore: { value: null },
    backup_now: { seq: [{ value: { result: 'made' } }, { value: { result: 'unchanged' } }, { value: { result: 'no save' } },
      { reject: 'No save folder: <none>' }] },
  });
  await page.waitForFunction(() => document.querySelector('[data-row="backups"]').textContent.includes('2 backups'));
  assert.match(await rowText(page, 'backups_detail'), /^Together 4\.0 MB\. The newest is from /);
  // Each answer's toast, newest last; the stack keeps three.
  const said = [];
  for (let i = 1; i <= 4; i++) {
    await page.click('[data-act="backup-now"]');
    await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'backup_status').length === n + 1, i);
    said.push(await page.$eval('#toast .toast:last-child', (t) => [t.classList.contains('ok') ? 'ok' : 'error', t.textContent]));
  }
  assert.deepEqual(said, [['ok', 'Backup made'], ['ok', 'Nothing has changed since the last backup'],
    ['ok', 'There is no save to back up yet'], ['error', 'No save folder: <none>']]);

  await page.click('[data-act="restore"]');
  await page.waitForSelector('dialog input[name="restore-pick"]');
  assert.equal(await page.textContent('dialog h2'), 'Restore a backup');
  const lines = await page.$$eval('dialog .choice .dim', (els) => els.map((e) => e.textContent));
  assert.deepEqual(lines, ['When the game closed, 3.0 MB, <b>Bo</b>', '<img src=x>, 100 B']);
  await page.check('dialog input[value="1"]');
  await page.click('dialog button[type="submit"]');
  await page.waitForSelector('dialog h2:has-text("Restore this backup?")');
  await page.click('dialog [data-answer="ok"]');
  await page.waitForSelector('#toast .toast.ok:has-text("Save restored")');
  assert.deepEqual(await calls(page, 'backup_restore'), [{ name: 'b1' }]);
  await close(page);
});

test('with no backup the restore is disabled and the row reads None yet', async () => {
  const page = await settings();
  await page.waitForFunction(() => document.querySelector('[data-row="backups"]').textContent.includes('None yet'));
  assert.equal(await page.isDisabled('[data-act="restore"]'), true);
  assert.equal(await page.$('[data-row="backups_detail"]'), null);
  await close(page);
});

test('iCloud Drive: rows only where it is available, its state asked again once the switch is saved, locked while the game runs', async () => {
  const rows = (page) => page.$$eval('.group-body [data-row]', (els) => els.map((e) => e.dataset.row).filter((r) => r.startsWith('icloud')));
  const absent = await settings();
  await absent.waitForSelector('[data-row="backups"]');
  assert.deepEqual(await rows(absent), []);
  await close(absent);

  const synced = { available: true, last_sync: '2025-03-04T12:00:00', cloud_machine: 'Other Mac', this_machine: 'This Mac', conflicts: 2 };
  const page = await settings({ icloud_status: { seq: [{ value: { available: true, last_sync: null } }, { value: synced }] },
    get_config: { value: { dump_dir: '/dump', channel: 'stable', icloud_sync: false } } });
  await page.waitForSelector('[data-row="icloud_sync"]');
  assert.deepEqual(await rows(page), ['icloud_note', 'icloud_sync']);
  await page.click('[data-row="icloud_sync"] .toggle', { force: true });
  await page.waitForSelector('[data-row="icloud_conflicts"]');
  assert.deepEqual((await calls(page, 'save_config')).map((a) => a.config.icloud_sync), [true]);
  assert.equal((await calls(page, 'icloud_status')).length, 2);
  assert.deepEqual(await rows(page), ['icloud_note', 'icloud_sync', 'icloud_state', 'icloud_conflicts']);
  assert.match(await rowText(page, 'icloud_state'), /^iCloud DriveLast synced .*2025.*, copy from Other MacOpen folder$/);
  assert.match(await rowText(page, 'icloud_conflicts'), /^2 older copies are kept/);

  const running = { state: 'running', code: null, crashed: false, files: [], message: 'brv started' };
  await mock(page, { game_status: { value: running } });
  await page.evaluate((g) => window.__emit('game-status', g), running);
  await page.waitForSelector('#icloud_sync:disabled');
  await close(page);
});

test('importing a save from a source and from a folder shows each outcome', async () => {
  const page = await settings({
    save_sources: { value: [{ label: 'Other <app>', path: '/home/u/.other/save' }] },
    pick_folder: { seq: [{ value: null }, { value: '/media/stick/save' }] },
    import_save: { seq: [{ value: { files: 12, backup: '/g/save-before-import' } }, { reject: 'The folder holds no save.' }] },
  });
  await page.waitForSelector('[data-act="import-source"]');
  assert.equal(await page.textContent('[data-row="source-0"] .row-label'), 'Other <app>');
  await page.click('[data-act="import-source"]');
  assert.equal(await page.textContent('dialog h2'), 'Import from Other <app>?');
  await page.click('dialog [data-answer="ok"]');
  await page.waitForSelector('[data-row="import_result"]');
  assert.equal(await rowText(page, 'import_result'), 'Imported 12 files. Your previous save is kept in /g/save-before-import');

  await page.click('[data-act="import-folder"]');
  await page.waitForTimeout(200);
  assert.equal(await page.$('dialog'), null, 'a cancelled picker asks nothing');
  await page.click('[data-act="import-folder"]');
  await page.waitForSelector('dialog');
  assert.equal(await page.textContent('dialog h2'), 'Import this save?');
  assert.equal(await page.textContent('dialog .selectable'), '/media/stick/save');
  await page.click('dialog [data-answer="ok"]');
  await page.waitForSelector('[data-row="import_result"].danger');
  assert.equal(await rowText(page, 'import_result'), 'The folder holds no save.');
  assert.deepEqual(await calls(page, 'import_save'), [{ source: '/home/u/.other/save' }, { source: '/media/stick/save' }]);
  assert.deepEqual(await calls(page, 'pick_folder'), [{ title: 'Choose a folder with the save', start: null },
    { title: 'Choose a folder with the save', start: null }]);
  await close(page);
});

test('Steam buttons are disabled while Steam runs and a change asks Steam again', async () => {
  let page = await settings({
    steam_status: { value: { found: true, running: true, game_added: true, game_name: '<i>Korvane</i>', launcher_added: false } },
  }, 'game');
  await page.waitForSelector('[data-row="steam_running"]');
  assert.equal(await page.textContent('[data-row="steam_game"] .info-value'), 'In Steam as <i>Korvane</i>');
  assert.equal(await page.isDisabled('[data-act="steam-remove"][data-arg="game"]'), true);
  assert.equal(await page.isDisabled('[data-act="steam-add"][data-arg="launcher"]'), true);
  await close(page);

  page = await settings({
    steam_status: { seq: [
      { value: { found: true, running: false, game_added: false, launcher_added: false } },
      { value: { found: true, running: false, game_added: false, launcher_added: true, launcher_name: 'Korvane Launcher' } },
    ] },
    steam_add: { value: 'Added to Steam. Start Steam again to see it.' },
  }, 'game');
  await page.waitForSelector('[data-act="steam-add"][data-arg="launcher"]:not([disabled])');
  assert.equal(await page.textContent('[data-row="steam_launcher"] .info-value'), 'Not in Steam. Opens this window.');
  await page.click('[data-act="steam-add"][data-arg="launcher"]');
  await page.waitForFunction(() => document.querySelector('[data-row="steam_launcher"] .info-value').textContent === 'In Steam as Korvane Launcher');
  assert.deepEqual(await calls(page, 'steam_add'), [{ target: 'launcher' }]);
  assert.deepEqual(await toastTexts(page, 'ok'), ['Added to Steam. Start Steam again to see it.']);
  await close(page);
});

// Under 1 GB to free, the store makes no offer of its own at start.
test('the game files row shows the saved game files, else the ones the launcher state names', async () => {
  const dump = { path: '/games/brenvia.nup', kind: 'nup', version: '' };
  const cases = [
    [{ dump_dir: '/dump', channel: 'stable' }, null, '/dump'],
    [{ dump_dir: '', channel: 'stable' }, dump, '/games/brenvia.nup'],
    [{ channel: 'stable' }, null, ''],
  ];
  for (const [config, stateDump, want] of cases) {
    const page = await settings({ get_config: { value: config },
      launcher_state: { value: { ...READY.launcher_state.value, dump: stateDump } } }, 'game');
    await page.waitForSelector('[data-row="game_files"]');
    assert.equal(await page.textContent('[data-row="game_files"] .row-control'), `${want}Change`, JSON.stringify(config));
    await close(page);
  }
});

test('Set up again asks first, then starts setup and goes Home; without game files it cannot be pressed', async () => {
  const none = await settings({ get_config: { value: { dump_dir: '', channel: 'stable' } } }, 'game');
  await none.waitForSelector('[data-act="setup-again"]');
  assert.equal(await none.isDisabled('[data-act="setup-again"]'), true);
  await close(none);

  const page = await settings({ preflight: { value: { checks: [], blocked: false, warnings: 0 } }, start_setup: { value: null } }, 'game');
  await page.click('[data-act="setup-again"]');
  await page.waitForSelector('dialog h2:has-text("Set up again?")');
  assert.equal(await page.textContent('dialog p'), 'This builds the game and prepares its shaders again, which takes a while. Your saves are kept.');
  await page.click('dialog [data-answer=""]');
  await page.click('[data-act="setup-again"]');
  await page.click('dialog [data-answer="ok"]');
  await page.waitForSelector('#view #primary');
  assert.deepEqual(await calls(page, 'start_setup'), [{}]);
  assert.equal(await page.getAttribute('.nav-item[data-page="home"]', 'aria-current'), 'page');
  await close(page);
});

test('shader storage shows its text and button per mode', async () => {
  const cases = [
    [{ complete: true, running: false, mode: 'loose', loose_bytes: 3 * GB, loose_files: 9, free_estimate: GB / 2 }, 'Loose files, 3.0 GB', 'Free up space',
      'Packing frees about 0.5 GB. Nothing is translated again and the game runs the same. A later update stops reading loose shader files.'],
    [{ complete: true, running: false, mode: 'compact', loose_bytes: 0, archive_bytes: 2 * GB, archive_raw_bytes: 9 * GB, archive_shaders: 1234 },
      'Packed, 2.0 GB', 'Use loose files', '1,234 shaders in 2.0 GB, 4.5x smaller than loose files (9.0 GB).'],
    [{ complete: false, running: true, mode: 'none' }, 'Not set up yet', null, null],
  ];
  for (const [storage, text, buttonLabel, noteText] of cases) {
    const page = await settings({ shader_storage: { value: storage } }, 'game');
    await page.waitForFunction((t) => document.querySelector('[data-row="storage"] .info-value')?.textContent === t, text);
    const buttons = await page.$$eval('[data-row="storage"] button', (els) => els.map((e) => e.textContent));
    assert.deepEqual(buttons, buttonLabel ? [buttonLabel] : [], text);
    assert.equal(await page.$('[data-row="storage_note"]') ? await rowText(page, 'storage_note') : null, noteText);
    await close(page);
  }
});

test('the storage buttons ask first: Use loose files with the packed count and size, Free up space with what it frees', async () => {
  const packed = { complete: true, running: false, mode: 'compact', loose_bytes: 0, archive_bytes: 2 * GB, archive_raw_bytes: 8.5 * GB,
    archive_shaders: 1234 };
  const page = await settings({ shader_storage: { value: packed }, expand_shaders: { hold: true } }, 'game');
  await page.waitForSelector('[data-row="storage"] [data-act="expand"]');
  await page.click('[data-act="expand"]');
  await page.waitForSelector('dialog h2:has-text("Use loose shader files?")');
  assert.equal(await page.textContent('dialog p'), 'This writes the 1,234 packed shaders back out as separate files, about 9 GB. ' +
    'The game runs the same either way, and a later update stops reading loose files.');
  await page.click('dialog [data-answer="ok"]');
  await page.waitForFunction(() => window.__held('expand_shaders') === 1);
  await page.waitForSelector('[data-row="storage"] [data-act="stop-repack"]');
  await close(page);

  const loose = { complete: true, running: false, mode: 'loose', loose_bytes: 3 * GB, loose_files: 9, free_estimate: GB / 2 };
  const offer = await settings({ shader_storage: { value: loose }, compact_shaders: { hold: true } }, 'game');
  await offer.waitForSelector('[data-row="storage"] [data-act="compact"]');
  await offer.click('[data-act="compact"]');
  await offer.waitForSelector('dialog h2:has-text("Free up about 0.5 GB?")');
  await offer.click('dialog [data-answer="ok"]');
  await offer.waitForFunction(() => window.__held('compact_shaders') === 1);
  await close(offer);
});

test('choosing Testing asks first; Cancel writes nothing and shows Stable again', async () => {
  const page = await settings({}, 'about');
  await page.waitForSelector('#channel');
  await page.selectOption('#channel', 'testing');
  await page.waitForSelector('dialog h2:has-text("Join the Testing channel?")');
  assert.match(await page.textContent('dialog'), /Testing builds are newer and less tested/);
  await page.click('dialog [data-answer=""]');
  await page.waitForFunction(() => !document.querySelector('dialog'));
  await page.waitForFunction(() => document.querySelector('#channel').value === 'stable');
  assert.deepEqual(await calls(page, 'save_config'), []);
  await page.selectOption('#channel', 'testing');
  await page.click('dialog [data-answer="ok"]');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'save_config'));
  assert.equal((await calls(page, 'save_config'))[0].config.channel, 'testing');
  await page.waitForSelector('dialog h2:has-text("Testing builds")');
  assert.match(await page.textContent('dialog'), /No builds could be loaded\. Check your connection and try again\./);
  assert.equal(await page.textContent('dialog [data-close]'), 'Not now');
  await page.click('dialog [data-close]');
  await page.waitForSelector('[data-row="testing_note"]');
  assert.deepEqual(await calls(page, 'list_builds'), [{ channel: 'testing', refresh: true }]);
  // On Testing: the releases are read again, and the help row opens the game's log.
  await page.waitForFunction(() => window.__calls.filter(([n, a]) => n === 'get_releases' && a.refresh).length === 2);
  await mock(page, { open_game_file: { value: null } });
  await page.click('[data-row="testing_help"] [data-act="show-log"]');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'open_game_file'));
  assert.deepEqual(await calls(page, 'open_game_file'), [{ name: 'brv.log' }]);
  await close(page);
});

test('repair: review with groups, apply, then undo', async () => {
  const plan = { changes: [{ file: 'brv.ini', what: 'reset', groups: ['graphics', 'clock'], bytes: 2048, backup: true },
    { file: 'cache/<x>', what: 'remove', groups: [], bytes: 10, backup: false }] };
  const page = await settings({
    repair_plan: { seq: [{ value: { changes: [] } }, { value: plan }] },
    repair_apply: { value: { done: ['brv.ini reset', 'cache removed'] } },
    repair_last: { seq: [{ value: null }, { value: { files: ['brv.ini'] } }, { value: null }] },
    repair_undo: { value: { done: ['brv.ini'] } },
  }, 'about');
  await page.waitForSelector('[data-act="repair"]');
  await page.click('[data-act="repair"]');
  await page.click('dialog button[type="submit"]');
  await waitToast(page, 'error', 1);
  assert.deepEqual(await toastTexts(page, 'error'), ['Pick at least one thing to fix']);

  await page.click('[data-act="repair"]');
  await page.check('dialog input[value="caches"]');
  await page.click('dialog button[type="submit"]');
  await page.waitForSelector('#toast .toast.ok:has-text("Nothing needed changing")');

  await page.click('[data-act="repair"]');
  await page.check('dialog input[value="game_settings"]');
  for (const g of ['graphics', 'network', 'gameplay', 'clock', 'backups', 'other']) await page.uncheck(`dialog input[value="${g}"]`);
  await page.click('dialog button[type="submit"]');
  assert.equal(await page.isVisible('dialog [role="alert"]'), true, 'no group ticked keeps the dialog open');
  await page.check('dialog input[value="graphics"]');
  assert.equal(await page.isVisible('dialog [role="alert"]'), false);
  await page.check('dialog input[value="clock"]');
  await page.click('dialog button[type="submit"]');
  await page.waitForSelector('dialog h2:has-text("Check before changing")');
  const lines = await page.$$eval('dialog .modal-list li', (els) => els.map((e) => e.textContent));
  assert.deepEqual(lines, ['brv.iniGraphics and performance, Game clock and events back to defaults, the other settings stay, 2 KB, a copy is kept',
    'cache/<x>removed, 10 B']);
  await page.click('dialog [data-answer="ok"]');
  await page.waitForSelector('[data-row="repair_undo"]');
  assert.deepEqual(await calls(page, 'repair_plan'), [{ actions: ['caches'], groups: null }, { actions: ['game_settings'], groups: ['graphics', 'clock'] }]);
  assert.deepEqual(await calls(page, 'repair_apply'), [{ actions: ['game_settings'], groups: ['graphics', 'clock'] }]);
  assert.ok((await toastTexts(page, 'ok')).includes('Repaired: 2 changes'));

  await page.click('[data-act="undo-repair"]');
  assert.equal(await page.textContent('dialog p'), 'This puts back brv.ini as it was before the repair.');
  await page.click('dialog [data-answer="ok"]');
  await page.waitForFunction(() => !document.querySelector('[data-row="repair_undo"]'));
  await page.waitForSelector('#toast .toast.ok:has-text("Reload the launcher (close and open it) to use the restored launcher settings")');
  assert.ok((await toastTexts(page, 'ok')).includes('Put back: 1 file'));
  await close(page);
});

test('resetting the launcher settings forgets the page\'s own choices and loads the page again', async () => {
  const plan = { changes: [{ file: 'launcher.json', what: 'reset', groups: [], bytes: 100, backup: true }] };
  const page = await settings({ repair_plan: { value: plan }, repair_apply: { value: { done: ['launcher.json reset'] } } }, 'about');
  await page.evaluate(() => {
    localStorage.setItem('theme', 'dusk');
    localStorage.setItem('brv.linkplay', JSON.stringify({ role: 'visit' }));
    window.__beforeRepair = true;
  });
  await page.waitForSelector('[data-act="repair"]');
  await page.click('[data-act="repair"]');
  await page.check('dialog input[value="launcher_prefs"]');
  await page.click('dialog button[type="submit"]');
  await page.waitForSelector('dialog h2:has-text("Check before changing")');
  await page.click('dialog [data-answer="ok"]');
  await page.waitForFunction(() => window.__beforeRepair === undefined && document.querySelector('#view .page'));
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('theme'), localStorage.getItem('brv.linkplay'),
    document.documentElement.dataset.theme]), [null, null, 'sunrise']);
  assert.deepEqual(await calls(page, 'repair_apply'), [], 'a fresh page');
  await close(page);
});

test('Check for updates says what it found, and an offered update can be installed from the row', async () => {
  const page = await settings({ get_releases: { value: { releases: [], update: null } } }, 'about');
  await page.waitForSelector('[data-row="updates"]');
  const text = () => page.$eval('[data-row="updates"]', (r) => {
    const v = r.querySelector('.info-value');
    return [v ? v.textContent : '', [...r.querySelectorAll('button')].map((b) => b.textContent + (b.disabled ? ' (off)' : ''))];
  });
  assert.deepEqual(await text(), ['', ['Check for updates']], 'nothing is said before a check on this visit');

  await mock(page, { get_releases: { hold: true } });
  await page.click('[data-act="check"]');
  await page.waitForFunction(() => window.__held('get_releases') === 1);
  assert.deepEqual(await text(), ['Checking', ['Check for updates (off)']]);
  await page.evaluate(() => window.__settle('get_releases', { value: { releases: [], update: null } }));
  await page.waitForFunction(() => document.querySelector('[data-row="updates"]').textContent.includes('Could not reach GitHub'));

  const release = { tag: 'v1.0.0', name: '1.0.0', date: '', body: '', prerelease: false, url: '' };
  await mock(page, { get_releases: { value: { releases: [release], update: null } } });
  await page.click('[data-act="check"]');
  await page.waitForFunction(() => document.querySelector('[data-row="updates"]').textContent.includes('You have the latest version'));

  const offered = { ...release, tag: 'v1.2.0', name: '1.2.0' };
  await mock(page, { get_releases: { value: { releases: [offered, release], update: offered } }, install_update: { hold: true } });
  await page.click('[data-act="check"]');
  await page.waitForFunction(() => document.querySelector('[data-row="updates"]').textContent.includes('Version 1.2.0 is available'));
  assert.deepEqual((await text())[1], ['Update', 'Check for updates']);
  await page.click('[data-row="updates"] [data-act="update"]');
  await page.waitForFunction(() => window.__held('install_update') === 1);
  assert.deepEqual((await calls(page, 'get_releases')).slice(-4).map((a) => a.refresh), [true, true, true, true]);
  await close(page);
});

test('the version dialog lists the channel\'s builds and asks before going back', async () => {
  const builds = [
    { tag: 'v1.2.0-rc.1', date: '2026-05-01T00:00:00Z', notes: 'rc', prerelease: true, relation: 'newer', installable: true, risk: '', reasons: [] },
    { tag: 'v1.1.0', date: '2026-04-01T00:00:00Z', notes: 'new', prerelease: false, relation: 'newer', installable: true, risk: '', reasons: [] },
    { tag: 'v1.0.0', date: '2026-03-01T00:00:00Z', notes: 'now', prerelease: false, relation: 'installed', installable: true, risk: '', reasons: [] },
    { tag: 'v0.9.0', date: '2026-02-01T00:00:00Z', notes: 'old', prerelease: false, relation: 'older', installable: true, risk: '', reasons: ['<b>Saves</b> changed'] },
    { tag: 'v0.5.0', date: '2026-01-01T00:00:00Z', notes: 'older', prerelease: false, relation: 'older', installable: true, risk: 'high', reasons: ['Layout changed'] },
    { tag: 'V0.4.0', date: '', notes: '', prerelease: false, relation: 'older', installable: false, risk: '', reasons: [] },
  ];
  const page = await settings({ list_builds: { value: builds }, install_version: { value: null } }, 'about');
  await page.click('[data-act="versions"]');
  await page.waitForSelector('dialog .build-list');
  const entries = await page.$$eval('dialog .build', (els) => els.map((e) => [e.querySelector('b').textContent, e.querySelector('button').textContent,
    e.querySelector('button').disabled, e.querySelector('button').classList.contains('primary')]));
  assert.deepEqual(entries, [['1.1.0', 'Install this build', false, true], ['1.0.0', 'Installed', true, false],
    ['0.9.0', 'Go back to this', false, false], ['0.5.0', 'Go back to this', false, false], ['0.4.0', 'Not available yet', true, false]]);

  await page.click('dialog button[data-build="2"]');
  await page.waitForSelector('dialog h2:has-text("Go back to 0.9.0?")');
  assert.equal(await page.textContent('dialog .modal-list li'), '<b>Saves</b> changed');
  assert.equal(await page.textContent('dialog [data-answer="ok"]'), 'Go back');
  await page.click('dialog [data-answer=""]');

  await page.click('[data-act="versions"]');
  await page.click('dialog button[data-build="3"]');
  await page.waitForSelector('dialog #long-way-ok');
  assert.equal(await page.isDisabled('dialog [data-go]'), true);
  await page.check('dialog #long-way-ok');
  await page.click('dialog [data-go]');
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'install_version'));
  assert.deepEqual(await calls(page, 'install_version'), [{ tag: 'v0.5.0', channel: 'stable', accepted: true }]);
  await close(page);
});

// What a user reads in full: the Version can be selected and copied, a
// path field too narrow for its path shows the path's end (the folder
// itself), and the longest colour name is not cut on its button.
test('the version is selectable, path fields show their ends and the colour name is whole', async () => {
  const long = '/home/someone/with/a/rather/long/path/to/the/games/folder/korvane-game';
  const page = await settings({
    read_settings: { value: { brv: {}, controls: {}, controls_exists: true, game_dir: long } },
    get_config: { value: { dump_dir: '/dump', channel: 'stable', game_dir: long } },
    launcher_state: { value: { ...READY.launcher_state.value, version: '1.2.3' } },
  }, 'game');
  await page.waitForSelector('#game_dir');
  await page.waitForTimeout(200);
  const field = await page.$eval('#game_dir', (el) => ({ left: el.scrollLeft, end: el.scrollWidth - el.clientWidth }));
  assert.ok(field.end > 0, 'the path fits its field: the test shows nothing');
  assert.ok(Math.abs(field.left - field.end) <= 1, `the field shows ${field.left} of ${field.end}`);

  await page.click('#settings-pills input[value="about"]', { force: true });
  const version = await page.waitForSelector('[data-row="version"] .info-value');
  assert.equal(await version.evaluate((el) => getComputedStyle(el).userSelect), 'text');

  await page.evaluate(() => localStorage.setItem('theme', 'ombrel'));
  await page.reload();
  const label = await page.waitForSelector('#theme-btn .nav-label');
  assert.match(await label.textContent(), /Ombrel's Camp/);
  assert.ok(await label.evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'the colour name is cut');
  await close(page);
});

// A notice with a long file name keeps it inside its box and the window.
test('a notice wraps a long name inside the window', async () => {
  const name = '/home/u/.config/com.korvane.launcher/launcher.json.damaged-20261230-184501-123456789';
  const page = await open({ ...READY, launcher_state: { value: { ...READY.launcher_state.value,
    settings_note: `The launcher settings could not be read, so the defaults are used. The file was kept as ${name}.` } } });
  const p = await page.waitForSelector('#toast .toast.notice p');
  const fit = await p.evaluate((el) => {
    const r = el.closest('.toast').getBoundingClientRect();
    return { inside: el.scrollWidth <= el.clientWidth + 1, right: r.right, bottom: r.bottom, w: innerWidth, h: innerHeight };
  });
  assert.ok(fit.inside, 'the text runs past its box');
  assert.ok(fit.right <= fit.w && fit.bottom <= fit.h, JSON.stringify(fit));
  await close(page);
});
