// Release names, versions, dates and notes: a small, safe Markdown subset
// (everything escaped; links only to the code-hosting service, opened
// through the launcher) and the grouping of Testing builds.
import { escapeHtml } from './html.js';
import { ISSUES_URL, WEB_PREFIX } from './project.js';

// --- names, versions, dates ----------------------------------------------------

export function parseReleaseName(name, tag) {
  const text = String(name ?? '');
  const m = /\d+\.\d+[A-Za-z0-9_.+-]*/.exec(text);
  const version = m ? m[0] : String(tag ?? '').replace(/^v/, '');
  const b = /\(build\s*[^\s:,)]*:([^,)]*)/.exec(text);
  return { version, build: b ? b[1].trim() : '' };
}

function parseVersion(text) {
  let v = String(text ?? '').trim().replace(/^v/, '');
  const plus = v.indexOf('+');
  if (plus >= 0) v = v.slice(0, plus);
  const dash = v.indexOf('-');
  const core = dash >= 0 ? v.slice(0, dash) : v;
  const pre = dash >= 0 ? v.slice(dash + 1) : null;
  const nums = core.split('.').map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  return { nums, pre: pre === null ? null : pre.split('.') };
}

function comparePre(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if (i >= a.length) return -1;
    if (i >= b.length) return 1;
    const x = a[i];
    const y = b[i];
    const xn = /^\d+$/.test(x);
    const yn = /^\d+$/.test(y);
    if (xn && yn) {
      if (Number(x) !== Number(y)) return Number(x) < Number(y) ? -1 : 1;
    } else if (xn !== yn) {
      return xn ? -1 : 1;
    } else if (x !== y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

export function compareVersions(a, b) {
  const x = parseVersion(a);
  const y = parseVersion(b);
  for (let i = 0; i < Math.max(x.nums.length, y.nums.length); i++) {
    const p = x.nums[i] || 0;
    const q = y.nums[i] || 0;
    if (p !== q) return p < q ? -1 : 1;
  }
  if (x.pre === null || y.pre === null) {
    if (x.pre === y.pre) return 0;
    return x.pre === null ? 1 : -1;
  }
  return comparePre(x.pre, y.pre);
}

export function isNewerVersion(a, b) {
  return compareVersions(a, b) > 0;
}

export function formatReleaseDate(text, month = 'short') {
  if (text === null || text === undefined || text === '') return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString('en-US', { month: month === 'long' ? 'long' : 'short', day: 'numeric', year: 'numeric' });
}

// --- Markdown blocks -----------------------------------------------------------

const FENCE = /^\s*(`{3,}|~{3,})/;
const HEADING = /^(#{1,6})\s+(.*)$/;
const RULE = /^\s*([-*_])(?:\s*\1){2,}\s*$/;
const ITEM = /^(\s*)[-*]\s+(\S.*)$/;

const isBlank = (line) => /^\s*$/.test(line);
const indentOf = (s) => s.replace(/\t/g, '    ').length;

function tableCells(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => c.trim());
}

function isSeparatorRow(line) {
  if (line === undefined || !line.includes('-')) return false;
  return tableCells(line).every((c) => /^:?-+:?$/.test(c));
}

function startsTable(lines, i) {
  return lines[i].includes('|') && i + 1 < lines.length && lines[i + 1].includes('|') && isSeparatorRow(lines[i + 1]);
}

function isItem(line) {
  return !RULE.test(line) && ITEM.test(line);
}

// The kind of block the line at i starts, or 'paragraph'.
function blockKind(lines, i) {
  const line = lines[i];
  if (FENCE.test(line)) return 'code';
  if (HEADING.test(line)) return 'heading';
  if (RULE.test(line)) return 'rule';
  if (ITEM.test(line)) return 'list';
  if (startsTable(lines, i)) return 'table';
  return 'paragraph';
}

function parseList(lines, start) {
  const base = indentOf(ITEM.exec(lines[start])[1]);
  const items = [];
  let newest = null;
  let i = start;
  for (; i < lines.length; i++) {
    const line = lines[i];
    if (isBlank(line)) {
      let j = i + 1;
      while (j < lines.length && isBlank(lines[j])) j++;
      if (j < lines.length && (isItem(lines[j]) || /^ {2,}/.test(lines[j]))) {
        i = j - 1;
        continue;
      }
      break;
    }
    if (RULE.test(line)) break;
    const m = ITEM.exec(line);
    if (m) {
      const item = { text: m[2].trim(), sub: [] };
      if (items.length && indentOf(m[1]) >= base + 2) items[items.length - 1].sub.push(item);
      else items.push(item);
      newest = item;
      continue;
    }
    if (i > start && blockKind(lines, i) !== 'paragraph') break;
    newest.text += ` ${line.trim()}`;
  }
  return { block: { type: 'list', items }, next: i };
}

export function parseMarkdown(notes) {
  // eslint-disable-next-line no-control-regex
  const text = String(notes ?? '').replace(/[\u0000-\u0008]/g, '');
  const lines = text.split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
  const blocks = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (isBlank(line)) {
      i++;
      continue;
    }
    const kind = blockKind(lines, i);
    if (kind === 'code') {
      const fence = FENCE.exec(line)[1];
      const close = new RegExp(`^\\s*\\${fence[0]}{${fence.length},}\\s*$`);
      const body = [];
      i++;
      while (i < lines.length && !close.test(lines[i])) body.push(lines[i++]);
      i++;
      blocks.push({ type: 'code', text: body.join('\n') });
    } else if (kind === 'heading') {
      const m = HEADING.exec(line);
      blocks.push({ type: 'heading', level: m[1].length, text: m[2].replace(/[\s#]+$/, '') });
      i++;
    } else if (kind === 'rule') {
      blocks.push({ type: 'rule' });
      i++;
    } else if (kind === 'list') {
      const { block, next } = parseList(lines, i);
      blocks.push(block);
      i = next;
    } else if (kind === 'table') {
      const head = tableCells(line);
      const rows = [];
      i += 2;
      while (i < lines.length && lines[i].includes('|')) rows.push(tableCells(lines[i++]));
      blocks.push({ type: 'table', head, rows });
    } else {
      const parts = [line.trim()];
      i++;
      while (i < lines.length && !isBlank(lines[i]) && blockKind(lines, i) === 'paragraph') parts.push(lines[i++].trim());
      blocks.push({ type: 'paragraph', text: parts.join(' ') });
    }
  }
  return blocks;
}

// --- inline text -----------------------------------------------------------------

const UNESCAPE = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };
const unescapeHtml = (s) => s.replace(/&(?:amp|lt|gt|quot|#39);/g, (e) => UNESCAPE[e]);

function allowedTarget(url) {
  return url.startsWith(WEB_PREFIX) && !/[\s&\\]/.test(url);
}

function emphasis(text) {
  return text
    .replace(/\*\*(?!\s)(.+?)(?<!\s)\*\*/g, '<strong>$1</strong>')
    .replace(/(?<![\p{L}\p{N}*])\*(?![\s*])(.+?)(?<![\s*])\*(?![\p{L}\p{N}*])/gu, '<em>$1</em>');
}

function linkMarkup(url, label) {
  const u = escapeHtml(url);
  return `<a data-url="${u}" role="link" tabindex="0" title="${u}">${label}</a>`;
}

// Reads "(target "title")" at s[i] === '('; the target and the index after ')'.
function readTarget(s, i) {
  let j = i + 1;
  let depth = 0;
  let target = '';
  for (; j < s.length; j++) {
    const c = s[j];
    if (c === '(') {
      if (depth === 1) return null;
      depth++;
    } else if (c === ')') {
      if (depth === 0) break;
      depth--;
    } else if (/\s/.test(c) && depth === 0) {
      break;
    }
    target += c;
  }
  const rest = /^\s*(?:&quot;.*?&quot;\s*)?\)/.exec(s.slice(j));
  if (!rest) return null;
  return { target, end: j + rest[0].length };
}

export function renderInline(raw) {
  const kept = [];
  const keep = (markup) => `\u0001${kept.push(markup) - 1}\u0002`;
  let s = escapeHtml(raw);

  // Code spans: a run of backticks closed by a run of the same length.
  let out = '';
  for (let i = 0; i < s.length;) {
    if (s[i] !== '`') {
      out += s[i++];
      continue;
    }
    let n = 0;
    while (s[i + n] === '`') n++;
    let close = -1;
    for (let j = i + n; j < s.length;) {
      if (s[j] !== '`') {
        j++;
        continue;
      }
      let m = 0;
      while (s[j + m] === '`') m++;
      if (m === n) {
        close = j;
        break;
      }
      j += m;
    }
    if (close < 0) {
      out += s.slice(i, i + n);
      i += n;
      continue;
    }
    out += keep(`<code>${s.slice(i + n, close)}</code>`);
    i = close + n;
  }
  s = out;

  // Links and images.
  out = '';
  for (let i = 0; i < s.length;) {
    const image = s[i] === '!' && s[i + 1] === '[';
    const at = image ? i + 1 : i;
    if (s[at] !== '[') {
      out += s[i++];
      continue;
    }
    const closeLabel = s.indexOf(']', at + 1);
    const parsed = closeLabel > 0 && s[closeLabel + 1] === '(' ? readTarget(s, closeLabel + 1) : null;
    if (!parsed) {
      out += s[i++];
      continue;
    }
    const label = s.slice(at + 1, closeLabel);
    const url = unescapeHtml(parsed.target);
    if (!image && allowedTarget(url)) out += keep(linkMarkup(url, emphasis(label)));
    else out += label;
    i = parsed.end;
  }
  s = out;

  // Issue references.
  s = s.replace(/(^|[^\p{L}\p{N}_&;#/])#(\d+)/gu, (all, before, n) =>
    `${before}${keep(linkMarkup(`${ISSUES_URL}/${n}`, `#${n}`))}`);

  s = emphasis(s);
  // Put back what was kept aside; a link's label may hold a code span.
  let prev;
  do {
    prev = s;
    s = s.replace(/\u0001(\d+)\u0002/g, (_, k) => kept[Number(k)]);
  } while (s !== prev);
  return s;
}

function plainText(text) {
  return String(text ?? '')
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\*\*/g, '')
    .replace(/`/g, '')
    .replace(/(?<![\p{L}\p{N}*])\*(?![\s*])(.+?)(?<![\s*])\*(?![\p{L}\p{N}*])/gu, '$1');
}

// --- rendering -----------------------------------------------------------------

function renderList(items) {
  return `<ul>${items.map((it) =>
    `<li>${renderInline(it.text)}${it.sub && it.sub.length ? renderList(it.sub) : ''}</li>`).join('')}</ul>`;
}

function renderBlock(b) {
  switch (b.type) {
    case 'heading': {
      const tag = b.level <= 3 ? 'h3' : 'h4';
      return `<${tag}>${renderInline(b.text)}</${tag}>`;
    }
    case 'paragraph': return `<p>${renderInline(b.text)}</p>`;
    case 'list': return renderList(b.items);
    case 'code': return `<pre><code>${escapeHtml(b.text)}</code></pre>`;
    case 'rule': return '<hr>';
    case 'table':
      return `<div class="md-table"><table><thead><tr>${b.head.map((c) => `<th>${renderInline(c)}</th>`).join('')}</tr></thead>` +
        `<tbody>${b.rows.map((r) => `<tr>${r.map((c) => `<td>${renderInline(c)}</td>`).join('')}</tr>`).join('')}</tbody></table></div>`;
    default: return '';
  }
}

const render = (blocks) => blocks.map(renderBlock).join('\n');

export function renderMarkdown(notes, opts = {}) {
  const { title, warn } = opts;
  let blocks = parseMarkdown(notes);
  if (title && blocks.length && blocks[0].type === 'heading' && blocks[0].text.includes(title)) blocks = blocks.slice(1);
  if (!warn) return render(blocks);
  const parts = { lead: [], warn: [], test: [], rest: [] };
  let part = 'lead';
  for (const b of blocks) {
    if (b.type === 'heading') {
      const t = b.text.trim();
      if (/^(regressions|known problems)(?![\p{L}\p{N}_])/iu.test(t)) part = 'warn';
      else if (/^what to test(?![\p{L}\p{N}_])/iu.test(t)) part = 'test';
      else part = 'rest';
    }
    parts[part].push(b);
  }
  const out = [];
  if (parts.warn.length) out.push(`<section class="md-warn">${render(parts.warn)}</section>`);
  if (parts.test.length) out.push(`<section class="md-test">${render(parts.test)}</section>`);
  if (parts.lead.length) out.push(render(parts.lead));
  if (parts.rest.length) out.push(render(parts.rest));
  return out.join('\n');
}

export function markdownSection(notes, name) {
  const lines = String(notes ?? '').split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
  const want = String(name).toLowerCase();
  const heading = (l) => {
    const m = /^(#{2,4})\s+(.*)$/.exec(l);
    return m ? m[2].replace(/[\s#]+$/, '').trim() : null;
  };
  const start = lines.findIndex((l) => {
    const h = heading(l);
    return h !== null && h.toLowerCase().startsWith(want);
  });
  if (start < 0) return '';
  let end = start + 1;
  while (end < lines.length && heading(lines[end]) === null) end++;
  return lines.slice(start, end).join('\n').trim();
}

function firstSentence(text) {
  const m = /^[\s\S]*?[.!?](?=\s|$)/.exec(text);
  return m ? m[0] : text;
}

export function releaseSummary(notes, n = 2) {
  const blocks = parseMarkdown(notes).filter((b) => b.type !== 'rule');
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i];
    if (b.type !== 'heading' || !/^(highlights|what.?s new)$/i.test(b.text.trim())) continue;
    for (let j = i + 1; j < blocks.length && blocks[j].type !== 'heading'; j++) {
      if (blocks[j].type === 'list') return blocks[j].items.slice(0, n).map((it) => plainText(it.text));
    }
  }
  const first = blocks.find((b) => b.type === 'paragraph' || b.type === 'list');
  if (!first) return [];
  const text = first.type === 'paragraph' ? first.text : first.items[0].text;
  return [firstSentence(plainText(text))];
}

// --- Testing builds --------------------------------------------------------------

const versionOf = (r) => parseReleaseName(r.name, r.tag).version;

export function testingBuilds(releases) {
  const list = releases || [];
  let stable = null;
  for (const r of list) {
    if (r.prerelease) continue;
    const v = versionOf(r);
    if (stable === null || isNewerVersion(v, stable)) stable = v;
  }
  return list
    .filter((r) => r.prerelease && (stable === null || isNewerVersion(versionOf(r), stable)))
    .sort((a, b) => compareVersions(versionOf(b), versionOf(a)));
}

function testingDigest(builds) {
  if (!builds.length) return '';
  const parts = builds.map((r) => {
    const date = formatReleaseDate(r.date);
    const head = `### ${versionOf(r)}${date ? ` (${date})` : ''}`;
    const body = r.body || '';
    const sections = [
      markdownSection(body, 'Regressions') || markdownSection(body, 'Known problems'),
      markdownSection(body, 'What to test'),
      markdownSection(body, 'Changes in this build'),
    ].filter(Boolean);
    const text = sections.length ? sections.join('\n\n') : body.trim().split('\n').slice(0, 8).join('\n');
    return `${head}\n\n${text}`;
  });
  return `${parts.join('\n\n---\n\n')}\n`;
}

export function testingEntry(releases) {
  const builds = testingBuilds(releases);
  if (!builds.length) return null;
  return {
    tag: '__testing', virtual: true, name: 'All Testing changes', date: builds[0].date,
    prerelease: true, body: testingDigest(builds), count: builds.length, url: '',
  };
}

export function releaseGroups(releases) {
  const list = releases || [];
  const builds = testingBuilds(list);
  if (!builds.length) return [{ id: '', label: '', items: list }];
  return [
    { id: 'testing', label: 'Testing', items: [testingEntry(list), ...builds] },
    { id: 'releases', label: 'Releases', items: list.filter((r) => !builds.includes(r)) },
  ];
}
