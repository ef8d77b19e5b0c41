// The Settings page: the rows of settings-model.js drawn into sections, every
// change saved at once through one queue, typing coalesced per row.
import { call } from '../call.js';
import { escapeHtml, errorText } from '../html.js';
import { icon } from '../icons.js';
import { store, gameBusy } from '../store.js';
import { toast, confirmDialog, askDialog, segmented, selectControl, switchControl, rangeControl, textInput, banner } from '../ui.js';
import { actionState, actionRows, askAll, runAction, versionDialog } from './settings-actions.js';
import {
  SECTIONS, ROWS, rowById, readRow, rowEdits, rowEnabled, rowValues, applyEdits, customNumber, clockOffsetFrom,
  clockText, CLOCK_LIMIT,
} from './settings-model.js';

const SLIDER_MS = 250;
const FIELD_MS = 600;
const SAVED_MS = 1400;
const CUSTOM = '__custom';
const OPENERS = { save: 'open_save_dir', game: 'open_game_dir', backups: 'open_backup_dir', photos: 'open_album_dir' };

let lastSection = 'display';

const JOIN_TESTING =
  '<p>Testing builds are newer and less tested than the normal releases. They can have bugs, crashes or things that stop working.</p>' +
  '<p><b>By joining you are helping us test, so please tell us what you find.</b> Use <i>Settings &gt; About &gt; Report a problem</i>, ' +
  'say you are on Testing and which version you have, and attach <code>brv.log</code> from the game folder (the <i>Show brv.log</i> ' +
  'button opens it), plus <code>setup.log</code> if Set up ran.</p>' +
  '<p>Each Testing build lists what to test and its known problems in <i>What&#39;s New</i>. Your saves, profiles and settings are kept; ' +
  'if you want to be safe, copy your save folder first.</p>' +
  '<p>The launcher only moves forward: to go back to Stable you wait for a Stable version newer than the one you have.</p>';

const titleOf = (g) => (g && !g.startsWith('_') ? g : '');

function localDateTime(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export async function render(host, ctx) {
  const [settings, config, overview] = await Promise.all([
    call('read_settings'), call('get_config'), call('get_overview').catch(() => null),
  ]);
  let view = { ...settings, config: config || {} };
  let lastOverview = overview;
  let gameDir = settings.game_dir || '';
  let section = SECTIONS.some(([id]) => id === ctx.section) ? ctx.section : lastSection;
  let profiles = { active: '', profiles: [] };
  const pending = [];
  const customShown = new Set();
  const timers = new Map();
  let queue = Promise.resolve();
  let savedTimer = 0;
  let leftPage = false;
  let pointerDown = false;
  let redrawWaiting = false;
  let wasBusy = gameBusy(store.state);
  const st = actionState();

  function context() {
    const s = store.state;
    const app = s.app || {};
    return {
      gameDir,
      defaultGameDir: (lastOverview && lastOverview.default_game_dir) || '',
      gameFiles: (view.config && view.config.dump_dir) || (app.dump && app.dump.path) || '',
      version: app.version || '',
      gameBusy: gameBusy(s),
      taskBusy: Boolean(s.task) || s.starting,
      profiles,
      updating: Boolean(s.update),
      readiness: app.readiness || { kind: '', detail: '' },
      icloud: st.icloud,
      canSetUp: Boolean(app.dump || (view.config && view.config.dump_dir)) && !gameBusy(s) && !s.task && !s.starting,
    };
  }

  // --- drawing -------------------------------------------------------------

  const shownRows = (values, c) => ROWS.filter((r) => r.section === section && (!r.when || r.when(values, c)));

  function rowShell(r, labelFor, control) {
    const label = r.label ? `<label class="row-label" id="lbl-${escapeHtml(r.id)}"${labelFor ? ` for="${escapeHtml(labelFor)}"` : ''}>` +
      `${escapeHtml(r.label)}</label>` : '';
    return `<div class="row-item" data-row="${escapeHtml(r.id)}">${label}<div class="row-control">${control}</div></div>`;
  }

  function customFields(r, value, disabled) {
    const dis = disabled ? ' disabled' : '';
    if (r.type === 'size') {
      const [w, h] = String(value).split('x');
      const field = (suffix, v, label) => `<input class="input num" type="number" id="${escapeHtml(r.id)}--${suffix}"` +
        ` min="${r.min}" max="${r.max}" step="1" value="${escapeHtml(v)}" aria-label="${label}"${dis}>`;
      return `<span class="custom-fields">${field('w', w, 'Window width')}<span>x</span>${field('h', h, 'Window height')}</span>`;
    }
    const c = r.custom;
    const v = /^\d+$/.test(String(value)) ? value : c.start;
    return `<span class="custom-fields"><input class="input num" type="number" id="${escapeHtml(r.id)}--custom" min="${c.min}"` +
      ` max="${c.max}" step="1" value="${escapeHtml(v)}" aria-label="${escapeHtml(c.label)}"${dis}>` +
      `<span class="dim">${escapeHtml(c.suffix)}</span></span>`;
  }

  function profileRows(c) {
    const list = (profiles && Array.isArray(profiles.profiles)) ? profiles.profiles : [];
    const busy = c.gameBusy;
    const dis = (d) => (d ? ' disabled' : '');
    const btn = (act, arg, label, disabled, extra = '') =>
      `<button type="button" class="btn${extra}" data-act="${act}" data-arg="${escapeHtml(arg)}"${dis(disabled)}>${escapeHtml(label)}</button>`;
    const note = '<div class="row-item note" data-row="profiles_note"><p>Each profile has its own save, so two people can share one install. ' +
      'They share the game files and the shaders. Switch profiles with the game closed.</p></div>';
    const rows = list.map((p) => {
      const active = p.id === profiles.active;
      const buttons = (active ? '<span class="dim">Playing</span>' : btn('profile-use', p.id, 'Use', busy)) +
        btn('profile-rename', p.id, 'Rename', busy) +
        (p.id === 'default' ? '' : btn('profile-remove', p.id, 'Remove', busy || active, ' danger'));
      return `<div class="row-item" data-row="profile-${escapeHtml(p.id)}"><span class="row-label">${escapeHtml(p.name)}</span>` +
        `<div class="row-control">${buttons}</div></div>`;
    });
    rows.push(`<div class="row-item" data-row="profile-new"><span class="row-label">New profile</span>` +
      `<div class="row-control">${btn('profile-add', '', 'Add', busy)}</div></div>`);
    return [note, ...rows];
  }

  function rowMarkup(r, values, c) {
    if (r.expand === 'profiles') return profileRows(c);
    if (r.expand) return actionRows(r.expand, c, values, st);
    if (r.type === 'note') return [`<div class="row-item note" data-row="${escapeHtml(r.id)}"><p>${escapeHtml(r.note)}</p></div>`];
    if (r.type === 'keycap') return [rowShell(r, '', `<kbd class="keycap">${escapeHtml(r.key)}</kbd>`)];
    const value = values[r.id];
    const disabled = !rowEnabled(r, view) || Boolean(r.lock && r.lock(c));
    const label = r.label;
    switch (r.type) {
      case 'segmented':
        return [rowShell(r, '', segmented(r.id, r.options, value, { label, disabled }))];
      case 'select': {
        const options = r.options.some((o) => o.value === value) ? r.options
          : [...r.options, { value, label: 'Custom', disabled: true }];
        return [rowShell(r, r.id, selectControl(r.id, options, value, { label, disabled }))];
      }
      case 'choice': case 'size': {
        const listed = r.options.some((o) => o.value === value);
        const custom = !listed || customShown.has(r.id);
        const sel = selectControl(r.id, [...r.options, { value: CUSTOM, label: 'Custom' }], custom ? CUSTOM : value, { label, disabled });
        return [rowShell(r, r.id, sel + (custom ? customFields(r, value, disabled) : ''))];
      }
      case 'toggle':
        return [rowShell(r, r.id, switchControl(r.id, value, { label, disabled }))];
      case 'slider':
        return [rowShell(r, r.id, rangeControl(r.id, r.min, r.max, value, { step: r.step, suffix: r.suffix, label, disabled }))];
      case 'path': {
        const ph = r.placeholder ? r.placeholder(c) || '' : '';
        const field = textInput(r.id, value, ph, { mono: true, label, disabled }).replace('<input', `<input title="${escapeHtml(value || ph)}"`);
        const browse = `<button type="button" class="btn" data-act="browse" data-arg="${r.id}"${disabled ? ' disabled' : ''}>Browse</button>`;
        const open = r.open ? `<button type="button" class="btn" data-act="open" data-arg="${r.id}">${icon('folder-open')}<span>Open</span></button>` : '';
        return [rowShell(r, r.id, field + browse + open)];
      }
      case 'clock': {
        const field = `<input class="input" type="datetime-local" step="60" id="${r.id}" aria-label="${escapeHtml(label)}"` +
          ` value="${localDateTime(Date.now() + value * 60000)}"${disabled ? ' disabled' : ''}>`;
        const real = `<button type="button" class="btn" data-act="real-time" data-arg="${r.id}"${disabled ? ' disabled' : ''}>` +
          `${icon('rotate-ccw')}<span>Real time</span></button>`;
        return [rowShell(r, r.id, `${field}${real}<span class="dim clock-text">${escapeHtml(clockText(value))}</span>`)];
      }
      default:
        return [];
    }
  }

  function sectionBanner(rows, c) {
    const touches = (file) => rows.some((r) => r.at && (Array.isArray(r.at) ? r.at : [r.at]).some((a) => a.file === file));
    // A file the game cannot use is said to be so where its values show.
    if (view.controls_problem && touches('controls')) return banner('warn', 'triangle-alert', view.controls_problem);
    if (view.brv_problem && touches('brv')) return banner('warn', 'triangle-alert', view.brv_problem);
    const missing = rows.some((r) => r.at && view.controls_exists === false && !rowEnabled(r, view) &&
      (Array.isArray(r.at) ? r.at : [r.at]).some((a) => a.file === 'controls'));
    if (missing) return banner('info', 'info', 'Available after the first start of the game');
    if (section === 'game' && ['no_exe', 'no_runtime'].includes(c.readiness.kind)) {
      return banner('warn', 'triangle-alert', c.readiness.detail || '');
    }
    if (c.gameBusy && section !== 'about') return banner('info', 'info', 'Changes apply next time the game starts');
    return '';
  }

  function buildSection() {
    const c = context();
    const values = rowValues(view, c);
    const rows = shownRows(values, c);
    const groups = [];
    for (const r of rows) {
      const last = groups[groups.length - 1];
      const items = rowMarkup(r, values, c);
      if (last && last.key === r.group) last.items.push(...items);
      else groups.push({ key: r.group, items });
    }
    const parts = groups.filter((g) => g.items.length).map((g) => {
      const t = titleOf(g.key);
      return `<section class="group" data-group="${escapeHtml(g.key)}">${t ? `<h2 class="group-title">${escapeHtml(t)}</h2>` : ''}` +
        `<div class="group-body glass">${g.items.join('')}</div></section>`;
    });
    return { banner: sectionBanner(rows, c), markup: parts.join('') };
  }

  host.innerHTML = `<div class="page settings"><div class="page-head"><h1 class="page-title">Settings</h1>` +
    `<span id="saved" class="saved-mark" role="status"></span></div>` +
    `<div id="settings-pills" class="settings-pills">${segmented('settings-section', SECTIONS.map(([v, l]) => [v, l]), section,
      { label: 'Settings section' })}</div>` +
    `<div id="settings-banner"></div><div id="settings-body" class="settings-body"></div></div>`;
  const $ = (id) => host.querySelector(`#${id}`);

  function textFieldFocused() {
    const el = document.activeElement;
    return el instanceof HTMLInputElement && host.contains(el) && ['text', 'number', 'datetime-local'].includes(el.type);
  }

  function focusKey() {
    const el = document.activeElement;
    if (!(el instanceof HTMLElement) || !host.contains(el)) return null;
    if ($('settings-pills').contains(el)) return null;
    if (el instanceof HTMLInputElement && el.type === 'radio') return { radio: el.name, value: el.value };
    if (el.dataset.act) return { act: el.dataset.act, arg: el.dataset.arg };
    return el.id ? { id: el.id } : null;
  }

  function restoreFocus(k) {
    if (!k) return;
    let el = null;
    if (k.id) el = host.querySelector(`#${CSS.escape(k.id)}`);
    else if (k.radio) el = host.querySelector(`input[name="${CSS.escape(k.radio)}"][value="${CSS.escape(k.value)}"]`);
    else if (k.act) el = host.querySelector(`[data-act="${CSS.escape(k.act)}"][data-arg="${CSS.escape(k.arg || '')}"]`);
    if (el && el !== document.activeElement) el.focus({ preventScroll: true });
  }

  let drawnIds = null;
  let drawnBanner = null;

  function draw(force = false) {
    if (leftPage) return;
    if (!force && (pointerDown || textFieldFocused())) {
      redrawWaiting = true;
      return;
    }
    redrawWaiting = false;
    const keep = focusKey();
    const { banner: bannerMarkup, markup } = buildSection();
    const body = $('settings-body');
    const tmp = document.createElement('div');
    tmp.innerHTML = markup;
    const ids = [...tmp.querySelectorAll('[data-row]')].map((e) => e.dataset.row).join(',');
    if (force || ids !== drawnIds || bannerMarkup !== drawnBanner) {
      $('settings-banner').innerHTML = bannerMarkup;
      body.replaceChildren(...tmp.childNodes);
    } else {
      const fresh = tmp.querySelectorAll('[data-row]');
      const old = body.querySelectorAll('[data-row]');
      fresh.forEach((el, i) => { if (old[i].outerHTML !== el.outerHTML) old[i].replaceWith(el); });
    }
    drawnIds = ids;
    drawnBanner = bannerMarkup;
    restoreFocus(keep);
    showPathEnds();
  }

  // A path says the most at its end (the folder itself), as file dialogs
  // show it: a field too narrow for the whole path shows its end.
  function showPathEnds() {
    for (const el of $('settings-body').querySelectorAll('input.input.mono')) {
      if (el !== document.activeElement) el.scrollLeft = el.scrollWidth;
    }
  }

  // --- saving --------------------------------------------------------------

  function showSaved() {
    const mark = $('saved');
    if (!mark) return;
    mark.innerHTML = `${icon('check')}<span>Saved</span>`;
    clearTimeout(savedTimer);
    savedTimer = setTimeout(() => { mark.innerHTML = ''; }, SAVED_MS);
  }

  async function reload() {
    const [s, cfg, ov] = await Promise.allSettled([call('read_settings'), call('get_config'), call('get_overview')]);
    if (s.status === 'fulfilled' && cfg.status === 'fulfilled') {
      view = applyEdits({ ...s.value, config: cfg.value || {} }, pending.flat());
      gameDir = s.value.game_dir || '';
    } else {
      console.warn('settings reload failed', s.reason || cfg.reason);
    }
    if (ov.status === 'fulfilled') lastOverview = ov.value;
    draw(true);
  }

  function save(r, edits) {
    view = applyEdits(view, edits);
    pending.push(edits);
    draw();
    const done = () => { const i = pending.indexOf(edits); if (i >= 0) pending.splice(i, 1); };
    queue = queue.then(async () => {
      try {
        const ini = edits.filter((e) => e.file !== 'config');
        const fields = edits.filter((e) => e.file === 'config');
        if (ini.length) await call('write_settings', { edits: ini });
        if (fields.length) {
          const record = await call('get_config');
          for (const e of fields) record[e.key] = e.value;
          await call('save_config', { config: record });
          if (fields.some((e) => e.key === 'channel')) store.refreshNews(true);
          if (fields.some((e) => e.key === 'icloud_sync')) askAll(st, draw, ['icloud_status']);
        }
        if (r.reloads) await store.refresh();
        if (!leftPage) showSaved();
        done();
        if (r.reloads) await reload();
      } catch (err) {
        done();
        toast(errorText(err), 'error');
        await reload();
      }
    });
    return queue;
  }

  function write(r, value) {
    const edits = rowEdits(r, value, view);
    if (edits.length) save(r, edits);
    else draw(true);
  }

  // All waiting timers fire, then the queue empties.
  async function settle() {
    for (const [id, t] of [...timers]) {
      clearTimeout(t);
      timers.delete(id);
      commit(rowById(id), false);
    }
    let seen;
    do {
      seen = queue;
      await queue;
    } while (seen !== queue);
  }

  function commitCustom(r, final) {
    const suffixes = r.type === 'size' ? ['w', 'h'] : ['custom'];
    const els = suffixes.map((s) => host.querySelector(`#${CSS.escape(`${r.id}--${s}`)}`)).filter(Boolean);
    if (els.length !== suffixes.length) return;
    const lo = r.type === 'size' ? r.min : r.custom.min;
    const hi = r.type === 'size' ? r.max : r.custom.max;
    const read = els.map((el) => customNumber(el.value, lo, hi));
    els.forEach((el, i) => el.classList.toggle('invalid', !read[i].valid));
    if (!final && !read.every((x) => x.valid)) return;
    if (read.some((x) => x.number === null)) {
      draw(true);
      return;
    }
    els.forEach((el, i) => { el.value = String(read[i].number); el.classList.remove('invalid'); });
    write(r, read.map((x) => x.number).join('x'));
  }

  function commit(r, final) {
    if (!r) return;
    if (r.type === 'choice' || r.type === 'size') return commitCustom(r, final);
    const el = host.querySelector(`#${CSS.escape(r.id)}`);
    if (r.type === 'segmented') {
      const on = host.querySelector(`input[name="${CSS.escape(r.id)}"]:checked`);
      if (on) write(r, on.value);
      return undefined;
    }
    if (!el) return undefined;
    switch (r.type) {
      case 'toggle': return write(r, el.checked);
      case 'slider': return write(r, Number(el.value));
      case 'clock': {
        const minutes = clockOffsetFrom(el.value, Date.now());
        if (minutes === null) return draw(true);
        return write(r, minutes);
      }
      default: return write(r, el.value);
    }
  }

  async function choose(r, el) {
    let value = el.value;
    if (r.type === 'choice' || r.type === 'size') {
      const current = readRow(r, view);
      if (value === CUSTOM) {
        customShown.add(r.id);
        value = r.type === 'choice' ? (/^\d+$/.test(String(current)) ? current : String(r.custom.start)) : current;
      } else customShown.delete(r.id);
    }
    if (r.guard === 'testing' && value === 'testing') {
      const ok = readRow(r, view) === 'testing' || await confirmDialog({
        title: 'Join the Testing channel?', ok: 'I understand, join Testing', cancel: 'Cancel', html: JOIN_TESTING,
      });
      if (!ok) return draw(true);
    }
    if (r.replaces) customShown.clear();
    const joining = r.guard === 'testing' && value === 'testing' && readRow(r, view) !== 'testing';
    write(r, value);
    if (joining) {
      await settle();
      if (readRow(r, view) === 'testing') versionDialog('testing', true, actionApi);
    }
    if (value === readRow(r, view)) draw(true);
    return undefined;
  }

  // --- events ----------------------------------------------------------------

  const rowOf = (el) => {
    const holder = el.closest('[data-row]');
    return holder ? rowById(holder.dataset.row) : null;
  };

  host.addEventListener('input', (ev) => {
    const el = ev.target;
    if (!(el instanceof HTMLInputElement)) return;
    const r = rowOf(el);
    if (!r || r.commit === 'blur') return;
    let ms = 0;
    if (el.type === 'range') ms = SLIDER_MS;
    else if (el.type === 'text' || el.type === 'number') ms = FIELD_MS;
    if (!ms) return;
    clearTimeout(timers.get(r.id));
    timers.set(r.id, setTimeout(() => { timers.delete(r.id); commit(r, false); }, ms));
  });

  host.addEventListener('change', (ev) => {
    const el = ev.target;
    if (el instanceof HTMLInputElement && el.name === 'settings-section') {
      section = el.value;
      lastSection = section;
      draw(true);
      const v = document.getElementById('view');
      if (v) v.scrollTop = 0;
      return;
    }
    if (!(el instanceof HTMLElement)) return;
    const r = rowOf(el);
    if (!r || r.type === 'clock') return;
    clearTimeout(timers.get(r.id));
    timers.delete(r.id);
    if (el instanceof HTMLSelectElement) choose(r, el);
    else commit(r, true);
  });

  host.addEventListener('keydown', (ev) => {
    const el = ev.target;
    if (ev.key === 'Enter' && el instanceof HTMLInputElement && el.type === 'datetime-local') {
      const r = rowOf(el);
      if (r) commit(r, true);
    }
  });

  host.addEventListener('focusout', (ev) => {
    const el = ev.target;
    if (el instanceof HTMLInputElement && el.classList.contains('mono')) setTimeout(() => { el.scrollLeft = el.scrollWidth; }, 0);
    if (el instanceof HTMLInputElement && el.type === 'datetime-local') {
      const r = rowOf(el);
      if (r && el.value !== localDateTime(Date.now() + readRow(r, view) * 60000)) commit(r, true);
    }
    setTimeout(() => { if (redrawWaiting && !textFieldFocused()) draw(); }, 0);
  });

  host.addEventListener('pointerdown', () => { pointerDown = true; });
  const onPointerUp = () => {
    pointerDown = false;
    if (redrawWaiting) setTimeout(() => draw(), 0);
  };
  document.addEventListener('pointerup', onPointerUp);

  const failToast = (err) => toast(errorText(err), 'error');

  async function browse(r) {
    const c = context();
    const start = readRow(r, view) || (r.placeholder ? r.placeholder(c) : '') || null;
    let folder;
    try {
      folder = await call('pick_folder', { title: r.pick, start });
    } catch (err) {
      return failToast(err);
    }
    if (folder === null || folder === undefined) return undefined;
    clearTimeout(timers.get(r.id));
    timers.delete(r.id);
    const el = host.querySelector(`#${CSS.escape(r.id)}`);
    if (el) el.value = folder;
    return write(r, folder);
  }

  async function profileChange(command, args, success) {
    await settle();
    try {
      profiles = await call(command, args);
      await reload();
      toast(success, 'ok');
    } catch (err) {
      failToast(err);
    }
    draw(true);
  }

  const profileName = (id) => {
    const p = (profiles.profiles || []).find((x) => x.id === id);
    return p ? String(p.name) : '';
  };

  const actionApi = { settle, redraw: () => draw(), reload, go: ctx.go, channel: () => (readRow(rowById('channel'), view) === 'testing' ? 'testing' : 'stable') };

  async function act(btn) {
    const { act: what, arg } = btn.dataset;
    const r = arg ? rowById(arg) : null;
    switch (what) {
      case 'browse': return browse(r);
      case 'open':
        await settle();
        return call(OPENERS[r.open]).catch(failToast);
      case 'real-time': return write(r, 0);
      case 'profile-add': {
        const name = await askDialog({ title: 'New profile', body: 'It starts with an empty save. Your other saves are not touched.',
          label: 'Profile name', ok: 'Add', max: 24 });
        if (name === null) return undefined;
        if (!name) return toast('Type a name for the profile', 'error');
        return profileChange('profile_add', { name }, `Profile ${name} added`);
      }
      case 'profile-use':
        return profileChange('profile_select', { id: arg }, `Playing as ${profileName(arg)}`);
      case 'profile-rename': {
        const old = profileName(arg);
        const name = await askDialog({ title: 'Rename profile', label: 'Profile name', value: old, ok: 'Rename', max: 24 });
        if (name === null) return undefined;
        if (!name) return toast('Type a name for the profile', 'error');
        if (name === old) return undefined;
        return profileChange('profile_rename', { id: arg, name }, 'Profile renamed');
      }
      case 'profile-remove': {
        const ok = await confirmDialog({ title: `Remove ${profileName(arg)}?`, danger: true, ok: 'Remove',
          body: 'This only removes the profile from the list. Its save stays in the save folder, so nothing is lost.' });
        if (!ok) return undefined;
        return profileChange('profile_remove', { id: arg }, 'Profile removed');
      }
      default:
        return runAction(what, arg, st, actionApi);
    }
  }

  host.addEventListener('click', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    const btn = t && t.closest('button[data-act]');
    if (!btn || btn.disabled || !host.contains(btn)) return;
    act(btn).catch(failToast);
  });

  // --- opening -------------------------------------------------------------

  lastSection = section;
  draw(true);

  store.refreshStorage();
  call('profiles_list').then((p) => { profiles = p || profiles; draw(); }, (err) => console.warn('profiles_list failed', err));
  askAll(st, () => draw());

  ctx.on((state, reason) => {
    const busy = gameBusy(state);
    const stopped = wasBusy && !busy;
    wasBusy = busy;
    if (stopped) {
      askAll(st, () => draw(), ['icloud_status', 'backup_status']);
      return reload();
    }
    if (reason === 'setup' && section !== 'game') return undefined;
    return draw();
  });

  return () => {
    settle();
    leftPage = true;
    clearTimeout(savedTimer);
    document.removeEventListener('pointerup', onPointerUp);
  };
}

export { CLOCK_LIMIT };
