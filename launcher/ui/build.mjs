// Builds the web UI into dist/: every file under assets/ gets an eight-
// character content hash in its name, index.html names the script and the
// stylesheet, the stylesheet names the fonts and paintings, and the scripts
// import each other by their built names.
//
//   node build.mjs --out DIR --modules NODE_MODULES_DIR
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function option(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) {
    console.error(`build.mjs: missing ${name}`);
    process.exit(2);
  }
  return path.resolve(process.argv[i + 1]);
}

const outDir = option('--out');
const modulesDir = option('--modules');
const srcDir = path.join(here, 'src');
const publicDir = path.join(here, 'public');

// The stylesheet, in cascade order.
const STYLES = ['tokens.css', 'base.css', 'nav.css', 'components.css', 'pages.css'];
const FONT_SUBSETS = ['latin', 'latin-ext', 'cyrillic', 'cyrillic-ext', 'greek', 'greek-ext', 'vietnamese'];

function hash8(bytes) {
  return createHash('sha256').update(bytes).digest('base64url').slice(0, 8);
}

function hashedName(name, bytes) {
  const ext = path.extname(name);
  return `${path.basename(name, ext)}-${hash8(bytes)}${ext}`;
}

const files = new Map(); // dist path -> bytes
function emit(name, bytes) {
  const built = `/assets/${hashedName(name, bytes)}`;
  files.set(built, bytes);
  return built;
}

// --- images and fonts -------------------------------------------------------

const assetUrls = new Map(); // source name -> built path
const inlineUrls = new Map(); // source name -> data URL
for (const name of fs.readdirSync(publicDir).sort()) {
  const bytes = fs.readFileSync(path.join(publicDir, name));
  if (name.includes('-tiny.')) {
    const mime = name.endsWith('.webp') ? 'image/webp' : 'image/png';
    inlineUrls.set(name, `data:${mime};base64,${bytes.toString('base64')}`);
  } else {
    assetUrls.set(name, emit(name, bytes));
  }
}

const fontDir = path.join(modulesDir, '@fontsource-variable', 'inter');
const fontCss = fs.readFileSync(path.join(fontDir, 'opsz.css'), 'utf8');
let fontFaces = '';
for (const block of fontCss.split('/*').slice(1)) {
  const m = /^\s*inter-([a-z-]+)-opsz-normal\s*\*\/([\s\S]*)$/.exec(block);
  if (!m || !FONT_SUBSETS.includes(m[1])) continue;
  const file = `inter-${m[1]}-opsz-normal.woff2`;
  const built = emit(file, fs.readFileSync(path.join(fontDir, 'files', file)));
  fontFaces += `/* ${file} */\n${m[2].trim().replace(/url\([^)]*\)/, `url(${built})`)}\n`;
}
const fontCount = (fontFaces.match(/@font-face/g) || []).length;
if (fontCount !== FONT_SUBSETS.length) {
  console.error(`build.mjs: found ${fontCount} of the ${FONT_SUBSETS.length} Inter subsets`);
  process.exit(1);
}

// --- stylesheet ---------------------------------------------------------------

function resolveUrls(text, where) {
  return text
    .replace(/url\(asset:([^)]+)\)/g, (_, name) => {
      if (!assetUrls.has(name)) throw new Error(`${where}: no asset ${name}`);
      return `url(${assetUrls.get(name)})`;
    })
    .replace(/url\(inline:([^)]+)\)/g, (_, name) => {
      if (!inlineUrls.has(name)) throw new Error(`${where}: no inline image ${name}`);
      return `url("${inlineUrls.get(name)}")`;
    });
}

let css = `/* Inter (SIL Open Font License 1.1) */\n${fontFaces}`;
for (const name of STYLES) css += resolveUrls(fs.readFileSync(path.join(srcDir, 'styles', name), 'utf8'), name);
const cssPath = emit('index.css', Buffer.from(css));

// --- icons ----------------------------------------------------------------------

const iconNames = JSON.parse(fs.readFileSync(path.join(srcDir, 'icon-names.json'), 'utf8'));
const iconTable = {};
for (const name of iconNames) {
  const svgPath = path.join(modulesDir, 'lucide-static', 'icons', `${name}.svg`);
  if (!fs.existsSync(svgPath)) throw new Error(`lucide-static has no icon ${name}`);
  const svg = fs.readFileSync(svgPath, 'utf8');
  const shapes = [];
  for (const el of svg.matchAll(/<(path|circle|line|rect|polyline|polygon|ellipse)\b([^>]*?)\/?>/g)) {
    const attrs = {};
    for (const a of el[2].matchAll(/([a-z-]+)="([^"]*)"/g)) attrs[a[1]] = a[2];
    shapes.push([el[1], attrs]);
  }
  const key = name.split('-').map((p) => p[0].toUpperCase() + p.slice(1)).join('');
  iconTable[key] = shapes;
}
const iconModule =
  '// Lucide icons (ISC licence), made by the build from lucide-static.\n' +
  `export const ICONS = ${JSON.stringify(iconTable)};\n`;

// --- scripts ---------------------------------------------------------------------

function listModules(dir, prefix = '') {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (e.isDirectory()) out.push(...listModules(path.join(dir, e.name), `${prefix}${e.name}/`));
    else if (e.name.endsWith('.js')) out.push(`${prefix}${e.name}`);
  }
  return out;
}

const sources = new Map(); // module id (relative to src) -> text
for (const id of listModules(srcDir)) sources.set(id, fs.readFileSync(path.join(srcDir, id), 'utf8'));
sources.set('icon-data.js', iconModule);

const IMPORT = /(\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)(['"])(\.{1,2}\/[^'"]+)\2/g;
function imports(id) {
  const deps = [];
  for (const m of sources.get(id).matchAll(IMPORT)) deps.push(path.posix.normalize(path.posix.join(path.posix.dirname(id), m[3])));
  return deps;
}

const builtModule = new Map();
function build(id, trail = []) {
  if (builtModule.has(id)) return builtModule.get(id);
  if (trail.includes(id)) throw new Error(`import cycle: ${[...trail, id].join(' -> ')}`);
  if (!sources.has(id)) throw new Error(`${trail.at(-1)}: no module ${id}`);
  for (const dep of imports(id)) build(dep, [...trail, id]);
  let text = sources.get(id).replace(IMPORT, (all, head, q, spec) => {
    const dep = path.posix.normalize(path.posix.join(path.posix.dirname(id), spec));
    return `${head}${q}.${builtModule.get(dep).slice('/assets'.length)}${q}`;
  });
  text = text.replace(/(['"])\/asset:([^'"]+)\1/g, (_, q, name) => {
    if (!assetUrls.has(name)) throw new Error(`${id}: no asset ${name}`);
    return `${q}${assetUrls.get(name)}${q}`;
  });
  const base = id === 'main.js' ? 'index.js' : id.replaceAll('/', '-');
  const built = emit(base, Buffer.from(text));
  builtModule.set(id, built);
  return built;
}
const scriptPath = build('main.js');

// --- page ------------------------------------------------------------------------

const html = fs.readFileSync(path.join(here, 'index.html'), 'utf8')
  .replace('%STYLE%', cssPath)
  .replace('%SCRIPT%', scriptPath);
files.set('/index.html', Buffer.from(html));

// Replace the whole output so no stale file stays embedded.
fs.rmSync(outDir, { recursive: true, force: true });
for (const [p, bytes] of files) {
  const target = path.join(outDir, p);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, bytes);
}
fs.writeFileSync(path.join(outDir, '.stamp'), `${files.size} files\n`);
