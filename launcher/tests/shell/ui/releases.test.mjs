// Release names, versions, dates, the Markdown subset of the notes and the
// grouping of Testing builds, through the page's own module.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, open, close, loadModule, READY } from './harness.mjs';

useBrowser();

let page;
before(async () => {
  page = await open(READY);
  await loadModule(page, 'releases');
});
after(async () => {
  await close(page);
});

const run = (fn, arg) => page.evaluate(fn, arg);
const md = (notes, opts) => run(([n, o]) => window.__m.renderMarkdown(n, o), [notes, opts || {}]);

test('versions order as Semantic Versioning says', async () => {
  const cases = [
    ['1.0.0', '1.0.0-rc.1', true],
    ['1.0.0-alpha', '1.0.0-alpha.1', false],
    ['1.0.0-alpha.1', '1.0.0-alpha', true],
    ['v2', '1.9.9', true],
    ['1.2.0', '1.2.0', false],
    ['1.1.0-beta.10', '1.1.0-beta.2', true],
    ['1.0.0-beta', '1.0.0-11', true],
    ['1.0.0+build.9', '1.0.0+build.1', false],
    ['1.x.3', '1.0.2', true],
    ['1.0', '1.0.0', false],
  ];
  const got = await run((c) => c.map(([a, b]) => window.__m.isNewerVersion(a, b)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]), JSON.stringify(cases));
});

test('release names give the version and the build label', async () => {
  const cases = [
    [['Korvane 1.4.0 (build launcher: 2025.02.01, game 2.0.1a)', 'v1.4.0'], { version: '1.4.0', build: '2025.02.01' }],
    [['Testing 1.5.0-beta.2+exp', 'v1.5.0-beta.2'], { version: '1.5.0-beta.2+exp', build: '' }],
    [['Spring release', 'v0.9.1'], { version: '0.9.1', build: '' }],
    [['', 'nightly'], { version: 'nightly', build: '' }],
  ];
  const got = await run((c) => c.map(([[n, t]]) => window.__m.parseReleaseName(n, t)), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test('release dates in US English, empty when not a date', async () => {
  const got = await run(() => [
    window.__m.formatReleaseDate('2025-03-04T12:00:00'),
    window.__m.formatReleaseDate('2025-03-04T12:00:00', 'long'),
    window.__m.formatReleaseDate('soon'),
    window.__m.formatReleaseDate(''),
    window.__m.formatReleaseDate(null),
  ]);
  assert.deepEqual(got, ['Mar 4, 2025', 'March 4, 2025', '', '', '']);
});

test('inline text: emphasis, code spans, links to the release host only, issue numbers', async () => {
  const cases = [
    ['**bold** and *em*', '<p><strong>bold</strong> and <em>em</em></p>'],
    ['a*b*c stays', '<p>a*b*c stays</p>'],
    ['`a *b* <c>` and ``x`y``', '<p><code>a *b* &lt;c&gt;</code> and <code>x`y</code></p>'],
    ['see #42 and x#7 and &#42;1', '<p>see <a data-url="https://github.com/korvane/korvane/issues/42" role="link" tabindex="0" ' +
      'title="https://github.com/korvane/korvane/issues/42">#42</a> and x#7 and &amp;#42;1</p>'],
    ['[**notes**](https://github.com/k/r/releases "Title")',
      '<p><a data-url="https://github.com/k/r/releases" role="link" tabindex="0" title="https://github.com/k/r/releases">' +
      '<strong>notes</strong></a></p>'],
    ['[wiki](https://github.com/k/r/wiki/A_(b))', '<p><a data-url="https://github.com/k/r/wiki/A_(b)" role="link" ' +
      'tabindex="0" title="https://github.com/k/r/wiki/A_(b)">wiki</a></p>'],
    ['[elsewhere](https://example.com/x) [amp](https://github.com/a?x=1&y=2) ![shot](https://github.com/a.png)',
      '<p>elsewhere amp shot</p>'],
    ['[js](javascript:alert(1)) <script>x</script>', '<p>js &lt;script&gt;x&lt;/script&gt;</p>'],
  ];
  for (const [notes, want] of cases) assert.equal(await md(notes), want, notes);
});

test('blocks: headings, lists with one nested level, code, rules and tables', async () => {
  const cases = [
    ['# One #\n#### Four\nText\nmore text', '<h3>One</h3>\n<h4>Four</h4>\n<p>Text more text</p>'],
    ['- a\n  - a1\n    - a2\n- b\n  continued', '<ul><li>a<ul><li>a1</li><li>a2</li></ul></li><li>b continued</li></ul>'],
    ['- a\n\n  - a1\n\nAfter', '<ul><li>a<ul><li>a1</li></ul></li></ul>\n<p>After</p>'],
    ['- a\n\nParagraph', '<ul><li>a</li></ul>\n<p>Paragraph</p>'],
    ['- a\n- - -\n* * *', '<ul><li>a</li></ul>\n<hr>\n<hr>'],
    ['```js\nlet a = "<b>";\n\n  *x*\n```\nafter', '<pre><code>let a = &quot;&lt;b&gt;&quot;;\n\n  *x*</code></pre>\n<p>after</p>'],
    ['~~~~\nunclosed ~~~', '<pre><code>unclosed ~~~</code></pre>'],
    ['| A | B |\n|:--|--:|\n| 1 | *2* |\n|3|4|\nend', '<div class="md-table"><table><thead><tr><th>A</th><th>B</th></tr></thead>' +
      '<tbody><tr><td>1</td><td><em>2</em></td></tr><tr><td>3</td><td>4</td></tr></tbody></table></div>\n<p>end</p>'],
    ['a | b\nnot a separator', '<p>a | b not a separator</p>'],
    ['\u0001\u0007text\r\nline', '<p>text line</p>'],
  ];
  for (const [notes, want] of cases) assert.equal(await md(notes), want, JSON.stringify(notes));
});

test('the title heading is dropped, and warn puts known problems and test requests first', async () => {
  assert.equal(await md('# Korvane v1.2.0\n\nOnly this.', { title: '1.2.0' }), '<p>Only this.</p>');
  assert.equal(await md('# Other\n\nText', { title: '1.2.0' }), '<h3>Other</h3>\n<p>Text</p>');
  const notes = 'Lead.\n\n## Changes\n- c\n\n## What to test\n- t\n\n## Known problems\n- k\n\n## Regressionsfixed\n- r';
  assert.equal(await md(notes, { warn: true }),
    '<section class="md-warn"><h3>Known problems</h3>\n<ul><li>k</li></ul></section>\n' +
    '<section class="md-test"><h3>What to test</h3>\n<ul><li>t</li></ul></section>\n' +
    '<p>Lead.</p>\n<h3>Changes</h3>\n<ul><li>c</li></ul>\n<h3>Regressionsfixed</h3>\n<ul><li>r</li></ul>');
});

test('summaries: the highlights list, else the first sentence of the notes', async () => {
  const cases = [
    [['Fixes the **menu**. Also more! Done', 2], ['Fixes the menu.']],
    [['## Highlights\nIntro\n- one [link](https://x)\n- `two`\n- three\n## Other\n- no', 2], ['one link', 'two']],
    [["---\n### What’s New\n\n- *fast* setup", 1], ['fast setup']],
    [['## Notes\n- Item one. More', 2], ['Item one.']],
    [['No stop at the end', 2], ['No stop at the end']],
    [['```\ncode only\n```', 2], []],
  ];
  const got = await run((c) => c.map(([[n, k]]) => window.__m.releaseSummary(n, k)), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test('sections by heading name, to the next heading of level 2 to 4', async () => {
  const notes = '# T\n## Regressions in beta\n- r\n##### deep\n- d\n### Next\n- n';
  const got = await run((n) => [window.__m.markdownSection(n, 'regressions'), window.__m.markdownSection(n, 'missing')], notes);
  assert.deepEqual(got, ['## Regressions in beta\n- r\n##### deep\n- d', '']);
});

test('Testing builds: the prereleases newer than the newest stable, newest first, with a digest entry', async () => {
  const releases = [
    { tag: 'v1.1.0-beta.2', name: '1.1.0-beta.2', date: '2025-02-02T12:00:00', prerelease: true,
      body: '## Known problems\n- flicker\n## What to test\n- co-op\n## Other\n- x' },
    { tag: 'v1.1.0-beta.10', name: '1.1.0-beta.10', date: '', prerelease: true, body: 'Line 1\nLine 2' },
    { tag: 'v1.0.0', name: '1.0.0', date: '2025-01-01T12:00:00', prerelease: false, body: '' },
    { tag: 'v0.9.0-rc.1', name: '0.9.0-rc.1', date: '', prerelease: true, body: '' },
  ];
  const got = await run((r) => {
    const groups = window.__m.releaseGroups(r);
    return {
      groups: groups.map((g) => [g.id, g.label, g.items.map((x) => x.tag)]),
      entry: window.__m.testingEntry(r),
      none: window.__m.releaseGroups(r.filter((x) => !x.prerelease)).map((g) => [g.id, g.items.length]),
      noStable: window.__m.testingBuilds(r.filter((x) => x.prerelease)).map((x) => x.tag),
    };
  }, releases);
  assert.deepEqual(got.groups, [
    ['testing', 'Testing', ['__testing', 'v1.1.0-beta.10', 'v1.1.0-beta.2']],
    ['releases', 'Releases', ['v1.0.0', 'v0.9.0-rc.1']],
  ]);
  assert.deepEqual(got.none, [['', 1]]);
  assert.deepEqual(got.noStable, ['v1.1.0-beta.10', 'v1.1.0-beta.2', 'v0.9.0-rc.1']);
  assert.equal(got.entry.count, 2);
  assert.equal(got.entry.date, '');
  assert.equal(got.entry.body,
    '### 1.1.0-beta.10\n\nLine 1\nLine 2\n\n---\n\n### 1.1.0-beta.2 (Feb 2, 2025)\n\n' +
    '## Known problems\n- flicker\n\n## What to test\n- co-op\n');
});
