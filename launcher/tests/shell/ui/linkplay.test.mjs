// The Zaza Duze page: views and roles written to brv.ini through one queue,
// the relay and its address, room codes, the poll and field messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, open, close, calls, mock, toastTexts, pauseClock, READY } from './harness.mjs';

useBrowser();

const HOSTING = { 'net.mode': 'auto', 'net.internet': 'true', 'net.relay': '', 'net.room_code': 'AB12-CD34' };
const BASE = {
  ...READY,
  read_settings: { value: { brv: { 'net.mode': 'off' }, controls: {} } },
  write_settings: { value: null },
  relay_status: { value: null },
  lan_report: { value: { lan: [{ ip: '192.168.1.20', adapter: '<i>eth0</i>' }], overlay: [{ ip: '100.64.0.2', label: 'internet via Tail<b>net</b>' }],
    warning: '', firewall_hint: '' } },
  port_forward_status: { value: { enabled: false, maps: [] } },
  public_ip: { value: '198.51.100.4' },
  room_code_host: { value: null },
  room_code_new: { value: 'NEW1-NEW2' },
  room_code_check: { value: 'C0DE-0001' },
};

async function linkplay(answers = {}, opts = {}) {
  const page = await open({ ...BASE, ...answers }, opts);
  await page.click('.nav-item[data-page="linkplay"]');
  await page.waitForSelector('.page.linkplay #lp-view input');
  return page;
}

const pick = (page, name, value) => page.click(`input[name="${name}"][value="${value}"]`, { force: true });
const writes = (page) => calls(page, 'write_settings').then((l) => l.map((a) => a.edits));
const writeCount = (page, n) => page.waitForFunction((k) => window.__calls.filter(([c]) => c === 'write_settings').length === k, n);
const net = (key, value) => ({ file: 'brv', section: 'net', key, value });

test('a view change writes its connection, and going back and forth without a change writes nothing more', async () => {
  const page = await linkplay();
  await pick(page, 'lp-view', 'lan');
  await writeCount(page, 1);
  assert.deepEqual((await writes(page))[0], [net('protocol', 'native'), net('mode', 'auto'), net('internet', 'false'), net('relay', ''), net('room_code', '')]);
  await page.waitForSelector('text=This PC');
  assert.deepEqual(await page.$$eval('#lp-body .row-label', (els) => els.map((e) => e.textContent)), ['<i>eth0</i>', 'Tail<b>net</b>', 'Join directly']);
  assert.equal(await page.textContent('#lp-body code'), '192.168.1.20:47600');
  assert.equal(await page.textContent('#lp-path'), 'In gameZaza DuzeLocal connectionInvite visitors / Visit a friend');

  await page.fill('#lanJoin', '203.0.113.7');
  await page.press('#lanJoin', 'Enter');
  await page.waitForSelector('#lanJoin-msg');
  assert.equal(await page.textContent('#lanJoin-msg'), 'Not on your network. Use Internet for this address.');
  assert.equal(await page.getAttribute('#lanJoin', 'aria-invalid'), 'true');
  await page.fill('#lanJoin', '');
  await page.press('#lanJoin', 'Enter');
  await page.waitForFunction(() => !document.querySelector('#lanJoin-msg'));
  assert.equal((await writes(page)).length, 1, 'an unchanged connection is not written again');
  await close(page);
});

test('an old install switches to the current protocol alone, and a copy button copies or says how to copy by hand', async () => {
  const page = await linkplay({ read_settings: { value: { brv: { 'net.mode': 'auto', 'net.protocol': 'LinkPlay' } } } });
  await page.waitForSelector('#lp-banners [data-act="current"]');
  await page.click('#lp-banners [data-act="current"]');
  await writeCount(page, 1);
  assert.deepEqual((await writes(page))[0], [net('protocol', 'native')]);
  await page.waitForSelector('#lp-banners [data-act="current"]', { state: 'detached' });

  await page.waitForSelector('#lp-body [data-copy]');
  assert.equal(await page.getAttribute('#lp-body [data-copy]', 'aria-label'), 'Copy 192.168.1.20:47600');
  await page.evaluate(() => {
    window.__copied = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => {
      if (window.__refuse) throw new Error('denied');
      window.__copied.push(t);
    } } });
  });
  await page.click('#lp-body [data-copy]');
  await page.waitForSelector('#toast .toast.ok');
  await page.evaluate(() => { window.__refuse = true; });
  await page.click('#lp-body [data-copy]');
  await page.waitForSelector('#toast .toast.error');
  assert.deepEqual(await page.evaluate(() => window.__copied), ['192.168.1.20:47600']);
  assert.deepEqual([await toastTexts(page, 'ok'), await toastTexts(page, 'error')],
    [['Copied.'], ['Cannot copy here. Select the text and press Ctrl+C.']]);
  await close(page);
});

test('a failed commit puts the view back and shows the sentence', async () => {
  const page = await linkplay({ write_settings: { reject: 'brv.ini could not be written: <denied>' } });
  await pick(page, 'lp-view', 'lan');
  await page.waitForSelector('#toast .toast.error');
  assert.deepEqual(await toastTexts(page, 'error'), ['brv.ini could not be written: <denied>']);
  await page.waitForFunction(() => document.querySelector('input[name="lp-view"][value="off"]').checked);
  assert.equal(await page.textContent('#lp-body'), '');
  await close(page);
});

test('offline, the public address that no service could give is said to be unknown', async () => {
  const page = await linkplay({ read_settings: { value: { brv: { ...HOSTING } } }, public_ip: { value: null } });
  await page.waitForSelector('text=Share with visitors');
  await page.waitForSelector('#lp-share >> text=Could not find this PC\'s public address.');
  assert.doesNotMatch(await page.textContent('#lp-share'), /Looking it up/);
  await close(page);
});

test('the relay switch fills and empties the 127.0.0.1 field, and the share follows the relay', async () => {
  const page = await linkplay({
    read_settings: { value: { brv: { ...HOSTING } } },
    relay_start: { value: { addr: '0.0.0.0:47610', clients: 0 } },
    relay_stop: { value: null },
  });
  await page.waitForSelector('text=Share with visitors');
  await page.waitForFunction(() => document.querySelector('#lp-share code') && document.querySelector('#lp-share code').textContent === '198.51.100.4:47600');
  assert.match(await page.textContent('#lp-share'), /Your router must forward port 47600 \(TCP and UDP\) to this PC\./);
  assert.match(await page.textContent('#lp-share'), /with Through a relay off\. Never give out 127\.0\.0\.1/);

  await page.click('#lp-relay', { force: true });
  await writeCount(page, 1);
  assert.equal(await page.inputValue('#relay'), '127.0.0.1:47610');
  assert.deepEqual((await writes(page))[0], [net('protocol', 'native'), net('mode', 'auto'), net('internet', 'true'),
    net('relay', '127.0.0.1:47610'), net('room_code', 'AB12-CD34')]);
  await page.waitForFunction(() => document.querySelector('#lp-share code').textContent === '198.51.100.4:47610');
  assert.match(await page.textContent('#lp-share'), /Same network \(<i>eth0<\/i>\)192\.168\.1\.20:47610/);
  assert.equal(await page.isChecked('#lp-relay'), true);

  await page.click('#lp-relay', { force: true });
  await writeCount(page, 2);
  assert.equal(await page.inputValue('#relay'), '');
  assert.deepEqual((await writes(page))[1].find((e) => e.key === 'relay'), net('relay', ''));
  assert.equal(await page.isChecked('#lp-relay'), false);
  await close(page);
});

test('an own relay that does not run shares nothing, and the poll asks nothing while hidden', async () => {
  const page = await linkplay({ read_settings: { value: { brv: { ...HOSTING, 'net.relay': '127.0.0.1:47610' } } } }, { clock: true });
  // On opening without a running relay the 127.0.0.1 field is emptied in the page only.
  await page.waitForSelector('#relay');
  assert.equal(await page.inputValue('#relay'), '');
  await page.fill('#relay', '127.0.0.1:47610');
  await page.press('#relay', 'Enter');
  await page.waitForSelector('text=The relay on this PC is off, so visitors cannot join. Turn on Run a relay on this PC.');
  await pauseClock(page);

  const count = () => page.evaluate(() => window.__calls.filter(([n]) => n === 'relay_status').length);
  const before = await count();
  await page.clock.runFor(3100);
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'relay_status').length === n + 1, before);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const hidden = await count();
  await page.clock.runFor(9100);
  assert.equal(await count(), hidden, 'no poll while hidden');
  await close(page);
});

test('New code hides the game code it replaced and is written at once while hosting, on the current protocol', async () => {
  const page = await linkplay({ read_settings: { value: { brv: { ...HOSTING, 'net.protocol': 'linkplay' } } },
    room_code_host: { value: 'GAME-CODE' } });
  await page.waitForSelector('#lp-code');
  assert.ok(await page.$('[data-act="current"]'), 'the old protocol is offered a switch');
  assert.equal(await page.textContent('#lp-code'), 'AB12-CD34');
  await mock(page, { game_status: { value: { state: 'running', code: null, crashed: false, files: [], message: 'brv started' } } });
  await page.evaluate(() => window.__emit('game-status', { state: 'running', code: null, crashed: false, files: [], message: 'brv started' }));
  // While the game runs, the room code it hosts with is the one to share.
  await page.waitForFunction(() => document.querySelector('#lp-code').textContent === 'GAME-CODE');
  await page.click('[data-act="new-code"]');
  await writeCount(page, 1);
  assert.deepEqual((await writes(page))[0], [net('protocol', 'native'), net('room_code', 'NEW1-NEW2')]);
  await page.waitForFunction(() => document.querySelector('#lp-code').textContent === 'NEW1-NEW2');
  await page.waitForSelector('[data-act="current"]', { state: 'detached' });
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('brv.linkplay'))), { hostCode: 'NEW1-NEW2' });
  await close(page);
});

test('the story switch turns building everywhere on and locks it; off writes only its own key', async () => {
  const page = await linkplay({ read_settings: { value: { brv: { 'net.mode': 'auto' } } } });
  await page.waitForSelector('#lp-story');
  await page.click('#lp-story', { force: true });
  await writeCount(page, 1);
  await page.waitForFunction(() => document.querySelector('#lp-interact').disabled);
  assert.equal(await page.isChecked('#lp-interact'), true);
  await page.click('#lp-story', { force: true });
  await writeCount(page, 2);
  assert.deepEqual(await writes(page), [
    [{ file: 'brv', section: 'brv', key: 'link_story_coop', value: 'true' }, { file: 'brv', section: 'brv', key: 'link_interact_everywhere', value: 'true' }],
    [{ file: 'brv', section: 'brv', key: 'link_story_coop', value: 'false' }],
  ]);
  await page.waitForFunction(() => !document.querySelector('#lp-interact').disabled);
  assert.equal(await page.isChecked('#lp-interact'), true, 'building everywhere stays as it was written');
  await close(page);
});

test('a visitor with a code and no address is told Needed only from the address field', async () => {
  const page = await linkplay({ read_settings: { value: { brv: { 'net.mode': 'auto', 'net.internet': 'true', 'net.relay': '', 'net.room_code': '' } } } });
  await pick(page, 'lp-role', 'visit');
  await page.waitForSelector('#visitCode');
  await page.fill('#visitCode', 'c0de 0001');
  await page.press('#visitCode', 'Enter');
  await page.waitForFunction(() => document.querySelector('#visitCode').value === 'C0DE-0001');
  assert.equal(await page.$('#visitAddr-msg'), null);
  await page.focus('#visitAddr');
  await page.press('#visitAddr', 'Enter');
  await page.waitForSelector('#visitAddr-msg');
  assert.equal(await page.textContent('#visitAddr-msg'), 'Needed');
  await page.fill('#visitAddr', '127.0.0.1:47610');
  await page.press('#visitAddr', 'Enter');
  await page.waitForFunction(() => document.querySelector('#visitAddr-msg').textContent.startsWith('That is your own PC'));
  assert.deepEqual(await writes(page), [], 'nothing is written while a field has a problem');
  await page.fill('#visitAddr', '203.0.113.5:47610');
  await page.press('#visitAddr', 'Enter');
  await writeCount(page, 1);
  assert.deepEqual((await writes(page))[0], [net('protocol', 'native'), net('mode', 'auto'), net('internet', 'true'),
    net('relay', '203.0.113.5:47610'), net('room_code', 'C0DE-0001')]);
  await close(page);
});
