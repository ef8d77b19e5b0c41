// The page in headless Chromium against the built assets, with a stand-in
// for the window shell's bridge that answers commands from a table of
// recorded answers and lets a test send events.
import { after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { createRequire } from 'node:module';

export const dist = process.env.BRV_UI_DIST;
const modules = process.env.BRV_UI_NODE_MODULES;
const chromiumPath = process.env.BRV_CHROMIUM || '/usr/bin/chromium';
assert.ok(dist && fs.existsSync(path.join(dist, 'index.html')), `no built web UI at ${dist}`);
assert.ok(fs.existsSync(chromiumPath), `Chromium is missing at ${chromiumPath} (scripts/deps.sh installs it)`);
const { chromium } = createRequire(path.join(modules, 'x.js'))('playwright-core');

export const artifacts = process.env.BRV_ARTIFACTS || os.tmpdir();
const ORIGIN = 'http://korvane.test';
const POLICY = "default-src 'self'; img-src 'self' data:; media-src 'self'; " +
  "style-src 'self' 'unsafe-inline'; connect-src 'none'; script-src 'self'";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png',
  '.webp': 'image/webp', '.woff2': 'font/woff2' };

// The stand-in bridge. An answer in window.__mock is {value}, {reject}, an
// optional {wait} in ms, {hold: true} (answered later by window.__settle),
// or {seq: [answers]} used one per call (the last one repeats).
const BRIDGE = `(() => {
  const listeners = new Map();
  const held = new Map();
  const counts = new Map();
  let maximized = false;
  window.__calls = [];
  window.__emit = (name, payload) => { for (const cb of [...(listeners.get(name) || [])]) cb(payload); };
  window.__held = (name) => (held.get(name) || []).length;
  window.__settle = (name, answer) => {
    const queue = held.get(name) || [];
    const resolve = queue.shift();
    if (resolve) resolve(answer);
    return Boolean(resolve);
  };
  // Window actions are counted by name in window.__winCalls.
  window.__winCalls = {};
  const counted = (name, fn) => async () => {
    window.__winCalls[name] = (window.__winCalls[name] || 0) + 1;
    return fn();
  };
  const win = {
    minimize: counted('minimize', () => {}),
    toggleMaximize: counted('toggleMaximize', () => { maximized = !maximized; window.__emit('window-resized', {}); }),
    close: counted('close', () => {}),
    startDragging: counted('startDragging', () => {}),
    isMaximized: async () => maximized,
  };
  window.__BRV__ = {
    invoke: async (name, args) => {
      window.__calls.push([name, JSON.parse(JSON.stringify(args === undefined ? {} : args))]);
      const n = counts.get(name) || 0;
      counts.set(name, n + 1);
      let answer = (window.__mock || {})[name];
      if (answer && Array.isArray(answer.seq)) answer = answer.seq[Math.min(n, answer.seq.length - 1)];
      if (answer === undefined) throw 'Command ' + name + ' not found';
      if (answer.hold) {
        answer = await new Promise((r) => { if (!held.has(name)) held.set(name, []); held.get(name).push(r); });
      }
      if (answer.wait) await new Promise((r) => setTimeout(r, answer.wait));
      if ('reject' in answer) throw answer.reject;
      return structuredClone(answer.value);
    },
    listen: async (name, cb) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(cb);
      return () => listeners.get(name).delete(cb);
    },
    window: win,
  };
})();`;

export const IDLE_PROGRESS = { state: 'idle', phase: '', done: 0, total: 0, message: '' };
export const IDLE_GAME = { state: 'idle', code: null, crashed: false, files: [], message: '' };

// A ready game with nothing else going on.
export const READY = {
  launcher_state: { value: { readiness: { kind: 'ready', detail: '' }, version: '1.0.0', updated: false, dump: null } },
  setup_status: { value: { progress: IDLE_PROGRESS, complete: true, started: true, rebuild: false } },
  game_status: { value: IDLE_GAME },
  get_config: { value: { dump_dir: '', gentle_build: false, loose_shaders: false, channel: '' } },
  get_releases: { value: { releases: [], update: null } },
  shader_storage: { value: { complete: true, running: false, mode: 'packed', free_estimate: 0 } },
  read_settings: { value: { brv: {}, controls: {} } },
  profiles_list: { value: { profiles: [{ id: 'p1', name: 'Player' }], active: 'p1' } },
};

export function readiness(kind, detail = '') {
  return { launcher_state: { value: { ...READY.launcher_state.value, readiness: { kind, detail } } } };
}

let browser = null;

function launch() {
  // Playwright gives every launch a fresh profile folder of its own.
  if (!browser) {
    browser = chromium.launch({
      executablePath: chromiumPath,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run'],
      timeout: 30000,
    });
  }
  return browser;
}

// One browser for the test file, started on first use.
export function useBrowser() {
  after(async () => {
    if (browser) await (await browser).close();
  });
}

// Opens the page with the answers; `clock` installs the fake clock first.
// The large paintings are left out unless `art` asks for them: decoding them
// is most of a page load.
// `policy` replaces the page's security policy (tests of escaping relax it);
// `address` is what follows the origin (a query or fragment the window adds).
export async function open(mock, { userAgent, theme, width = 1040, height = 600, clock = false, wait = '#view .page', art = false, policy = POLICY, address = 'index.html' } = {}) {
  const context = await (await launch()).newContext({ viewport: { width, height }, userAgent });
  context.setDefaultTimeout(10000);
  await context.route(`${ORIGIN}/**`, (route) => {
    let p = new URL(route.request().url()).pathname;
    if (p === '/') p = '/index.html';
    const file = path.join(dist, path.normalize(p));
    if (!file.startsWith(dist) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    if (!art && p.endsWith('.webp')) return route.fulfill({ status: 404, body: 'left out' });
    const headers = p.endsWith('.html') && policy ? { 'Content-Security-Policy': policy } : {};
    return route.fulfill({ body: fs.readFileSync(file), contentType: TYPES[path.extname(p)], headers });
  });
  await context.addInitScript({ content: BRIDGE });
  await context.addInitScript((m) => { window.__mock = m; }, mock);
  if (theme !== undefined) await context.addInitScript((t) => localStorage.setItem('theme', t), theme);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${ORIGIN}/${address}`);
  if (wait) await page.waitForSelector(wait);
  page.errors = errors;
  return page;
}

// Stops the fake clock where it stands (after a short jump): an installed
// clock still runs with real time, so a loaded machine would otherwise fire
// the page's timers between a test's own steps.
export async function pauseClock(page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

export async function close(page) {
  assert.deepEqual(page.errors, [], 'no script errors');
  await page.context().close();
}

// Changes answers while the page runs.
export function mock(page, answers) {
  return page.evaluate((a) => Object.assign(window.__mock, a), answers);
}

export function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
}

// The calls made so far, optionally of one command: [[name, args]] or [args].
export async function calls(page, name) {
  const all = await page.evaluate(() => window.__calls);
  return name ? all.filter(([n]) => n === name).map(([, a]) => a) : all;
}

// Loads a built module of the page by its source name ("releases" for
// src/releases.js, "pages-setup" for src/pages/setup.js) as window.__m.
export async function loadModule(page, name) {
  const file = fs.readdirSync(path.join(dist, 'assets')).find((f) => new RegExp(`^${name}-.{8}\\.js$`).test(f));
  assert.ok(file, `no built module ${name}`);
  await page.evaluate(async (url) => { window.__m = await import(url); }, `/assets/${file}`);
}

export async function toastTexts(page, kind) {
  return page.$$eval(`#toast .toast${kind ? `.${kind}` : ''}`, (els) => els.map((e) => e.textContent));
}

export async function shot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name) });
}
