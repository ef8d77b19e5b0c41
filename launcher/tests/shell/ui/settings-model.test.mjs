// The Settings rows' reading and writing rules as plain functions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  rowById, readRow, rowEdits, clockText, customNumber, clockOffsetFrom, applyEdits,
} from '../../../ui/src/pages/settings-model.js';

const view = (controls = {}, brv = {}, extra = {}) => ({ brv, controls, config: {}, controls_exists: true, ...extra });
const edit = (file, section, key, value) => ({ file, section, key, value });

test('rows read stored texts through aliases, defaults, sizes, toggles, sliders and the clock', () => {
  const cases = [
    ['upscale_mode', view({ 'upscale.mode': 'spatial' }), 'fsr1'],
    ['upscale_mode', view({ 'upscale.mode': ' DLSS ' }), 'off'],
    ['upscale_mode', view({ 'upscale.mode': 'MetalFX-AA' }), 'metalfx_aa'],
    // A fresh profile on a machine without Metal starts on FSR 1.
    ['upscale_mode', view({ 'upscale.mode': '  ' }), 'fsr1'],
    ['prompt_style', view({ 'prompts.style': 'Steam-Deck' }), 'steamdeck'],
    ['prompt_style', view({ 'prompts.style': 'gamecube' }), 'gamecube'],
    ['window_size', view({ 'display.width': ' 2000 ' }), '2000x720'],
    ['window_size', view({}), '1280x720'],
    ['vsync', view({ 'display.vsync': ' Yes' }), true],
    ['vsync', view({ 'display.vsync': 'off' }), false],
    ['vsync', view({}), true],
    ['minimize_on_play', { ...view(), config: { minimize_on_play: true } }, true],
    ['volume', view({ 'audio.volume': '0.354' }), 35],
    ['volume', view({ 'audio.volume': '0.2' }, { 'audio.volume': '0.8' }), 80],
    ['volume', view({ 'audio.volume': 'loud' }), 100],
    ['volume', view({ 'audio.volume': '7' }), 100],
    ['sensitivity', view({ 'mouse.yaw': '0.000767944871' }), 2],
    ['sensitivity', view({ 'mouse.yaw': 'x' }), 2],
    ['sensitivity', view({ 'mouse.yaw': '1' }), 20],
    ['sensitivity', view({ 'mouse.yaw': '0.0011' }), 2.9],
    ['game_clock', view({}, { 'time.clock_offset': '90.6' }), 91],
    ['game_clock', view({}, { 'time.clock_offset': '-99999999' }), -5270400],
    ['game_clock', view({}, { 'time.clock_offset': 'soon' }), 0],
    ['event_mossard', view({}, { 'time.event_preset': ' Mossard ' }), true],
    ['event_fennow', view({}, { 'time.event_preset': 'mossard' }), false],
    ['event_lantrel', view({}, { 'time.event_preset': 'lan-trel' }), false],
    ['save_dir', view({}, { 'fs.save_dir': ' /s ' }), ' /s '],
    ['save_dir', view({}), ''],
  ];
  for (const [id, v, want] of cases) assert.deepEqual(readRow(rowById(id), v), want, `${id} ${JSON.stringify(v)}`);
});

test('a new value turns into the edits its row asks for', () => {
  const laptop = view({ 'display.quality_preset': 'laptop', 'display.fps_limit': '60' });
  const desktop = view({ 'display.quality_preset': 'high', 'display.render_scale': 'auto', 'display.lod_bias': '-0.5' });
  const scopeAll = view({}, { 'time.clock_offset': '0', 'time.clock_scope': 'all' });
  const cases = [
    ['fps_limit', '30', laptop, [edit('controls', 'display', 'fps_limit', '30'), edit('controls', 'display', 'quality_preset', 'custom')]],
    ['fps_limit', '30', view({ 'display.quality_preset': 'high' }), [edit('controls', 'display', 'fps_limit', '30')]],
    ['render_scale', '133', view({ 'display.quality_preset': 'Custom' }), [edit('controls', 'display', 'render_scale', '133')]],
    ['quality_preset', 'desktop', desktop, [edit('controls', 'display', 'quality_preset', 'desktop'),
      edit('controls', 'display', 'anisotropy', '16'), edit('controls', 'display', 'fps_limit', 'auto')]],
    ['quality_preset', 'high', view(), [edit('controls', 'display', 'quality_preset', 'high'),
      edit('controls', 'display', 'lod_bias', '-0.5'), edit('controls', 'display', 'anisotropy', '8')]],
    ['fps_limit', '30', view({}, {}, { controls_exists: false }), []],
    ['upscale_mode', 'fsr1', view({ 'upscale.mode': 'spatial' }), []],
    ['volume', 35, view(), [edit('controls', 'audio', 'volume', '0.35')]],
    ['volume', 35, view({}, { 'audio.volume': '1' }), [edit('controls', 'audio', 'volume', '0.35'), edit('brv', 'audio', 'volume', '0.35')]],
    ['volume', 35, view({}, { 'audio.volume': '1' }, { controls_exists: false }), [edit('brv', 'audio', 'volume', '0.35')]],
    ['sensitivity', 2.5, view(), [edit('controls', 'mouse', 'yaw', '0.000959931089'), edit('controls', 'mouse', 'pitch', '0.000959931089')]],
    ['window_size', '1920x1080', view(), [edit('controls', 'display', 'width', '1920'), edit('controls', 'display', 'height', '1080')]],
    ['vsync', false, view(), [edit('controls', 'display', 'vsync', '0')]],
    ['minimize_on_play', true, view(), [edit('config', '', 'minimize_on_play', true)]],
    ['save_dir', ' C:\\Saves\\A ', view(), [edit('brv', 'fs', 'save_dir', 'C:/Saves/A')]],
    ['event_gemmok', true, view(), [edit('brv', 'time', 'event_preset', 'gemmok')]],
    ['event_gemmok', false, view({}, { 'time.event_preset': 'gemmok' }), [edit('brv', 'time', 'event_preset', 'off')]],
    ['game_clock', 1500, view(), [edit('brv', 'time', 'clock_offset', '1500')]],
    ['game_clock', 0, scopeAll, [edit('brv', 'time', 'clock_scope', 'user')]],
    ['game_clock', 0, view({}, { 'time.clock_offset': '0' }), []],
    ['game_clock', 9999999, view(), [edit('brv', 'time', 'clock_offset', '5270400')]],
  ];
  for (const [id, value, v, want] of cases) assert.deepEqual(rowEdits(rowById(id), value, v), want, `${id} = ${value}`);
});

test('a sensitivity written at nine digits reads back as the same number', () => {
  for (const s of [0.1, 2, 7.3, 20]) {
    const other = view({ 'mouse.yaw': s === 20 ? '0.0001' : '1' });
    const [yaw] = rowEdits(rowById('sensitivity'), s, other);
    assert.equal(readRow(rowById('sensitivity'), view({ 'mouse.yaw': yaw.value })), s);
  }
});

test('clock texts, Custom numbers and chosen times', () => {
  const texts = [[0, 'Matches this PC'], [1500, '1 d 1 h ahead of this PC'], [-61, '1 h 1 min behind this PC'],
    [2880, '2 d ahead of this PC'], [-5, '5 min behind this PC']];
  for (const [m, want] of texts) assert.equal(clockText(m), want);
  const numbers = [['1500', 0, 1000, { number: 1000, valid: false }], ['60', 0, 1000, { number: 60, valid: true }],
    ['12.4', 0, 1000, { number: 12, valid: false }], ['abc', 0, 1000, { number: null, valid: false }],
    ['', 25, 400, { number: null, valid: false }], ['-3', 25, 400, { number: 25, valid: false }]];
  for (const [t, lo, hi, want] of numbers) assert.deepEqual(customNumber(t, lo, hi), want, t);
  const now = new Date(2026, 0, 1, 12, 0, 30).getTime();
  assert.equal(clockOffsetFrom('2026-01-02T13:00', now), 1500);
  assert.equal(clockOffsetFrom('', now), null);
  assert.equal(clockOffsetFrom('not a date', now), null);
});

test('edits laid over a view leave the view they came from as it was', () => {
  const v = view({ 'display.vsync': '1' });
  const next = applyEdits(v, [edit('controls', 'display', 'vsync', '0'), edit('config', '', 'channel', 'testing')]);
  assert.equal(next.controls['display.vsync'], '0');
  assert.equal(next.config.channel, 'testing');
  assert.equal(v.controls['display.vsync'], '1');
  assert.deepEqual(v.config, {});
});
