// The What's New page: the grouped release list, the shown notes, links,
// the update button and the empty state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, open, close, calls, toastTexts, shot, READY } from './harness.mjs';

useBrowser();

const RELEASES = [
  { tag: 'v1.2.0-beta.2', name: 'Korvane 1.2.0-beta.2', date: '2025-03-02T12:00:00', prerelease: true,
    url: 'https://github.com/korvane/korvane/releases/tag/v1.2.0-beta.2',
    body: '# v1.2.0-beta.2\n\nBeta notes with [a link](https://github.com/korvane/korvane/pull/9) and #77.\n\n## Known problems\n- Flicker.' },
  { tag: 'v1.1.0', name: 'Korvane 1.1.0 (build launcher: 2025.02.01)', date: '2025-02-01T12:00:00', prerelease: false,
    url: 'https://github.com/korvane/korvane/releases/tag/v1.1.0', body: '## Changes\n- <b>Faster</b> & **safer**.' },
  { tag: 'v1.0.0', name: 'Korvane 1.0.0', date: '2025-01-01T12:00:00', prerelease: false, url: 'https://example.com/r', body: 'First.' },
];
const OFFERED = { tag: 'v1.1.0', name: 'Korvane 1.1.0', url: '', size: 1 };

const listed = (page) => page.$$eval('#list > *', (els) => els.map((e) => (e.classList.contains('note-group')
  ? `[${e.textContent}]`
  : `${e.dataset.tag}${e.getAttribute('aria-current') ? '*' : ''}:${e.tabIndex}:${e.querySelector('.note-mark')?.textContent || ''}`)));

async function openNews(answers, opts) {
  const page = await open({ ...READY, ...answers }, opts);
  await page.click('.nav-item[data-page="news"]');
  return page;
}

test('the list groups the Testing builds and marks the update, the installed and the Testing releases', async () => {
  const page = await openNews({ get_releases: { value: { releases: RELEASES, update: OFFERED } } }, { width: 1200, height: 760, art: true });
  await page.waitForSelector('#split:not([hidden])');
  assert.deepEqual(await listed(page), ['[TESTING]', '__testing:-1:Testing', 'v1.2.0-beta.2*:0:Testing', '[RELEASES]',
    'v1.1.0:-1:Update', 'v1.0.0:-1:Installed']);
  assert.equal(await page.textContent('.note-item[data-tag="__testing"] .note-item-sub'), '1 Testing buildTesting');
  assert.equal(await page.textContent('#head h1'), '1.2.0-beta.2');
  assert.equal(await page.textContent('#head .note-date'), 'March 2, 2025');
  assert.match(await page.textContent('#body .md-banner'), /^A Testing build: newer than the latest stable release/);
  assert.deepEqual(await page.$$eval('#body > *', (els) => els.map((e) => `${e.tagName.toLowerCase()}.${e.className}`)),
    ['p.md-banner', 'section.md-warn', 'p.'], 'the banner, then known problems, then the rest');
  assert.equal(await page.$('#body h3:has-text("v1.2.0-beta.2")'), null, 'the title heading is dropped');
  await shot(page, 'page-news.png');

  await page.click('.note-item[data-tag="__testing"]');
  assert.equal(await page.textContent('#head h1'), 'All Testing changes');
  assert.equal(await page.textContent('#head p'), 'Every Testing build since the last stable release, newest first');
  assert.equal(await page.textContent('#body section.md-warn h3'), 'Known problems');
  await close(page);
});

test('notes render as text, links open through the launcher, and the update button follows the store', async () => {
  const page = await openNews({ get_releases: { value: { releases: RELEASES, update: OFFERED } },
    open_release_url: { seq: [{ value: null }, { reject: 'That link cannot be opened from here.' }] }, install_update: { hold: true } });
  await page.click('.note-item[data-tag="v1.1.0"]');
  assert.equal(await page.innerHTML('#body'), '<h3>Changes</h3>\n<ul><li>&lt;b&gt;Faster&lt;/b&gt; &amp; <strong>safer</strong>.</li></ul>');
  assert.equal(await page.textContent('#head .note-build'), '2025.02.01');
  assert.equal(await page.textContent('#head [data-act="update"]'), 'Update');
  await page.click('#head [data-url]');
  await page.click('#head [data-act="update"]');
  await page.waitForSelector('#head [data-act="update"]:disabled:has-text("Updating")');
  assert.equal(await page.$('#head .i-loader-circle.spin') !== null, true);

  await page.click('.note-item[data-tag="v1.2.0-beta.2"]');
  await page.focus('#body a[data-url*="pull"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#toast .toast.error');
  assert.deepEqual(await calls(page, 'open_release_url'), [
    { url: 'https://github.com/korvane/korvane/releases/tag/v1.1.0' }, { url: 'https://github.com/korvane/korvane/pull/9' }]);
  assert.deepEqual(await toastTexts(page, 'error'), ['That link cannot be opened from here.']);
  assert.equal(await page.getAttribute('#body a:has-text("#77")', 'data-url'), 'https://github.com/korvane/korvane/issues/77');

  await page.click('.note-item[data-tag="v1.0.0"]');
  assert.equal(await page.$('#head [data-url]'), null, 'no open button for a page on another host');
  assert.equal(await page.$('#head [data-act="update"]'), null, 'no update button for an older release');
  await close(page);
});

test('the list is driven by the arrow keys, Home and End, and keeps each note\'s scroll place', async () => {
  const long = { tag: 'v0.9.0', name: 'Korvane 0.9.0', date: '', prerelease: false, url: '',
    body: Array.from({ length: 80 }, (_, i) => `Paragraph ${i}.`).join('\n\n') };
  const page = await openNews({ get_releases: { value: { releases: [long, ...RELEASES.slice(1)], update: null } } });
  await page.waitForSelector('#split:not([hidden])');
  await page.evaluate(() => { document.getElementById('note').scrollTop = 400; });
  await page.focus('.note-item[aria-current]');
  const keys = [['ArrowDown', 'v1.1.0'], ['ArrowDown', 'v1.0.0'], ['ArrowDown', 'v1.0.0'], ['Home', 'v0.9.0'], ['End', 'v1.0.0'],
    ['ArrowUp', 'v1.1.0']];
  for (const [key, tag] of keys) {
    await page.keyboard.press(key);
    assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.tag, document.querySelector('.note-item[aria-current]').dataset.tag]),
      [tag, tag], key);
  }
  await page.keyboard.press('Home');
  assert.equal(await page.evaluate(() => document.getElementById('note').scrollTop), 400, 'the old place comes back');
  await close(page);
});

test('asked for a release from Home, the page shows it; an unknown tag shows the newest', async () => {
  const page = await open({ ...READY, get_releases: { value: { releases: RELEASES, update: null } } }, { width: 1300, height: 800 });
  await page.click('#news .release[data-tag="v1.0.0"]');
  await page.waitForSelector('.note-item[data-tag="v1.0.0"][aria-current]');
  assert.equal(await page.textContent('#body'), 'First.');
  await page.click('.nav-item[data-page="home"]');
  await page.evaluate(() => document.querySelector('#news .release').setAttribute('data-tag', 'v9.9.9'));
  await page.click('#news .release');
  await page.waitForSelector('.note-item[data-tag="v1.2.0-beta.2"][aria-current]');
  await close(page);
});

test('without releases the page offers to try again, which asks the launcher afresh', async () => {
  const page = await openNews({ get_releases: { seq: [{ value: { releases: [], update: null } }, { value: { releases: [], update: null } },
    { value: { releases: [], update: null } }, { hold: true }, { value: { releases: RELEASES, update: null } }] } });
  await page.waitForSelector('#empty:not([hidden])');
  assert.equal(await page.textContent('#empty p'), 'Patch notes load when you are online.');
  const before = (await calls(page, 'get_releases')).length;
  await page.click('#retry');
  assert.equal(await page.isHidden('#empty'), true, 'hidden while loading');
  assert.equal(await page.isDisabled('#retry'), true);
  await page.evaluate(() => window.__settle('get_releases', { reject: 'offline' }));
  await page.waitForSelector('#empty:not([hidden])');
  assert.equal(await page.isEnabled('#retry'), true);
  // The failed try says so: the empty state alone looks as if nothing happened.
  await page.waitForSelector('#toast .toast.error');
  assert.deepEqual(await toastTexts(page, 'error'),
    ['The patch notes could not be loaded. Check your connection and try again.']);
  await page.click('#retry');
  await page.waitForSelector('#split:not([hidden])');
  assert.deepEqual((await calls(page, 'get_releases')).slice(before), [{ refresh: true }, { refresh: true }]);
  await close(page);
});
