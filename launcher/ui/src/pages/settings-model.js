// The Settings page's rows as data: how each reads its stored value and how a
// new value turns into edits of brv.ini, controls.ini or launcher.json. No
// markup here, so every rule can be checked on its own.

export const CLOCK_LIMIT = 5270400;
const YAW_UNIT = (0.022 * Math.PI) / 180;

export const SECTIONS = [
  ['display', 'Display'], ['graphics', 'Graphics'], ['audio', 'Audio'], ['controls', 'Controls'],
  ['saves', 'Saves'], ['game', 'Game'], ['about', 'About'],
];

export const QUALITY_PRESETS = [
  { id: 'switch2', label: 'Switch 2', lod: 0, aniso: 0 },
  { id: 'high', label: 'High', lod: -0.5, aniso: 8 },
  { id: 'ultra', label: 'Ultra', lod: -1, aniso: 16 },
  { id: 'steamdeck', label: 'Steam Deck', lod: 0, aniso: 4, scale: 75, fps: 40 },
  { id: 'legion_go_s', label: 'Legion Go S', lod: 0, aniso: 8, scale: 80, fps: 60 },
  { id: 'laptop', label: 'Laptop', lod: 0, aniso: 4, scale: 75, fps: 60 },
  { id: 'desktop', label: 'Desktop PC', lod: -0.5, aniso: 16, scale: 0, fps: -1 },
];

export const EVENTS = [
  { id: 'lantrel', label: 'Lantrel Challenge (April 2, 2026)' },
  { id: 'fennow', label: 'More Spores for Fennow (March 12, 2026)' },
  { id: 'mossard', label: "Mossard's Jump Rope Contest (April 21, 2026)" },
  { id: 'gemmok', label: "Gemmok's Gem Hunt (May 1, 2026)" },
];

// MetalFX exists only where Metal does; elsewhere the game starts on FSR 1.
export const DEFAULT_UPSCALER = /^Mac/.test(globalThis.navigator ? navigator.platform || '' : '') ? 'metalfx' : 'fsr1';

const at = (file, section, key) => ({ file, section, key });
const opts = (list) => list.map(([value, label]) => ({ value, label: label ?? value }));

// The value of an address in the settings view, or undefined.
export function stored(view, a) {
  if (a.file === 'config') {
    const v = view.config ? view.config[a.key] : undefined;
    return v === null ? undefined : v;
  }
  const map = view[a.file] || {};
  return map[`${a.section}.${a.key}`];
}

export function present(view, a) {
  const v = stored(view, a);
  return v !== undefined && String(v).trim() !== '';
}

const normalized = (text) => String(text).trim().toLowerCase().replaceAll('-', '_');

function isOn(text) {
  if (typeof text === 'boolean') return text;
  return ['1', 'true', 'yes', 'on'].includes(String(text).trim().toLowerCase());
}

// Numbers in their shortest decimal form: "-0.5", "0", "16".
export const numText = (n) => String(Number(n));

export function eventInForce(view) {
  const v = stored(view, at('brv', 'time', 'event_preset'));
  if (v === undefined) return 'off';
  const id = normalized(v);
  return EVENTS.some((e) => e.id === id) ? id : 'off';
}

export function presetInForce(view) {
  const a = at('controls', 'display', 'quality_preset');
  return present(view, a) ? normalized(stored(view, a)) : 'switch2';
}

export function readVolume(view) {
  for (const file of ['brv', 'controls']) {
    const a = at(file, 'audio', 'volume');
    if (!present(view, a)) continue;
    const f = Number(String(stored(view, a)).trim());
    const frac = Number.isFinite(f) ? Math.min(1, Math.max(0, f)) : 1;
    return Math.round(frac * 100);
  }
  return 100;
}

export function readSensitivity(view) {
  const a = at('controls', 'mouse', 'yaw');
  const yaw = present(view, a) ? Number(String(stored(view, a)).trim()) : NaN;
  if (!Number.isFinite(yaw)) return 2;
  return roundStep(Math.min(20, Math.max(0.1, yaw / YAW_UNIT)), 0.1);
}

export function sensitivityText(value) {
  const n = Math.min(20, Math.max(0.1, Number(value)));
  return Number((n * YAW_UNIT).toPrecision(9)).toString();
}

function roundStep(n, step) {
  const r = Math.round(n / step) * step;
  return Math.round(r * 100) / 100;
}

export function limitMinutes(n) {
  return Math.min(CLOCK_LIMIT, Math.max(-CLOCK_LIMIT, Math.round(n)));
}

// "Matches this PC", or the parts of the offset, as in "1 d 1 h ahead of this PC".
export function clockText(minutes) {
  const m = Number(minutes) || 0;
  if (m === 0) return 'Matches this PC';
  let rest = Math.abs(m);
  const days = Math.floor(rest / 1440);
  rest -= days * 1440;
  const hours = Math.floor(rest / 60);
  const mins = rest - hours * 60;
  const parts = [];
  if (days) parts.push(`${days} d`);
  if (hours) parts.push(`${hours} h`);
  if (mins) parts.push(`${mins} min`);
  return `${parts.join(' ')} ${m > 0 ? 'ahead of' : 'behind'} this PC`;
}

function presetEdits(id) {
  const p = QUALITY_PRESETS.find((q) => q.id === id);
  if (!p) return [{ ...at('controls', 'display', 'quality_preset'), value: id }];
  const edits = [
    { ...at('controls', 'display', 'quality_preset'), value: p.id },
    { ...at('controls', 'display', 'lod_bias'), value: numText(p.lod) },
    { ...at('controls', 'display', 'anisotropy'), value: numText(p.aniso) },
  ];
  if (p.scale !== undefined) edits.push({ ...at('controls', 'display', 'render_scale'), value: p.scale === 0 ? 'auto' : numText(p.scale) });
  if (p.fps !== undefined) edits.push({ ...at('controls', 'display', 'fps_limit'), value: p.fps === -1 ? 'auto' : numText(p.fps) });
  return edits;
}

const notZero = (v) => v.backup_minutes !== '0';
const controlsIni = at('controls', '', '');

// Every row, in page order, by section and group; a group key starting with
// "_" is an untitled group.
export const ROWS = [
  { section: 'display', group: 'Picture', id: 'window_mode', label: 'Window', type: 'segmented',
    at: at('controls', 'display', 'window_mode'), def: 'windowed',
    options: opts([['windowed', 'Windowed'], ['borderless', 'Borderless'], ['exclusive', 'Fullscreen']]) },
  { section: 'display', group: 'Picture', id: 'window_size', label: 'Window size', type: 'size',
    at: [at('controls', 'display', 'width'), at('controls', 'display', 'height')], def: '1280x720', min: 320, max: 16384,
    options: opts([['1280x720', '1280 x 720'], ['1600x900', '1600 x 900'], ['1920x1080', '1920 x 1080'],
      ['2560x1440', '2560 x 1440'], ['3840x2160', '3840 x 2160']]),
    when: (v) => v.window_mode === 'windowed' },
  { section: 'display', group: 'Picture', id: 'render_scale', label: 'Render resolution', type: 'choice',
    at: at('controls', 'display', 'render_scale'), def: '100', quality: 'frame',
    options: opts([['auto', 'Match window'], ['67', '720p'], ['100', '1080p'], ['133', '1440p'], ['200', '2160p']]),
    custom: { min: 25, max: 400, suffix: '%', start: 100, label: 'Custom render resolution in percent' } },
  { section: 'display', group: 'Picture', id: 'keep_aspect', label: 'Keep 16:9 picture', type: 'toggle',
    at: at('controls', 'display', 'keep_aspect'), def: '1' },
  { section: 'display', group: 'Frame rate', id: 'fps_limit', label: 'Frame rate limit', type: 'choice',
    at: at('controls', 'display', 'fps_limit'), def: '60', quality: 'frame',
    options: opts([['auto', 'Match display'], ['30'], ['60'], ['120'], ['144'], ['0', 'Unlimited']]),
    custom: { min: 0, max: 1000, suffix: 'fps', start: 60, label: 'Custom frame rate limit' } },
  { section: 'display', group: 'Frame rate', id: 'vsync', label: 'VSync', type: 'toggle',
    at: at('controls', 'display', 'vsync'), def: '1' },
  { section: 'display', group: 'Frame rate', id: 'fps_show', label: 'Frame rate counter', type: 'toggle',
    at: at('controls', 'fps', 'show'), def: '0' },
  { section: 'graphics', group: 'Quality', id: 'quality_preset', label: 'Quality preset', type: 'select',
    at: at('controls', 'display', 'quality_preset'), def: 'switch2', replaces: true,
    options: QUALITY_PRESETS.map((p) => ({ value: p.id, label: p.label })),
    write: (value) => presetEdits(value) },
  { section: 'graphics', group: 'Upscaling', id: 'upscale_mode', label: 'Upscaler', type: 'select',
    at: at('controls', 'upscale', 'mode'), def: DEFAULT_UPSCALER,
    options: opts([['off', 'Off'], ['metalfx', 'MetalFX (sharper, smoother edges)'], ['metalfx_aa', 'MetalFX anti-aliasing only'],
      ['fsr1', 'FSR 1'], ['nearest', 'Nearest (sharp pixels)']]),
    aliases: { spatial: 'fsr1', xess: 'off', fsr3: 'off', nis: 'off', dlss: 'off', dlaa: 'off', metalfxaa: 'metalfx_aa' } },
  { section: 'graphics', group: 'Upscaling', id: 'upscale_quality', label: 'Upscaling quality', type: 'select',
    at: at('controls', 'upscale', 'quality'), def: 'quality',
    options: opts([['native', 'Native'], ['quality', 'Quality'], ['balanced', 'Balanced'], ['performance', 'Performance'],
      ['ultra_performance', 'Ultra performance']]),
    when: (v) => v.upscale_mode === 'metalfx' },
  { section: 'graphics', group: '_f1', id: 'f1_graphics', label: 'More options in game', type: 'keycap', key: 'F1' },
  { section: 'audio', group: '_audio', id: 'volume', label: 'Volume', type: 'slider', min: 0, max: 100, step: 1, suffix: '%',
    at: at('controls', 'audio', 'volume'), def: 100,
    enabled: (view) => view.controls_exists !== false || present(view, at('brv', 'audio', 'volume')),
    read: readVolume,
    write: (value, view) => {
      const text = numText(Number(value) / 100);
      const edits = [{ ...at('controls', 'audio', 'volume'), value: text }];
      if (present(view, at('brv', 'audio', 'volume'))) edits.push({ ...at('brv', 'audio', 'volume'), value: text });
      return edits;
    } },
  { section: 'audio', group: '_audio', id: 'mute_unfocused', label: 'Mute when not focused', type: 'toggle',
    at: at('controls', 'audio', 'mute_unfocused'), def: '0' },
  { section: 'controls', group: 'Mouse', id: 'sensitivity', label: 'Mouse sensitivity', type: 'slider', min: 0.1, max: 20, step: 0.1,
    suffix: '', at: at('controls', 'mouse', 'yaw'), def: 2, read: readSensitivity,
    write: (value) => {
      const text = sensitivityText(value);
      return [{ ...at('controls', 'mouse', 'yaw'), value: text }, { ...at('controls', 'mouse', 'pitch'), value: text }];
    } },
  { section: 'controls', group: 'Mouse', id: 'invert_x', label: 'Invert horizontal', type: 'toggle',
    at: at('controls', 'mouse', 'invert_x'), def: '0' },
  { section: 'controls', group: 'Mouse', id: 'invert_y', label: 'Invert vertical', type: 'toggle',
    at: at('controls', 'mouse', 'invert_y'), def: '0' },
  { section: 'controls', group: 'Buttons', id: 'prompt_style', label: 'Button icons', type: 'select',
    at: at('controls', 'prompts', 'style'), def: 'auto',
    options: opts([['auto', 'Automatic'], ['switch', 'Switch'], ['xbox', 'Xbox'], ['playstation', 'PlayStation'],
      ['steam', 'Steam Controller'], ['steamdeck', 'Steam Deck'], ['keyboard', 'Keyboard and mouse']]),
    aliases: { ps: 'playstation', ps4: 'playstation', ps5: 'playstation', dualsense: 'playstation',
      steamcontroller: 'steam', steam_controller: 'steam', deck: 'steamdeck', steam_deck: 'steamdeck',
      kbm: 'keyboard', keyboard_mouse: 'keyboard', mouse: 'keyboard' } },
  { section: 'controls', group: 'Buttons', id: 'f1_bindings', label: 'Change bindings in game', type: 'keycap', key: 'F1' },
  { section: 'saves', group: 'Profiles', id: 'profiles', expand: 'profiles' },
  { section: 'saves', group: '_save', id: 'save_dir', label: 'Save folder', type: 'path', at: at('brv', 'fs', 'save_dir'), def: '',
    pick: 'Choose the save folder', open: 'save', placeholder: (c) => `${c.gameDir}/save` },
  { section: 'saves', group: 'Backups', id: 'backups_note', expand: 'backups_note' },
  { section: 'saves', group: 'Backups', id: 'backup_minutes', label: 'Back up automatically', type: 'select',
    at: at('brv', 'backup', 'interval_minutes'), def: '0',
    options: opts([['0', 'Off'], ['5', 'Every 5 minutes'], ['10', 'Every 10 minutes'], ['15', 'Every 15 minutes']]) },
  { section: 'saves', group: 'Backups', id: 'backup_keep', label: 'Backups to keep', type: 'select',
    at: at('brv', 'backup', 'keep'), def: '10', options: opts([['5'], ['10'], ['20'], ['30']]), when: notZero },
  { section: 'saves', group: 'Backups', id: 'backups_row', expand: 'backups_row' },
  { section: 'saves', group: 'Backups', id: 'backup_dir', label: 'Backup folder', type: 'path', at: at('brv', 'backup', 'dir'), def: '',
    pick: 'Choose the backup folder', open: 'backups', placeholder: (c) => `${c.gameDir}/save-backups` },
  { section: 'saves', group: 'Backups', id: 'backups_detail', expand: 'backups_detail' },
  { section: 'saves', group: 'iCloud Drive', id: 'icloud_note', expand: 'icloud_note' },
  { section: 'saves', group: 'iCloud Drive', id: 'icloud_sync', label: 'Keep my saves in iCloud Drive', type: 'toggle',
    at: at('config', '', 'icloud_sync'), def: false,
    when: (v, c) => Boolean(c.icloud && c.icloud.available), lock: (c) => c.gameBusy },
  { section: 'saves', group: 'iCloud Drive', id: 'icloud_rows', expand: 'icloud_rows' },
  { section: 'saves', group: 'Import a save', id: 'import', expand: 'import' },
  { section: 'game', group: '_top', id: 'game_top', expand: 'game_top' },
  { section: 'game', group: 'Gameplay', id: 'gameplay_note', type: 'note',
    note: 'New ways of playing, on by default (switch them off here). They take effect the next time the game starts, and they need the game built with this version (Set up again once after an update).' },
  { section: 'game', group: 'Gameplay', id: 'camera_aim', label: 'Camera aim', type: 'toggle', at: at('brv', 'brv', 'camera_aim'), def: '1' },
  { section: 'game', group: 'Gameplay', id: 'camera_aim_note', type: 'note', when: (v) => v.camera_aim === true,
    note: "Abilities and tools aim where the camera looks instead of where your character faces, and your character turns to the target when the ability starts. They reach 2 blocks farther than the cell next to you (camera_aim_reach in brv.ini; 0 = the game's own range)." },
  { section: 'game', group: 'Gameplay', id: 'jump_momentum', label: 'Running jump keeps speed', type: 'toggle',
    at: at('brv', 'brv', 'jump_momentum'), def: '1' },
  { section: 'game', group: 'Steam', id: 'steam', expand: 'steam' },
  { section: 'game', group: 'Shader files', id: 'shaders', expand: 'shaders' },
  { section: 'game', group: '_folders', id: 'game_dir', label: 'Install folder', type: 'path', at: at('config', '', 'game_dir'), def: '',
    pick: 'Choose the install folder', open: 'game', placeholder: (c) => c.defaultGameDir, commit: 'blur', reloads: true },
  { section: 'game', group: '_folders', id: 'romfs_mod', label: 'Mods', type: 'path', at: at('brv', 'fs', 'romfs_mod'), def: '',
    pick: 'Choose the mods folder', placeholder: () => '' },
  { section: 'game', group: '_folders', id: 'album_dir', label: 'Photos', type: 'path', at: at('brv', 'album', 'dir'), def: '',
    pick: 'Choose the folder for the game\u2019s photos', open: 'photos', placeholder: (c) => `${c.gameDir}/album` },
  { section: 'game', group: '_folders', id: 'mods_note', type: 'note',
    note: "Choose the folder that holds the same files and folders as the game's romfs (for example Pack/Bootup.pack at its top level), not the folder around it. Its files replace the game's files with the same path." },
  { section: 'game', group: '_folders', id: 'minimize_on_play', label: 'Minimise while playing', type: 'toggle',
    at: at('config', '', 'minimize_on_play'), def: false },
  ...EVENTS.map((e) => ({
    section: 'game', group: 'Game clock', id: `event_${e.id}`, label: e.label, type: 'toggle', replaces: true,
    at: at('brv', 'time', 'event_preset'), def: 'off',
    read: (view) => eventInForce(view) === e.id,
    write: (on) => [{ ...at('brv', 'time', 'event_preset'), value: on ? e.id : 'off' }],
  })),
  { section: 'game', group: 'Game clock', id: 'game_clock', label: 'Date and time in the game', type: 'clock',
    at: at('brv', 'time', 'clock_offset'), def: 0, commit: 'blur',
    enabled: (view) => eventInForce(view) === 'off',
    writeSame: (view) => clockScopeAll(view),
    write: (minutes, view) => {
      const edits = [{ ...at('brv', 'time', 'clock_offset'), value: String(limitMinutes(minutes)) }];
      if (clockScopeAll(view)) edits.push({ ...at('brv', 'time', 'clock_scope'), value: 'user' });
      return edits;
    } },
  { section: 'game', group: 'Game clock', id: 'clock_note', type: 'note',
    note: "Use this in single player only for now. Play applies the enabled event's start date automatically. Your ordinary Game clock is kept and used again when all events are off." },
  { section: 'about', group: '_about', id: 'about_version', expand: 'about_version' },
  { section: 'about', group: '_about', id: 'channel', label: 'Update channel', type: 'select', at: at('config', '', 'channel'), def: 'stable',
    options: opts([['stable', 'Stable'], ['testing', 'Testing']]), guard: 'testing',
    lock: (c) => c.updating || c.gameBusy },
  { section: 'about', group: '_about', id: 'about_rest', expand: 'about_rest' },
  { section: 'about', group: 'Troubleshooting', id: 'repair', expand: 'repair' },
  { section: 'about', group: '_legal', id: 'legal', expand: 'legal' },
];

function clockScopeAll(view) {
  const v = stored(view, at('brv', 'time', 'clock_scope'));
  return v !== undefined && String(v).trim().toLowerCase() === 'all';
}

export const rowById = (id) => ROWS.find((r) => r.id === id);

const editsIni = (r) => (Array.isArray(r.at) ? r.at : [r.at]).some((a) => a.file === 'controls');

// Whether the row's control may be used (before its `lock`).
export function rowEnabled(r, view) {
  if (r.enabled) return Boolean(r.enabled(view));
  if (!r.at) return true;
  return !(editsIni(r) && view.controls_exists === false);
}

export function storedOrDef(view, a, def) {
  return present(view, a) ? stored(view, a) : def;
}

// A row's value as its control shows it.
export function readRow(r, view) {
  if (r.read) return r.read(view);
  if (r.type === 'size') {
    const defs = String(r.def).split('x');
    return r.at.map((a, i) => (present(view, a) ? String(stored(view, a)).trim() : defs[i])).join('x');
  }
  const raw = storedOrDef(view, r.at, r.def);
  switch (r.type) {
    case 'segmented': case 'select': case 'choice': {
      const v = normalized(raw);
      return r.aliases && Object.hasOwn(r.aliases, v) ? r.aliases[v] : v;
    }
    case 'toggle': return isOn(raw);
    case 'slider': {
      let n = Number(String(raw).trim());
      if (!Number.isFinite(n) || String(raw).trim() === '') n = Number(r.def);
      return roundStep(Math.min(r.max, Math.max(r.min, n)), r.step);
    }
    case 'path': return present(view, r.at) ? String(stored(view, r.at)) : '';
    case 'clock': {
      const n = Number(String(raw).trim());
      return Number.isFinite(n) ? limitMinutes(n) : 0;
    }
    default: return raw;
  }
}

export function rowValues(view, context = {}) {
  const values = {};
  for (const r of ROWS) if (r.at) values[r.id] = readRow(r, view);
  void context;
  return values;
}

// The edits a new value makes; [] when nothing is to be written.
export function rowEdits(r, value, view) {
  const current = readRow(r, view);
  if (String(value) === String(current) && !(r.writeSame && r.writeSame(view))) return [];
  let edits;
  if (r.write) edits = r.write(value, view);
  else if (r.type === 'size') {
    const parts = String(value).split('x');
    edits = r.at.map((a, i) => ({ ...a, value: parts[i] ?? '' }));
  } else if (r.type === 'toggle') {
    edits = [{ ...r.at, value: r.at.file === 'config' ? Boolean(value) : value ? '1' : '0' }];
  } else if (r.type === 'path') {
    edits = [{ ...r.at, value: String(value).trim().replaceAll('\\', '/') }];
  } else if (r.type === 'clock') {
    edits = [{ ...r.at, value: String(limitMinutes(Number(value))) }];
  } else edits = [{ ...r.at, value: String(value) }];

  if (r.quality === 'frame') {
    const p = presetInForce(view);
    if (p !== 'custom' && ['steamdeck', 'legion_go_s', 'laptop', 'desktop'].includes(p)) {
      edits.push({ ...at('controls', 'display', 'quality_preset'), value: 'custom' });
    }
  }
  return edits.filter((e) => {
    if (e.file === 'controls' && view.controls_exists === false) return false;
    const old = stored(view, e);
    return old === undefined || String(old) !== String(e.value);
  });
}

// Lays edits over a settings view (a new view; the old one is kept).
export function applyEdits(view, edits) {
  const next = { ...view, brv: { ...(view.brv || {}) }, controls: { ...(view.controls || {}) }, config: { ...(view.config || {}) } };
  for (const e of edits) {
    if (e.file === 'config') next.config[e.key] = e.value;
    else next[e.file][`${e.section}.${e.key}`] = e.value;
  }
  return next;
}

// A Custom field's text read as a limited whole number; valid when it needed no change.
export function customNumber(text, min, max) {
  const t = String(text).trim();
  const n = t === '' ? NaN : Number(t);
  if (!Number.isFinite(n)) return { number: null, valid: false };
  const limited = Math.min(max, Math.max(min, Math.round(n)));
  return { number: limited, valid: limited === n };
}

// Minutes between a chosen local date-time and now, or null when unreadable.
export function clockOffsetFrom(text, nowMs) {
  if (!text) return null;
  const t = new Date(text).getTime();
  if (!Number.isFinite(t)) return null;
  return limitMinutes((t - nowMs) / 60000);
}

export { controlsIni };
