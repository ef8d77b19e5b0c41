// The web UI's frame in headless Chromium, against the built assets and a
// stand-in for the window shell's bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, open, close, dist, emit, shot, pauseClock, READY as FULL_READY } from './harness.mjs';

useBrowser();

const READY = { ...FULL_READY, get_config: { value: { channel: '' } } };

test('the frame renders: navigation, window buttons and the first page', async () => {
  const page = await open(READY, { art: true });
  assert.equal(await page.title(), 'Korvane');
  const nav = await page.$$eval('#nav .nav-item[data-page]', (els) => els.map((e) => [e.dataset.page, e.getAttribute('aria-label')]));
  assert.deepEqual(nav, [['home', 'Home'], ['linkplay', 'Zaza Duze'], ['news', "What's New"], ['settings', 'Settings']]);
  assert.equal(await page.getAttribute('.nav-item[data-page="home"]', 'aria-current'), 'page');
  assert.deepEqual(await page.$$eval('#winbtns .win-btn', (els) => els.map((e) => e.getAttribute('aria-label'))),
    ['Minimise', 'Maximise', 'Close']);
  assert.equal(await page.getAttribute('body', 'data-art'), 'sharp');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'sunrise');
  assert.equal(await page.getAttribute('html', 'data-channel'), 'stable');
  assert.equal(await page.textContent('#primary'), 'Play');
  assert.equal(await page.textContent('#theme-btn .nav-label'), 'Colours: Sunrise');
  // The fonts and art load from the built files under the page's policy.
  assert.ok(await page.evaluate(async () => { await document.fonts.ready; return document.fonts.check('14px "Inter Variable"'); }));
  assert.ok(await page.$eval('.brand-wordmark', (img) => img.complete && img.naturalWidth === 1000));
  await shot(page, 'page-home.png');
  await close(page);
});

test('navigation moves the current item, the page and the art', async () => {
  const page = await open(READY);
  await page.click('.nav-item[data-page="settings"]');
  await page.waitForSelector('#view h1.page-title:has-text("Settings")');
  assert.equal(await page.getAttribute('.nav-item[data-page="settings"]', 'aria-current'), 'page');
  assert.equal(await page.getAttribute('.nav-item[data-page="home"]', 'aria-current'), null);
  assert.equal(await page.getAttribute('body', 'data-art'), 'soft');
  await page.click('.nav-item[data-page="home"]');
  await page.waitForSelector('#primary');
  assert.equal(await page.getAttribute('body', 'data-art'), 'sharp');
  await close(page);
});

// The window loads the page again after its web process ended, with the
// page it was on in the fragment and what happened in the query; an
// ordinary load opens Home whatever the fragment holds.
test('the page keeps its place in the address and comes back on it after a crash, saying so', async () => {
  const notice = "The launcher's page stopped unexpectedly and was opened again.";
  const cases = [
    { name: 'after a crash on Settings', address: 'index.html?after=crash#settings', page: 'settings', notice },
    { name: 'after a crash on the co-op page', address: 'index.html?after=crash#linkplay', page: 'linkplay', notice },
    { name: 'after a crash on no known page', address: 'index.html?after=crash#nowhere', page: 'home', notice },
    { name: 'an ordinary load with a fragment', address: 'index.html#settings', page: 'home', notice: null },
  ];
  for (const c of cases) {
    const page = await open(READY, { address: c.address });
    await page.waitForSelector(`.nav-item[data-page="${c.page}"][aria-current="page"]`);
    const shown = await page.$$eval('#toast .notice p', (els) => els.map((e) => e.textContent));
    assert.deepEqual(shown, c.notice ? [c.notice] : [], c.name);
    assert.equal(await page.evaluate(() => location.hash), `#${c.page}`, c.name);
    assert.equal(await page.evaluate(() => location.search), '', `${c.name}: a later reload is an ordinary one`);
    await close(page);
  }
  const page = await open(READY);
  await page.click('.nav-item[data-page="news"]');
  await page.waitForSelector('.nav-item[data-page="news"][aria-current="page"]');
  assert.equal(await page.evaluate(() => location.hash), '#news');
  await close(page);
});

test('an error sentence from a command shows in an error toast as it is', async () => {
  const sentence = 'The game is already running.';
  const page = await open({ ...READY, play: { reject: sentence } });
  await page.click('#primary');
  const toast = await page.waitForSelector('#toast .toast.error');
  assert.equal(await toast.textContent(), sentence);
  assert.equal(await toast.getAttribute('role'), 'alert');
  await close(page);
});

test('values from the launcher are shown as text, never as markup', async () => {
  const detail = '<img src=x onerror="window.__pwned=1">Check & "retry"';
  const page = await open({ ...READY, launcher_state: { value: { readiness: { kind: 'no_runtime', detail } } } });
  assert.equal(await page.textContent('#detail'), detail);
  assert.equal(await page.$('#view img[src="x"]'), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await close(page);
});

test('without game files the first page is Setup in the full shell', async () => {
  const page = await open({ ...READY, launcher_state: { value: { readiness: { kind: 'no_files', detail: '' } } } });
  await page.waitForSelector('#view h1.setup-title:has-text("Choose your game files")');
  assert.equal(await page.getAttribute('body', 'data-shell'), 'full');
  assert.equal(await page.isVisible('#nav'), false);
  await close(page);
});

test('a failed launcher_state still opens Home, offering to try again', async () => {
  const page = await open({ ...READY, launcher_state: { reject: 'The launcher state could not be read.' } });
  assert.equal(await page.textContent('#primary'), 'Try again');
  assert.equal(await page.textContent('#detail'), 'The launcher state could not be read.');
  await close(page);
});

test('a page that fails to render shows its error in a danger banner, and the navigation still works', async () => {
  const page = await open({ ...READY, read_settings: { reject: 'brv.ini could not be read: <locked>' } });
  for (const id of ['linkplay', 'settings']) {
    await page.click(`.nav-item[data-page="${id}"]`);
    await page.waitForSelector('#view .page .banner.danger');
    assert.equal(await page.textContent('#view .page .banner.danger'), 'brv.ini could not be read: <locked>', id);
  }
  await page.click('.nav-item[data-page="home"]');
  await page.waitForSelector('#view #primary');
  page.errors.length = 0;  // the failed renders are logged, as they should be
  await close(page);
});

test('a page still rendering when the next is chosen never shows, and its late answer changes nothing', async () => {
  const page = await open({ ...READY, read_settings: { hold: true } }, { clock: true });
  // The router's wait for a slow page stands still until the clock is run.
  await pauseClock(page);
  // Home asks too; Settings' own call is the newest held one.
  const before = await page.evaluate(() => window.__held('read_settings'));
  await page.click('.nav-item[data-page="settings"]');
  await page.waitForFunction((n) => window.__held('read_settings') === n + 1, before);
  await page.click('.nav-item[data-page="news"]');
  await page.waitForSelector('#view .news-page');
  await page.evaluate(() => {
    while (window.__settle('read_settings', { value: { brv: {}, controls: {}, controls_exists: true, game_dir: '/g' } }));
  });
  // Settings' render goes on to its own queries once it has the settings.
  await page.waitForFunction(() => window.__calls.some(([n]) => n === 'repair_last'));
  await page.clock.runFor(500);
  assert.equal(await page.$('#view .page.settings'), null);
  assert.equal(await page.$$eval('#view > .page-host', (els) => els.length), 1);
  assert.equal(await page.getAttribute('.nav-item[data-page="news"]', 'aria-current'), 'page');
  await close(page);
});

test('the theme: an unknown stored id means sunrise, and the button cycles and stores it', async () => {
  const page = await open(READY, { theme: 'neon' });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'sunrise');
  const seen = [];
  // Each theme's own background and art position, and its accent: Ombrel's
  // Camp keeps the dusk accent.
  const tokens = () => page.evaluate(() => {
    const css = getComputedStyle(document.documentElement);
    return ['--bg', '--accent', '--on-accent', '--danger', '--focus', '--art-pos'].map((t) => css.getPropertyValue(t).trim()).join(' ');
  });
  for (let i = 0; i < 3; i++) {
    await page.click('#theme-btn');
    seen.push([await page.getAttribute('html', 'data-theme'), await page.evaluate(() => localStorage.getItem('theme')),
      await page.textContent('#theme-btn .nav-label'), await tokens()]);
  }
  assert.deepEqual(seen, [
    ['dusk', 'dusk', 'Colours: Dusk', '#0b0f22 #7ee8c1 #06231a #ff9095 #e4fff4 62% 58%'],
    ['ombrel', 'ombrel', "Colours: Ombrel's Camp", '#08201f #7ee8c1 #06231a #ff9095 #e4fff4 50% 56%'],
    ['sunrise', 'sunrise', 'Colours: Sunrise', '#1c1006 #ffc23d #2a1700 #ff7a6b #fff1c9 62% 58%'],
  ]);
  await close(page);
});

test('the testing channel shows its mark and tag beside the wordmark, and its mark alone on the rail', async () => {
  const shown = (page) => page.evaluate(() => ['.brand-mark', '.brand-testing-mark', '.brand-wordmark', '.brand-tag']
    .filter((s) => document.querySelector(s).checkVisibility()));
  const stable = await open(READY);
  assert.deepEqual(await shown(stable), ['.brand-wordmark']);
  await stable.setViewportSize({ width: 999, height: 600 });
  assert.deepEqual(await shown(stable), ['.brand-mark']);
  await close(stable);

  const page = await open({ ...READY, get_config: { value: { channel: 'Testing' } } });
  await page.waitForSelector('html[data-channel="testing"]');
  assert.deepEqual(await shown(page), ['.brand-testing-mark', '.brand-wordmark', '.brand-tag']);
  const brand = await page.$eval('.brand', (b) => [b.scrollWidth, b.clientWidth]);
  assert.ok(brand[0] <= brand[1], `the brand fits its column: ${brand}`);
  await page.setViewportSize({ width: 999, height: 600 });
  assert.deepEqual(await shown(page), ['.brand-testing-mark']);
  await close(page);
});

test('on a Mac the system draws the window buttons', async () => {
  const page = await open(READY, { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15' });
  assert.equal(await page.getAttribute('html', 'data-os'), 'mac');
  assert.equal(await page.$$eval('#winbtns .win-btn', (els) => els.length), 0);
  await close(page);
});

test('the window buttons minimise and close the window; the title bar and brand are drag regions', async () => {
  const page = await open(READY);
  await page.click('#win-min');
  await page.click('#win-close');
  await page.waitForFunction(() => window.__winCalls.close === 1);
  assert.deepEqual(await page.evaluate(() => window.__winCalls), { minimize: 1, close: 1 });
  // The window shell moves the window from a press on a drag region.
  assert.deepEqual(await page.$$eval('[data-drag-region]', (els) => els.map((e) => e.id || e.className)), ['brand', 'titlebar']);
  await close(page);
});

test('the maximise button becomes Restore once the window is maximised', async () => {
  const page = await open(READY);
  await page.click('#win-max');
  await page.waitForSelector('#win-max[aria-label="Restore"]');
  assert.ok(await page.$('#win-max .i-copy'));
  await page.click('#win-max');
  await page.waitForSelector('#win-max[aria-label="Maximise"]');
  await close(page);
});

test('a running setup shows in the task pill, which leads to Setup', async () => {
  const page = await open(READY);
  await emit(page, 'setup-status', { state: 'running', phase: 'build', done: 1, total: 3, message: '' });
  await page.waitForSelector('#task-pill:not([hidden])');
  assert.equal(await page.textContent('#task-pill .task-name'), 'Setting up');
  assert.equal(await page.textContent('#task-pill .task-pct'), '33%');
  assert.equal(await page.getAttribute('#task-pill', 'aria-label'), 'Setting up, 33%');
  await page.click('#task-pill');
  await page.waitForSelector('#view h1.setup-title:has-text("Setting up")');
  assert.equal(await page.getAttribute('body', 'data-shell'), '', 'not the first-run shell');
  await close(page);
});

test('below 1000 px the navigation is a rail', async () => {
  const page = await open(READY, { width: 999, height: 600 });
  assert.equal(await page.$eval('#nav', (n) => n.getBoundingClientRect().width), 68);
  assert.equal(await page.isVisible('.nav-item[data-page="home"] .nav-label'), false);
  await page.setViewportSize({ width: 1000, height: 600 });
  assert.equal(await page.$eval('#nav', (n) => n.getBoundingClientRect().width), 224);
  await close(page);
});

// The widgets and dialogs through the page's own module.
// `fn` finds the module as window.__ui.
async function withUi(page, fn) {
  const ui = fs.readdirSync(path.join(dist, 'assets')).find((f) => /^ui-.{8}\.js$/.test(f));
  await page.evaluate(async (url) => { window.__ui = await import(url); }, `/assets/${ui}`);
  return page.evaluate(fn);
}

test('widgets: unknown select values stay shown, range fills clamp, labels bind to rows', async () => {
  const page = await open(READY);
  const r = await withUi(page, () => { const m = window.__ui;
    const host = document.createElement('div');
    host.innerHTML = m.selectControl('s', [['a', 'A'], 'b'], 'zz') + m.selectControl('t', ['a'], '');
    const fill = [m.rangeControl('r', 0, 10, 5), m.rangeControl('r', 3, 3, 3), m.rangeControl('r', 0, 10, -4),
      m.rangeControl('r', 0, 10, 40)].map((h) => /--pct: ([^"]+)/.exec(h)[1]);
    const row = m.row('Mode', m.segmented('mode', [['x', 'X'], { value: 'y', label: 'Y', disabled: true }], 'x'));
    const rowHost = document.createElement('div');
    rowHost.innerHTML = row + m.row('Name', m.textInput('name', '<b>', 'Name'));
    const labels = [...rowHost.querySelectorAll('.row-label')];
    return {
      options: [...host.querySelectorAll('#s option')].map((o) => [o.value, o.textContent, o.selected]),
      emptyExtra: host.querySelectorAll('#t option').length,
      fill,
      segLabelledBy: rowHost.querySelector('.seg').getAttribute('aria-labelledby') === labels[0].id,
      disabled: rowHost.querySelector('input[value="y"]').disabled,
      forName: labels[1].getAttribute('for'),
      value: rowHost.querySelector('#name').value,
    };
  });
  assert.deepEqual(r.options, [['a', 'A', false], ['b', 'b', false], ['zz', 'zz', true]]);
  assert.equal(r.emptyExtra, 1);
  assert.deepEqual(r.fill, ['50%', '0%', '0%', '100%']);
  assert.ok(r.segLabelledBy);
  assert.ok(r.disabled);
  assert.equal(r.forName, 'name');
  assert.equal(r.value, '<b>');
  await close(page);
});

test('toasts: a fourth removes the oldest at once', async () => {
  const page = await open(READY);
  const texts = await withUi(page, () => { const m = window.__ui;
    for (const t of ['one', 'two', 'three', 'four']) m.toast(t, 'ok');
    return [...document.querySelectorAll('#toast .toast')].map((e) => e.textContent);
  });
  assert.deepEqual(texts, ['two', 'three', 'four']);
  await close(page);
});

test('toasts: an error stays 7 s with the alert role, others 3.5 s as status, a given time wins', async () => {
  const page = await open(READY, { clock: true });
  await pauseClock(page);
  await withUi(page, () => {
    document.getElementById('toast').replaceChildren();
    const m = window.__ui;
    m.toast('<b>bad</b>', 'error');
    m.toast('plain', '');
    m.toast('quick', 'ok', 1000);
  });
  const shown = () => page.$$eval('#toast .toast', (els) => els.map((e) => `${e.getAttribute('role')}:${e.textContent}`));
  assert.deepEqual(await shown(), ['alert:<b>bad</b>', 'status:plain', 'status:quick']);
  const seen = [];
  for (const ms of [1100, 2500, 3500]) {
    await page.clock.runFor(ms);
    seen.push(await shown());
  }
  // 1.1 s, 3.6 s and 7.1 s after they came.
  assert.deepEqual(seen, [['alert:<b>bad</b>', 'status:plain'], ['alert:<b>bad</b>'], []]);
  await close(page);
});

test('dialogs: danger focuses Cancel, alert has only OK, ask trims and Escape gives null', async () => {
  const page = await open(READY);
  await withUi(page, () => { const m = window.__ui; window.__answer = m.confirmDialog({ title: 'Delete?', danger: true }); });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__answer), false);

  await withUi(page, () => { const m = window.__ui; window.__answer = m.confirmDialog({ title: 'Note', body: 'x', alert: true, ok: 'Close' }); });
  assert.equal(await page.$$eval('dialog [data-answer=""]', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Close');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__answer), true);

  await withUi(page, () => { const m = window.__ui; window.__answer = m.askDialog({ title: 'Name' }); });
  await page.keyboard.type('   ');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__answer), '');

  await withUi(page, () => { const m = window.__ui; window.__answer = m.askDialog({ title: 'Name', value: 'Ann' }); });
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__answer), null);
  assert.equal(await page.$$eval('dialog', (d) => d.length), 0, 'closed dialogs are removed');
  await close(page);
});

test('keys: Tab goes round a dialog and the page, and the scrolling keys scroll the view', async () => {
  const page = await open(READY, { height: 440 });
  await withUi(page, () => { window.__answer = window.__ui.confirmDialog({ title: 'Set up again?', ok: 'Set up' }); });
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  assert.equal(await focused(), 'Set up');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Cancel', 'Tab past the last button leaves the dialog');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Set up');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__answer), false);

  // Round the page: from the last stop (the close button) to the first.
  await page.focus('#win-close');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Home');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'win-close');

  await page.click('.nav-item[data-page="settings"]');
  await page.waitForSelector('.page.settings #settings-body .row-item');
  await page.evaluate(() => document.activeElement.blur());
  const top = () => page.evaluate(() => document.getElementById('view').scrollTop);
  let was = await top();
  for (const [key, way] of [['ArrowDown', 1], ['ArrowUp', -1], ['PageDown', 1], ['PageUp', -1], ['Space', 1], ['Shift+Space', -1],
    ['End', 1], ['Home', -1]]) {
    await page.keyboard.press(key);
    const now = await top();
    assert.ok(way > 0 ? now > was : now < was, `${key}: ${was} to ${now}`);
    was = now;
  }
  await close(page);
});
