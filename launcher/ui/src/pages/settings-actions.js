// The Settings rows that act: backups, iCloud Drive, importing a save, Steam,
// shader files, setting up again, updates, the about rows and repair.
import { call } from '../call.js';
import { escapeHtml, errorText } from '../html.js';
import { icon } from '../icons.js';
import { store, gameBusy, canInstallUpdate, offerShaderCompaction } from '../store.js';
import { toast, confirmDialog } from '../ui.js';
import { reportHint, reportProblem } from './home.js';
import { formatReleaseDate, renderMarkdown } from '../releases.js';
import {
  backupLine, backupDetail, backupEntryLine, dateText, storageText, storageNote, REPAIR_ACTIONS, REPAIR_GROUPS,
  repairChangeLine, repairGroups, repairedToast, undoQuestion, putBackToast, icloudText, conflictsNote,
} from './settings-texts.js';

const SOURCE_URL = 'https://github.com/korvane/korvane';
const CREDITS_URL = 'https://github.com/korvane/korvane/blob/main/CREDITS.md';
const Q = (t) => `\u201c${t}\u201d`;

// The action rows' own state, asked at opening and after each action.
export function actionState() {
  return {
    backups: null, icloud: null, saveSources: [], importing: false, importResult: null, steam: null, steamBusy: false,
    repairBackup: null, checking: false, checked: false,
  };
}

function button(b) {
  const cls = ['btn', b.primary ? 'primary' : '', b.danger ? 'danger' : ''].filter(Boolean).join(' ');
  return `<button type="button" class="${cls}" data-act="${escapeHtml(b.act)}" data-arg="${escapeHtml(b.arg ?? '')}"` +
    `${b.disabled ? ' disabled' : ''}>${b.icon ? icon(b.icon) : ''}<span>${escapeHtml(b.label)}</span></button>`;
}

function info(id, label, value, { mono = false, buttons = [], dim = false, selectable = false } = {}) {
  const v = value === '' || value === null || value === undefined ? ''
    : `<span class="info-value${mono ? ' mono' : ''}${dim ? ' dim' : ''}${selectable ? ' selectable' : ''}"` +
      ` title="${escapeHtml(value)}">${escapeHtml(value)}</span>`;
  return `<div class="row-item info" data-row="${escapeHtml(id)}"><span class="row-label">${escapeHtml(label)}</span>` +
    `<div class="row-control">${v}${buttons.map(button).join('')}</div></div>`;
}

function note(id, text, { kind = '', path = '' } = {}) {
  const mark = kind === 'ok' ? icon('circle-check') : kind === 'danger' ? icon('circle-x') : '';
  return `<div class="row-item note${kind ? ` ${kind}` : ''}" data-row="${escapeHtml(id)}"><p>${mark}${escapeHtml(text)}` +
    `${path ? ` <code class="selectable">${escapeHtml(path)}</code>` : ''}</p></div>`;
}

// The rows a named list stands for, drawn from the page context `c` and the row values `v`.
export function actionRows(name, c, v, st) {
  const busy = c.gameBusy;
  const blocked = busy || c.updating || c.taskBusy;
  switch (name) {
    case 'game_top':
      return [
        info('game_files', 'Game files', c.gameFiles, { mono: true, buttons: [{ act: 'game-files', label: 'Change', icon: 'folder' }] }),
        info('setup_again', 'Set up again', '', { buttons: [{ act: 'setup-again', label: 'Set up', icon: 'wrench', disabled: !c.canSetUp }] }),
        info('setup_log', 'Setup log', '', { buttons: [{ act: 'setup-log', label: 'Open', icon: 'file-text' }] }),
      ];
    case 'backups_note':
      return [note('backups_note', 'Copies your save every few minutes while you play, so you can go back if a bug stops your progress. ' +
        'It is off until you pick a time. A copy is also made when the game closes. Restoring needs the game closed, and your current save is copied first.')];
    case 'backups_row':
      return [info('backups', 'Backups', backupLine(st.backups), { buttons: [
        { act: 'backup-now', label: 'Back up now', icon: 'save' },
        { act: 'restore', label: 'Restore', icon: 'rotate-ccw', disabled: busy || !(st.backups && Number(st.backups.count) > 0) },
        { act: 'open-backups', label: 'Open folder', icon: 'folder' },
      ] })];
    case 'backups_detail': {
      const d = backupDetail(st.backups);
      return d ? [note('backups_detail', d)] : [];
    }
    case 'icloud_note':
      return st.icloud && st.icloud.available ? [note('icloud_note', 'Copies your save to iCloud Drive when the game closes, and brings in a newer one ' +
        'from your other Mac before it starts. The game always plays from this Mac, and your save here is backed up before anything replaces it.')] : [];
    case 'icloud_rows': {
      if (!(st.icloud && st.icloud.available && v.icloud_sync)) return [];
      const rows = [info('icloud_state', 'iCloud Drive', icloudText(st.icloud), { buttons: [{ act: 'open-icloud', label: 'Open folder', icon: 'folder' }] })];
      const n = Number(st.icloud.conflicts) || 0;
      if (n > 0) rows.push(note('icloud_conflicts', conflictsNote(n)));
      return rows;
    }
    case 'import': {
      const off = busy || st.importing;
      const rows = (st.saveSources || []).map((s, i) => info(`source-${i}`, String(s.label ?? ''), String(s.path ?? ''), { mono: true,
        buttons: [{ act: 'import-source', arg: String(i), label: 'Import', icon: 'upload', disabled: off }] }));
      rows.push(info('import_folder', 'From a folder', '', { buttons: [{ act: 'import-folder', label: 'Choose a folder', icon: 'folder', disabled: off }] }));
      if (st.importResult) rows.push(note('import_result', st.importResult.text, { kind: st.importResult.kind, path: st.importResult.path || '' }));
      return rows;
    }
    case 'steam': {
      const s = st.steam;
      const rows = [note('steam_note', s && !s.found
        ? 'Steam was not found on this PC, or nobody has signed in to it yet. Start Steam once, sign in, close it, and come back.'
        : 'Adds a shortcut with the Korvane artwork to your Steam library, so it shows in Game Mode and Big Picture. Close Steam first, ' +
          'then start it again afterwards. Add the game to start playing at once, or the launcher to open this window first.')];
      if (s && s.found) {
        const off = st.steamBusy || Boolean(s.running);
        const entry = (target, label, added, shownName, missing) => info(`steam_${target}`, label,
          added ? `In Steam as ${shownName}` : missing, { buttons: [added
            ? { act: 'steam-remove', arg: target, label: 'Remove', icon: 'trash-2', disabled: off }
            : { act: 'steam-add', arg: target, label: 'Add to Steam', icon: 'plus', disabled: off }] });
        rows.push(entry('game', 'Game in Steam', s.game_added, s.game_name, 'Not in Steam. Starts the game at once.'));
        rows.push(entry('launcher', 'Launcher in Steam', s.launcher_added, s.launcher_name, 'Not in Steam. Opens this window.'));
      }
      if (s && s.running) rows.push(note('steam_running', 'Steam is running. Close it (Steam, Exit) to add or remove a shortcut.'));
      return rows;
    }
    case 'shaders': {
      const s = store.state.storage;
      const repack = store.state.repack;
      const off = !(s && s.complete) || busy || c.taskBusy;
      const buttons = [];
      if (repack) buttons.push({ act: 'stop-repack', label: 'Stop', icon: 'square' });
      else if (s && (s.mode === 'loose' || s.mode === 'mixed')) buttons.push({ act: 'compact', label: 'Free up space', icon: 'hard-drive', primary: true, disabled: off });
      else if (s && s.mode === 'compact') buttons.push({ act: 'expand', label: 'Use loose files', icon: 'rotate-ccw', disabled: off });
      const rows = [info('storage', 'Storage', storageText(s, repack), { buttons })];
      const n = storageNote(s, repack);
      if (n) rows.push(note('storage_note', n));
      return rows;
    }
    case 'about_version':
      return [info('version', 'Version', c.version, { mono: true, selectable: true })];
    case 'about_rest': {
      const rows = [];
      if (v.channel === 'testing') {
        rows.push(note('testing_note', 'Testing builds come first and may have bugs. As a tester you are expected to tell us what you find and share brv.log: ' +
          'use Report a problem below. Your saves and settings are kept. To go back to Stable, wait until Stable has a newer version than the one you have, ' +
          'or install it from the releases page.'));
        rows.push(info('testing_help', 'Testing help', 'What to test is listed with each Testing build in What\'s New.', { buttons: [
          { act: 'report', label: 'Report a problem', icon: 'archive' }, { act: 'show-log', label: 'Show brv.log', icon: 'file-text' }] }));
      }
      rows.push(info('versions', 'Versions', `You have ${c.version}`, { buttons: [{ act: 'versions', label: 'Choose a version', icon: 'download', disabled: blocked }] }));
      const offered = store.state.news && store.state.news.update;
      let text = '';
      if (st.checking) text = 'Checking';
      else if (offered) text = `Version ${String(offered.tag || '').replace(/^v/, '')} is available`;
      else if (st.checked) text = (store.state.news.releases || []).length ? 'You have the latest version' : 'Could not reach GitHub';
      const updateButtons = [];
      if (canInstallUpdate(store.state)) updateButtons.push({ act: 'update', label: 'Update', icon: 'download', primary: true });
      updateButtons.push({ act: 'check', label: 'Check for updates', icon: 'refresh-cw', disabled: st.checking });
      rows.push(info('updates', 'Updates', text, { buttons: updateButtons }));
      rows.push(info('built_with', 'Built with', 'WebKitGTK 2, Lucide (ISC), Inter (OFL)'));
      rows.push(info('source', 'Source code', '', { buttons: [{ act: 'url', arg: SOURCE_URL, label: 'GitHub', icon: 'external-link' }] }));
      rows.push(info('credits', 'Credits', 'Based on the Brenvia recompilation project by its contributors', { buttons: [
        { act: 'url', arg: CREDITS_URL, label: 'GitHub', icon: 'external-link' }] }));
      rows.push(info('art', "Ombrel's Camp", 'Artwork by Ombrel, hand drawn'));
      rows.push(info('report', 'Report a problem', reportHint(store.state.app), { buttons: [
        { act: 'report', label: 'Report a problem', icon: 'archive' }] }));
      return rows;
    }
    case 'repair': {
      const rows = [info('repair', 'Repair and reset', 'Settings, caches and old copies. You see what changes first.', { buttons: [
        { act: 'repair', label: 'Repair and reset', icon: 'wrench', disabled: blocked }] })];
      if (st.repairBackup) {
        const files = Array.isArray(st.repairBackup.files) ? st.repairBackup.files : [];
        rows.push(info('repair_undo', 'Undo last repair', `Puts back ${files.join(', ')}`, { buttons: [
          { act: 'undo-repair', label: 'Undo', icon: 'rotate-ccw', disabled: blocked }] }));
      }
      return rows;
    }
    case 'legal':
      return [note('legal', 'No game files are included. You need your own copy of the game, from a console you own. ' +
        'Korvane is not affiliated with or endorsed by the console\'s maker or the game\'s makers.')];
    default:
      return [];
  }
}

// Asks the opening queries again; each failure is only logged.
export function askAll(st, redraw, names = ['repair_last', 'backup_status', 'icloud_status', 'steam_status', 'save_sources']) {
  const into = { repair_last: 'repairBackup', backup_status: 'backups', icloud_status: 'icloud', steam_status: 'steam', save_sources: 'saveSources' };
  return Promise.all(names.map((n) => call(n).then((v) => { st[into[n]] = n === 'save_sources' ? (Array.isArray(v) ? v : []) : v; redraw(); },
    (err) => console.warn(`${n} failed`, err))));
}

function choiceDialog(title, html, ok, check) {
  return new Promise((resolve) => {
    const dialog = document.createElement('dialog');
    dialog.className = 'modal glass strong';
    dialog.setAttribute('aria-labelledby', 'modal-title');
    dialog.innerHTML = `<form method="dialog" class="modal-body"><h2 id="modal-title">${escapeHtml(title)}</h2>${html}` +
      `<div class="modal-actions"><button type="button" class="btn" data-answer="">Cancel</button>` +
      `<button type="submit" class="btn primary" value="ok">${escapeHtml(ok)}</button></div></form>`;
    document.body.appendChild(dialog);
    let answer = null;
    dialog.addEventListener('click', (ev) => {
      if (ev.target === dialog || (ev.target instanceof Element && ev.target.closest('[data-answer=""]'))) dialog.close('');
    });
    dialog.querySelector('form').addEventListener('submit', (ev) => {
      const got = check(dialog);
      if (got === undefined) {
        ev.preventDefault();
        return;
      }
      answer = got;
    });
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(dialog.returnValue === 'ok' ? answer : null);
    });
    dialog.showModal();
  });
}

const fail = (err) => toast(errorText(err), 'error');

async function restore(st, api) {
  let list;
  try {
    list = await call('backup_list');
  } catch (err) {
    return fail(err);
  }
  if (!Array.isArray(list) || !list.length) return toast('There are no backups yet', 'error');
  const items = list.map((e, i) => `<label class="choice"><input type="radio" name="restore-pick" value="${i}"${i === 0 ? ' checked' : ''}>` +
    `<span><b>${escapeHtml(dateText(e.created))}</b><br><span class="dim">${escapeHtml(backupEntryLine(e))}</span></span></label>`).join('');
  const picked = await choiceDialog('Restore a backup',
    `<p>Pick the moment to go back to. Your current save is copied first, so you can undo this by restoring the copy called ${Q('Before a restore')}.</p>` +
    `<div class="choice-list">${items}</div>`, 'Restore',
    (d) => list[Number(d.querySelector('input[name="restore-pick"]:checked').value)]);
  if (!picked) return undefined;
  const ok = await confirmDialog({ title: 'Restore this backup?', danger: true, ok: 'Restore',
    html: `<p>Your save goes back to <b>${escapeHtml(dateText(picked.created))}</b>. Anything you did in the game after that moment is gone from ` +
      `the save, but it is copied first as ${Q('Before a restore')}, so you can come back to it.</p><p>The game must be closed.</p>` });
  if (!ok) return undefined;
  try {
    await call('backup_restore', { name: picked.name });
    toast('Save restored', 'ok');
  } catch (err) {
    fail(err);
  }
  return askAll(st, api.redraw, ['backup_status']);
}

async function importFrom(st, api, source, label) {
  const what = label === null ? 'this save' : `from ${label}`;
  const text = 'Your current save moves to a backup folder first, and the source is only read. A copied save cannot join its original in Zaza Duze.';
  const ok = await confirmDialog({ title: `Import ${what}?`, ok: 'Import',
    html: `${label === null ? `<p class="selectable mono">${escapeHtml(source)}</p>` : ''}<p>${escapeHtml(text)}</p>` });
  if (!ok) return;
  st.importing = true;
  st.importResult = null;
  api.redraw();
  await api.settle();
  try {
    const r = await call('import_save', { source });
    st.importResult = r && r.backup
      ? { kind: 'ok', text: `Imported ${r.files} files. Your previous save is kept in`, path: String(r.backup) }
      : { kind: 'ok', text: `Imported ${r ? r.files : 0} files. There was no previous save.` };
    toast('Save imported', 'ok');
  } catch (err) {
    st.importResult = { kind: 'danger', text: errorText(err) };
    fail(err);
  }
  st.importing = false;
  api.redraw();
}

async function steamChange(st, api, command, target) {
  if (st.steamBusy) return;
  st.steamBusy = true;
  api.redraw();
  try {
    toast(String(await call(command, { target })), 'ok');
  } catch (err) {
    fail(err);
  }
  st.steamBusy = false;
  await askAll(st, api.redraw, ['steam_status']);
}

function repairDialog() {
  const box = (name, id, label, text, checked) => `<label class="choice"><input type="checkbox" name="${name}" value="${id}"${checked ? ' checked' : ''}>` +
    `<span><b>${escapeHtml(label)}</b><br><span class="dim">${escapeHtml(text)}</span></span></label>`;
  const groups = `<div class="repair-groups" hidden><p>Choose which settings go back to the defaults. Everything is ticked; untick what you want to keep.</p>` +
    `${REPAIR_GROUPS.map(([id, l, t]) => box('repair-group', id, l, t, true)).join('')}` +
    `<p class="field-msg" role="alert" hidden>Tick at least one group, or untick Reset game settings.</p></div>`;
  const html = '<p>Pick what to fix. Nothing changes until you have seen the list of files on the next step. Your saves, profiles, shaders and game files are never touched.</p>' +
    REPAIR_ACTIONS.map(([id, l, t]) => box('repair-action', id, l, t, false) + (id === 'game_settings' ? groups : '')).join('');
  const ticked = (d, name) => [...d.querySelectorAll(`input[name="${name}"]:checked`)].map((e) => e.value);
  return new Promise((resolve) => {
    const wait = choiceDialog('Repair and reset', html, 'Review', (d) => {
      const actions = ticked(d, 'repair-action');
      const groupsTicked = ticked(d, 'repair-group');
      if (actions.includes('game_settings') && !groupsTicked.length) {
        d.querySelector('.repair-groups [role="alert"]').hidden = false;
        return undefined;
      }
      return { actions, groups: repairGroups(actions, groupsTicked) };
    });
    const d = document.querySelector('dialog.modal:last-of-type');
    d.addEventListener('change', () => {
      d.querySelector('.repair-groups').hidden = !d.querySelector('input[value="game_settings"]').checked;
      d.querySelector('.repair-groups [role="alert"]').hidden = true;
    });
    wait.then(resolve);
  });
}

async function repair(st, api) {
  const choice = await repairDialog();
  if (!choice) return;
  if (!choice.actions.length) {
    toast('Pick at least one thing to fix', 'error');
    return;
  }
  let plan;
  try {
    plan = await call('repair_plan', choice);
  } catch (err) {
    fail(err);
    return;
  }
  const changes = (plan && Array.isArray(plan.changes)) ? plan.changes : [];
  if (!changes.length) {
    toast('Nothing needed changing', 'ok');
    return;
  }
  const items = changes.map((ch) => `<li>${icon(ch.what === 'remove' ? 'trash-2' : 'rotate-ccw')}<div><code class="selectable">` +
    `${escapeHtml(ch.file)}</code><br><span class="dim">${escapeHtml(repairChangeLine(ch))}</span></div></li>`).join('');
  const kept = changes.some((ch) => ch.backup)
    ? 'A copy of the settings files is kept, so Undo last repair in Settings > About puts them back. ' : '';
  const ok = await confirmDialog({ title: 'Check before changing', danger: true, ok: 'Repair now',
    html: `<p>These files will change:</p><ul class="modal-list">${items}</ul>` +
      `<p>${escapeHtml(`${kept}Caches and old copies are not copied: the game builds the caches again, and old copies are not needed.`)}</p>` });
  if (!ok) return;
  let applied = false;
  try {
    const r = await call('repair_apply', choice);
    toast(repairedToast(r && r.done), 'ok');
    applied = true;
  } catch (err) {
    fail(err);
  }
  if (applied && choice.actions.includes('launcher_prefs')) {
    for (const key of ['theme', 'brv.linkplay']) {
      try {
        localStorage.removeItem(key);
      } catch {
        // The web UI starts with its defaults either way.
      }
    }
    window.location.reload();
    return;
  }
  await askAll(st, api.redraw, ['repair_last']);
  await api.reload();
}

async function undoRepair(st, api) {
  const files = st.repairBackup && Array.isArray(st.repairBackup.files) ? st.repairBackup.files : [];
  const ok = await confirmDialog({ title: 'Undo last repair', body: undoQuestion(files), ok: 'Undo' });
  if (!ok) return;
  try {
    const r = await call('repair_undo');
    toast(putBackToast(r && Array.isArray(r.done) ? r.done.length : 0), 'ok');
  } catch (err) {
    fail(err);
    return;
  }
  await askAll(st, api.redraw, ['repair_last']);
  await api.reload();
  toast('Reload the launcher (close and open it) to use the restored launcher settings', 'ok');
}

const shownName = (b) => String(b.tag ?? '').replace(/^[vV]/, '');

// Picks a build from the channel's list; resolves with it, or null.
function pickBuild(builds, joined, channel) {
  const title = joined ? 'Testing builds' : 'Choose a version';
  const text = joined
    ? 'You are on the Testing channel now. Pick a build to install, or choose Not now and press Update when you want the newest one.'
    : channel === 'testing' ? 'Testing builds and the normal releases. Newer builds install like an update; an older one asks first.'
      : 'The releases you can install. A newer one installs like an update; an older one asks first.';
  const entries = builds.map((b, i) => {
    const name = shownName(b);
    const installed = b.relation === 'installed';
    const older = b.relation === 'older';
    let mark = '';
    if (installed) mark = 'Installed';
    else if (older) mark = 'Older';
    else if (b.prerelease) mark = 'Testing';
    let label = 'Not available yet';
    if (installed) label = 'Installed';
    else if (b.installable && older) label = 'Go back to this';
    else if (b.installable) label = 'Install this build';
    const off = installed || !b.installable;
    const primary = !off && b.relation === 'newer';
    return `<li class="build"><div class="build-head"><b>${escapeHtml(name)}</b>${mark ? ` <span class="note-mark">${escapeHtml(mark)}</span>` : ''}` +
      ` <span class="dim">${escapeHtml(formatReleaseDate(b.date, 'short'))}</span>` +
      `<button type="button" class="btn${primary ? ' primary' : ''}" data-build="${i}"${off ? ' disabled' : ''}>${escapeHtml(label)}</button></div>` +
      `<details><summary>Notes</summary>${renderMarkdown(String(b.notes ?? ''), { title: name, warn: Boolean(b.prerelease) })}</details></li>`;
  }).join('');
  return new Promise((resolve) => {
    const dialog = document.createElement('dialog');
    dialog.className = 'modal glass strong';
    dialog.setAttribute('aria-labelledby', 'modal-title');
    dialog.innerHTML = `<div class="modal-body"><h2 id="modal-title">${escapeHtml(title)}</h2><p>${escapeHtml(text)}</p>` +
      (builds.length ? `<ul class="build-list">${entries}</ul>` : '<p>No builds could be loaded. Check your connection and try again.</p>') +
      `</div><div class="modal-actions"><button type="button" class="btn" data-close>${joined ? 'Not now' : 'Close'}</button></div>`;
    let chosen = null;
    dialog.addEventListener('click', (ev) => {
      const t = ev.target instanceof Element ? ev.target : null;
      if (ev.target === dialog || (t && t.closest('[data-close]'))) return dialog.close();
      const b = t && t.closest('button[data-build]');
      if (b && !b.disabled) {
        chosen = builds[Number(b.dataset.build)];
        dialog.close();
      }
      return undefined;
    });
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(chosen);
    });
    document.body.appendChild(dialog);
    dialog.showModal();
  });
}

function reasonsList(b) {
  const list = Array.isArray(b.reasons) ? b.reasons : [];
  return list.length ? `<ul class="modal-list">${list.map((r) => `<li class="warn">${icon('triangle-alert')}<span>${escapeHtml(r)}</span></li>`).join('')}</ul>` : '';
}

const KEPT = 'Your saves and settings are kept, and a copy of them is made first in the rollback-backups folder next to the game, so you can put them back by hand.';

// The long way back: yes only through its danger button with the box ticked.
function longWayBack(b) {
  return new Promise((resolve) => {
    const dialog = document.createElement('dialog');
    dialog.className = 'modal glass strong';
    dialog.setAttribute('aria-labelledby', 'modal-title');
    dialog.innerHTML = `<div class="modal-body"><h2 id="modal-title">${escapeHtml(`Go back to ${shownName(b)}?`)}</h2>` +
      '<p><b>This is a long way back.</b> Things from the newer version may not work in the older one, and your saves, profiles or the folder ' +
      'layout can end up in a state the older version does not understand.</p>' + reasonsList(b) + `<p>${KEPT}</p>` +
      '<label class="choice"><input type="checkbox" id="long-way-ok"><span>I understand my saves, profiles and settings may not work in the older version.</span></label>' +
      '</div><div class="modal-actions"><button type="button" class="btn" data-close>Cancel</button>' +
      '<button type="button" class="btn danger" data-go disabled>Go back anyway</button></div>';
    let yes = false;
    const box = dialog.querySelector('#long-way-ok');
    const go = dialog.querySelector('[data-go]');
    box.addEventListener('change', () => { go.disabled = !box.checked; });
    dialog.addEventListener('click', (ev) => {
      const t = ev.target instanceof Element ? ev.target : null;
      if (ev.target === dialog || (t && t.closest('[data-close]'))) return dialog.close();
      if (t && t.closest('[data-go]') && box.checked) {
        yes = true;
        dialog.close();
      }
      return undefined;
    });
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(yes);
    });
    document.body.appendChild(dialog);
    dialog.showModal();
    dialog.querySelector('[data-close]').focus();
  });
}

export async function versionDialog(channel, joined, api) {
  if (!joined) await api.settle();
  let builds = await call('list_builds', { channel, refresh: true }).catch(() => []);
  if (!Array.isArray(builds)) builds = [];
  if (channel === 'stable') builds = builds.filter((b) => !b.prerelease);
  const b = await pickBuild(builds, joined, channel);
  if (!b) return;
  const risk = b.risk === 'high' ? 'high' : b.relation === 'older' ? 'low' : 'none';
  let accepted = false;
  if (risk === 'low') {
    accepted = await confirmDialog({ title: `Go back to ${shownName(b)}?`, danger: true, ok: 'Go back',
      html: `<p>${escapeHtml(`The game and launcher files are replaced by the ones of this older build. ${KEPT}`)}</p>${reasonsList(b)}` });
    if (!accepted) return;
  } else if (risk === 'high') {
    accepted = await longWayBack(b);
    if (!accepted) return;
  }
  await store.installVersion(String(b.tag), channel, accepted);
}

// Runs an action button; false when the action is not one of these rows'.
export async function runAction(what, arg, st, api) {
  const settled = async () => { await api.settle(); };
  switch (what) {
    case 'game-files': api.go('setup', {}); return true;
    case 'setup-again': {
      const ok = await confirmDialog({ title: 'Set up again?', ok: 'Set up',
        body: 'This builds the game and prepares its shaders again, which takes a while. Your saves are kept.' });
      if (ok && await store.startSetup()) api.go('home', {});
      return true;
    }
    case 'setup-log': await call('open_setup_log').catch(fail); return true;
    case 'backup-now': {
      await settled();
      try {
        const r = await call('backup_now');
        const result = r && r.result;
        toast(result === 'made' ? 'Backup made' : result === 'unchanged' ? 'Nothing has changed since the last backup'
          : 'There is no save to back up yet', 'ok');
      } catch (err) {
        fail(err);
      }
      await askAll(st, api.redraw, ['backup_status']);
      return true;
    }
    case 'restore': await settled(); await restore(st, api); return true;
    case 'open-backups': await call('open_backup_dir').catch(fail); return true;
    case 'open-icloud': await call('open_icloud_dir').catch(fail); return true;
    case 'import-source': {
      const s = (st.saveSources || [])[Number(arg)];
      if (s) await importFrom(st, api, String(s.path), String(s.label ?? ''));
      return true;
    }
    case 'import-folder': {
      let folder;
      try {
        folder = await call('pick_folder', { title: 'Choose a folder with the save', start: null });
      } catch (err) {
        fail(err);
        return true;
      }
      if (folder) await importFrom(st, api, String(folder), null);
      return true;
    }
    case 'steam-add': await steamChange(st, api, 'steam_add', arg); return true;
    case 'steam-remove': await steamChange(st, api, 'steam_remove', arg); return true;
    case 'stop-repack': store.cancelRepack(); return true;
    case 'compact': await offerShaderCompaction(); return true;
    case 'expand': {
      const s = store.state.storage || {};
      const ok = await confirmDialog({ title: 'Use loose shader files?', ok: 'Use loose files',
        body: `This writes the ${(Number(s.archive_shaders) || 0).toLocaleString('en-US')} packed shaders back out as separate files, about ` +
          `${Math.ceil((Number(s.archive_raw_bytes) || 0) / 2 ** 30)} GB. The game runs the same either way, and a later update stops reading loose files.` });
      if (ok) store.expandShaders();
      return true;
    }
    case 'report': reportProblem(); return true;
    case 'show-log': await call('open_game_file', { name: 'brv.log' }).catch(fail); return true;
    case 'update': store.installUpdate(); return true;
    case 'check':
      st.checking = true;
      api.redraw();
      await store.refreshNews(true);
      st.checking = false;
      st.checked = true;
      api.redraw();
      return true;
    case 'url': await call('open_release_url', { url: arg }).catch(fail); return true;
    case 'repair': await settled(); await repair(st, api); return true;
    case 'undo-repair': await settled(); await undoRepair(st, api); return true;
    case 'versions': await versionDialog(api.channel(), false, api); return true;
    default: return false;
  }
}

export { gameBusy };
