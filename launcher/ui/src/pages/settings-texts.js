// Texts of the Settings page's action rows, as plain functions.
import { formatGB } from '../store.js';

export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`;
  if (n >= 1024) return `${Math.round(n / 1024)} KB`;
  return `${n} B`;
}

// The medium date and short time of the locale; `asIs` keeps a value that is no date.
export function dateText(value, asIs = true) {
  const d = new Date(value);
  if (value === null || value === undefined || value === '' || Number.isNaN(d.getTime())) return asIs ? String(value ?? '') : '';
  return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export function backupLine(b) {
  if (!b) return 'Checking';
  const n = Number(b.count) || 0;
  if (n === 0) return 'None yet';
  return `${n} backup${n === 1 ? '' : 's'}`;
}

export function backupDetail(b) {
  if (!b || !(Number(b.count) > 0)) return '';
  return `Together ${sizeText(b.bytes)}. The newest is from ${dateText(b.last && b.last.created)}.`;
}

export const BACKUP_KINDS = {
  auto: 'Automatic', exit: 'When the game closed', manual: 'Back up now', 'before-restore': 'Before a restore',
  'before-icloud': 'Before a newer save came from iCloud Drive',
};

export function backupEntryLine(e) {
  const kind = Object.hasOwn(BACKUP_KINDS, e.kind) ? BACKUP_KINDS[e.kind] : String(e.kind ?? '');
  return `${kind}, ${sizeText(e.bytes)}${e.profile ? `, ${e.profile}` : ''}`;
}

export function storageText(storage, repack) {
  if (repack) {
    const word = repack.kind === 'expand' ? 'Unpacking' : 'Packing';
    const pct = repack.total ? `${Math.floor((100 * repack.done) / repack.total)}%` : '...';
    return `${word}: ${pct}`;
  }
  if (!storage) return 'Checking';
  const packed = (Number(storage.archive_bytes) || 0) + (Number(storage.loose_bytes) || 0);
  switch (storage.mode) {
    case 'none': return 'Not set up yet';
    case 'loose': return `Loose files, ${formatGB(storage.loose_bytes)}`;
    case 'compact': return `Packed, ${formatGB(packed)}`;
    default: return `Partly packed, ${formatGB(packed)}`;
  }
}

export function storageNote(storage, repack) {
  if (repack || !storage) return '';
  if (storage.mode === 'loose' || storage.mode === 'mixed') {
    return `Packing frees about ${formatGB(storage.free_estimate)}. Nothing is translated again and the game runs the same. ` +
      'A later update stops reading loose shader files.';
  }
  if (storage.mode === 'compact' && Number(storage.archive_raw_bytes) > 0) {
    const ratio = (Number(storage.archive_raw_bytes) / Math.max(1, Number(storage.archive_bytes) || 0)).toFixed(1);
    return `${(Number(storage.archive_shaders) || 0).toLocaleString('en-US')} shaders in ${formatGB(storage.archive_bytes)}, ` +
      `${ratio}x smaller than loose files (${formatGB(storage.archive_raw_bytes)}).`;
  }
  return '';
}

export const REPAIR_ACTIONS = [
  ['game_settings', 'Reset game settings', 'Graphics, performance, network and timing choices (brv.ini) go back to the defaults. Your game files, profile and shader folders are kept.'],
  ['controls', 'Reset controls', 'The game makes its default key and pad bindings again the next time it starts.'],
  ['launcher_prefs', 'Reset launcher settings', 'Launcher options go back to the defaults. The game folder, the game files folder and the update channel are kept.'],
  ['caches', 'Clear caches', 'Cache files the game builds again. The first start afterwards may stutter once. Your shaders are not touched.'],
  ['leftovers', 'Remove old copies', 'Old versions of the game runtime and the launcher that updates set aside. The current ones stay.'],
];

export const REPAIR_GROUPS = [
  ['graphics', 'Graphics and performance', 'Speed and picture tuning that is not on the Display or Graphics pages: shader and texture handling, frame pacing, memory and upscaling extras.'],
  ['network', 'Network and Zaza Duze', 'Server and Zaza Duze options. Your Zaza Duze identity is kept.'],
  ['gameplay', 'Gameplay options', 'Camera aim, running jump and the other game tweaks in Settings > Game.'],
  ['clock', 'Game clock and events', 'The clock offset and the event you picked in Settings > Game.'],
  ['backups', 'Save backup schedule', 'How often saves are copied and how many copies stay. The backups themselves are never touched.'],
  ['other', 'Everything else', 'Any other advanced option that was set by hand in brv.ini.'],
];

export function repairChangeLine(change) {
  let line;
  if (change.what === 'remove') line = 'removed';
  else if (Array.isArray(change.groups) && change.groups.length) {
    const labels = change.groups.map((g) => (REPAIR_GROUPS.find((x) => x[0] === g) || [g, g])[1]);
    line = `${labels.join(', ')} back to defaults, the other settings stay`;
  } else line = 'back to defaults';
  return `${line}, ${sizeText(change.bytes)}${change.backup ? ', a copy is kept' : ''}`;
}

// The groups a repair sends: null when all are ticked or game settings are not reset.
export function repairGroups(actions, ticked) {
  if (!actions.includes('game_settings')) return null;
  if (ticked.length === REPAIR_GROUPS.length) return null;
  return REPAIR_GROUPS.map((g) => g[0]).filter((g) => ticked.includes(g));
}

export function repairedToast(done) {
  const list = Array.isArray(done) ? done : [];
  if (list.length > 1) return `Repaired: ${list.length} changes`;
  if (list.length === 1) return String(list[0]);
  return 'Repaired';
}

export function undoQuestion(files) {
  const list = Array.isArray(files) ? files : [];
  return `This puts back ${list.length ? list.join(', ') : 'the files'} as ${list.length > 1 ? 'they were' : 'it was'} before the repair.`;
}

export const putBackToast = (n) => `Put back: ${n} file${n === 1 ? '' : 's'}`;

export function icloudText(ic) {
  if (!ic || !ic.last_sync) return 'Not synced yet. It starts the next time you play.';
  const from = ic.cloud_machine && ic.cloud_machine !== ic.this_machine ? `, copy from ${ic.cloud_machine}` : '';
  return `Last synced ${dateText(ic.last_sync, false)}${from}`;
}

export function conflictsNote(n) {
  return `${n} older ${n === 1 ? 'copy is' : 'copies are'} kept in the conflicts folder there, from times your save changed on two Macs ` +
    'between syncs. The game does not use them: delete them when you no longer need them.';
}
