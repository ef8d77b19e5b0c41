// Paints the web UI's artwork with a canvas in headless Chromium and writes
// it into public/ and icons/. Run by hand when the artwork changes; its
// output is kept in the repository.
//
//   node tools/paint.mjs NODE_MODULES_DIR
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.dirname(here);
const modules = path.resolve(process.argv[2] || path.join(ui, 'node_modules'));
const { chromium } = createRequire(path.join(modules, 'x.js'))('playwright-core');
const { MARK_URL } = await import(path.join(ui, 'src', 'mark.js'));
const interFont = fs.readFileSync(path.join(modules, '@fontsource-variable/inter/files/inter-latin-opsz-normal.woff2'));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu'],
});
const page = await browser.newPage();
await page.setContent('<html><body></body></html>');

// Runs in the page: each painter returns a data URL.
const results = await page.evaluate(async ({ markUrl, font }) => {
  const face = new FontFace('Inter', Uint8Array.from(atob(font), (c) => c.charCodeAt(0)));
  await face.load();
  document.fonts.add(face);

  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const canvas = (w, h) => Object.assign(document.createElement('canvas'), { width: w, height: h });

  function ridge(g, w, h, base, amp, rough, color) {
    g.fillStyle = color;
    g.beginPath();
    g.moveTo(0, h);
    let y = base;
    for (let x = 0; x <= w; x += w / 160) {
      y += (rnd() - 0.5) * rough;
      y = Math.min(base + amp, Math.max(base - amp, y));
      g.lineTo(x, y);
    }
    g.lineTo(w, h);
    g.closePath();
    g.fill();
  }

  function island(g, cx, cy, rx, ry, color) {
    g.fillStyle = color;
    g.beginPath();
    g.moveTo(cx - rx, cy);
    for (let i = 0; i <= 40; i++) {
      const t = i / 40;
      const x = cx - rx + 2 * rx * t;
      const bump = Math.sin(t * Math.PI) * ry * (0.8 + 0.25 * Math.sin(t * 13) + 0.1 * rnd());
      g.lineTo(x, cy - bump);
    }
    g.closePath();
    g.fill();
  }

  function palm(g, x, y, s, color) {
    g.strokeStyle = color;
    g.fillStyle = color;
    g.lineWidth = s * 0.06;
    g.lineCap = 'round';
    g.beginPath();
    g.moveTo(x, y);
    g.quadraticCurveTo(x + s * 0.15, y - s * 0.5, x + s * 0.05, y - s);
    g.stroke();
    for (let i = 0; i < 7; i++) {
      const a = -Math.PI / 2 + (i - 3) * 0.55;
      g.beginPath();
      g.moveTo(x + s * 0.05, y - s);
      g.quadraticCurveTo(x + s * 0.05 + Math.cos(a) * s * 0.4, y - s + Math.sin(a) * s * 0.25 - s * 0.1,
        x + s * 0.05 + Math.cos(a) * s * 0.6, y - s + Math.sin(a) * s * 0.1 + s * 0.15);
      g.stroke();
    }
  }

  function painting(w, h, t) {
    const c = canvas(w, h);
    const g = c.getContext('2d');
    const sky = g.createLinearGradient(0, 0, 0, h * 0.62);
    t.sky.forEach((col, i) => sky.addColorStop(i / (t.sky.length - 1), col));
    g.fillStyle = sky;
    g.fillRect(0, 0, w, h);
    if (t.stars) {
      for (let i = 0; i < 420; i++) {
        g.fillStyle = `rgba(255,255,255,${0.2 + rnd() * 0.6})`;
        g.fillRect(rnd() * w, rnd() * h * 0.45, 2 + rnd() * 2, 2 + rnd() * 2);
      }
    }
    const sx = w * t.sun[0];
    const sy = h * t.sun[1];
    const glow = g.createRadialGradient(sx, sy, 0, sx, sy, h * 0.55);
    glow.addColorStop(0, t.glow);
    glow.addColorStop(1, 'rgba(0,0,0,0)');
    g.fillStyle = glow;
    g.fillRect(0, 0, w, h);
    g.fillStyle = t.sunColor;
    g.beginPath();
    g.arc(sx, sy, h * 0.07, 0, Math.PI * 2);
    g.fill();
    ridge(g, w, h, h * 0.5, h * 0.06, h * 0.03, t.far);
    ridge(g, w, h, h * 0.56, h * 0.05, h * 0.025, t.mid);
    const sea = g.createLinearGradient(0, h * 0.6, 0, h);
    t.sea.forEach((col, i) => sea.addColorStop(i / (t.sea.length - 1), col));
    g.fillStyle = sea;
    g.fillRect(0, h * 0.6, w, h * 0.4);
    for (let i = 0; i < 260; i++) {
      const y = h * 0.61 + Math.pow(rnd(), 1.6) * h * 0.39;
      const len = 20 + rnd() * 180 * (y / h);
      const near = Math.abs(rnd() * w * 0.5 - w * 0.25);
      g.fillStyle = `rgba(255,240,210,${0.05 + rnd() * 0.22})`;
      g.fillRect(sx - near + (rnd() - 0.5) * w * 0.2, y, len, 2 + (y / h) * 3);
    }
    island(g, w * 0.66, h * 0.64, w * 0.2, h * 0.12, t.land);
    island(g, w * 0.9, h * 0.66, w * 0.12, h * 0.07, t.land2);
    for (let i = 0; i < 5; i++) palm(g, w * (0.56 + i * 0.045), h * (0.6 - Math.sin(i) * 0.02), h * (0.14 + rnd() * 0.06), t.land);
    if (t.camp) {
      const fx = w * 0.6;
      const fy = h * 0.6;
      const fire = g.createRadialGradient(fx, fy, 0, fx, fy, h * 0.18);
      fire.addColorStop(0, 'rgba(255,190,90,0.85)');
      fire.addColorStop(1, 'rgba(255,120,40,0)');
      g.fillStyle = fire;
      g.fillRect(fx - h * 0.2, fy - h * 0.2, h * 0.4, h * 0.4);
      g.fillStyle = t.land;
      for (const [dx, s] of [[-0.09, 1], [0.08, 0.8]]) {
        g.beginPath();
        g.moveTo(fx + w * dx - h * 0.06 * s, fy + h * 0.02);
        g.lineTo(fx + w * dx, fy - h * 0.09 * s);
        g.lineTo(fx + w * dx + h * 0.06 * s, fy + h * 0.02);
        g.closePath();
        g.fill();
      }
    }
    return c;
  }

  const out = {};
  const save = (name, c, type, q) => { out[name] = c.toDataURL(type, q); };
  const tiny = (c, w, h) => {
    const t = canvas(w, h);
    t.getContext('2d').drawImage(c, 0, 0, w, h);
    return t;
  };

  const themes = {
    'island-sharp': {
      size: [2560, 1600], stars: true, sun: [0.42, 0.47], sunColor: '#ffe2b8', glow: 'rgba(255,150,170,0.55)',
      sky: ['#0b0f2e', '#27245a', '#6b3f7c', '#e07a8a'], far: '#3b2d5c', mid: '#2a2148',
      sea: ['#3b3566', '#181a3c', '#0b0f22'], land: '#0c0d20', land2: '#131532',
    },
    'island-sharp-sunrise': {
      size: [2560, 1600], stars: false, sun: [0.4, 0.5], sunColor: '#fff4d8', glow: 'rgba(255,196,90,0.7)',
      sky: ['#2b1640', '#a2456a', '#ff8f5a', '#ffd28a'], far: '#8c4a5e', mid: '#5c2f44',
      sea: ['#b8664e', '#5a2c2a', '#1c1006'], land: '#1c1006', land2: '#2e1a0c',
    },
    'ombrel-sharp': {
      size: [2360, 1640], stars: true, camp: true, sun: [0.3, 0.36], sunColor: '#e9fff6', glow: 'rgba(120,230,200,0.35)',
      sky: ['#03110f', '#0b2f2c', '#1f5a52', '#6fa894'], far: '#123c37', mid: '#0c2b28',
      sea: ['#1e4a44', '#0c2624', '#08201f'], land: '#041312', land2: '#082220',
    },
  };
  for (const [name, t] of Object.entries(themes)) {
    const c = painting(t.size[0], t.size[1], t);
    save(`${name}.webp`, c, 'image/webp', 0.8);
    save(`${name}-tiny.webp`, tiny(c, 160, Math.round((160 * t.size[1]) / t.size[0])), 'image/webp', 0.7);
  }

  // Wordmark: the product name in a heavy Inter, white with a warm sheen.
  {
    const c = canvas(1000, 207);
    const g = c.getContext('2d');
    g.font = '800 190px Inter';
    g.textBaseline = 'alphabetic';
    const grad = g.createLinearGradient(0, 0, 0, 207);
    grad.addColorStop(0, '#ffffff');
    grad.addColorStop(1, '#ffe6c8');
    g.fillStyle = grad;
    const width = g.measureText('Korvane').width;
    g.fillText('Korvane', (1000 - width) / 2, 168);
    save('logo.png', c, 'image/png');
  }

  // Testing mark: an amber tile with a flask.
  {
    const c = canvas(128, 128);
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, 128, 128);
    grad.addColorStop(0, '#ffc23d');
    grad.addColorStop(1, '#ff7a3d');
    g.fillStyle = grad;
    g.beginPath();
    g.roundRect(8, 8, 112, 112, 28);
    g.fill();
    g.strokeStyle = '#2a1700';
    g.lineWidth = 9;
    g.lineJoin = 'round';
    g.lineCap = 'round';
    g.beginPath();
    g.moveTo(52, 30); g.lineTo(52, 58); g.lineTo(32, 96); g.lineTo(96, 96); g.lineTo(76, 58); g.lineTo(76, 30);
    g.moveTo(44, 30); g.lineTo(84, 30);
    g.stroke();
    g.fillStyle = '#2a1700';
    g.beginPath();
    g.moveTo(44, 78); g.lineTo(84, 78); g.lineTo(92, 92); g.lineTo(36, 92);
    g.closePath();
    g.fill();
    save('mark-testing.png', c, 'image/png');
  }

  // Application icons from the product mark.
  const mark = new Image();
  mark.src = markUrl;
  await mark.decode();
  for (const [name, size] of [['32x32.png', 32], ['128x128.png', 128], ['128x128@2x.png', 256], ['icns-512.png', 512]]) {
    const c = canvas(size, size);
    c.getContext('2d').drawImage(mark, 0, 0, size, size);
    save(`icon:${name}`, c, 'image/png');
  }
  return out;
}, { markUrl: MARK_URL, font: interFont.toString('base64') });

await browser.close();

const bytes = (url) => Buffer.from(url.slice(url.indexOf(',') + 1), 'base64');
fs.mkdirSync(path.join(ui, 'public'), { recursive: true });
fs.mkdirSync(path.join(ui, 'icons'), { recursive: true });
const icns = [];
for (const [name, url] of Object.entries(results)) {
  if (name.startsWith('icon:')) {
    const file = name.slice(5);
    if (file === 'icns-512.png') icns.push(['ic09', bytes(url)]);
    else fs.writeFileSync(path.join(ui, 'icons', file), bytes(url));
    if (file === '128x128.png') icns.push(['ic07', bytes(url)]);
    if (file === '128x128@2x.png') icns.push(['ic08', bytes(url)]);
  } else {
    fs.writeFileSync(path.join(ui, 'public', name), bytes(url));
  }
}
// An .icns file: "icns", total length, then (type, length, PNG) entries.
const parts = icns.map(([type, png]) => {
  const head = Buffer.alloc(8);
  head.write(type, 0, 'ascii');
  head.writeUInt32BE(png.length + 8, 4);
  return Buffer.concat([head, png]);
});
const body = Buffer.concat(parts);
const head = Buffer.alloc(8);
head.write('icns', 0, 'ascii');
head.writeUInt32BE(body.length + 8, 4);
fs.writeFileSync(path.join(ui, 'icons', 'icon.icns'), Buffer.concat([head, body]));
console.log('painted', Object.keys(results).length, 'images');
