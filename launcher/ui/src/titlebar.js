// The title bar: the drag strip, and window buttons where the system draws none.
import { appWindow } from './call.js';
import { icon } from './icons.js';

function warn(what) {
  return (err) => console.warn(`window ${what} failed`, err);
}

function showMaximized(max) {
  const btn = document.getElementById('win-max');
  if (!btn) return;
  const label = max ? 'Restore' : 'Maximise';
  btn.setAttribute('aria-label', label);
  btn.title = label;
  btn.innerHTML = icon(max ? 'copy' : 'square');
}

export function setupTitlebar() {
  const bar = document.getElementById('titlebar');
  bar.setAttribute('data-drag-region', '');
  if (/Macintosh/.test(navigator.userAgent)) {
    document.documentElement.dataset.os = 'mac';
    return;
  }
  const buttons = document.getElementById('winbtns');
  buttons.innerHTML =
    `<button type="button" class="win-btn" id="win-min" aria-label="Minimise" title="Minimise">${icon('minus')}</button>` +
    `<button type="button" class="win-btn" id="win-max" aria-label="Maximise" title="Maximise">${icon('square')}</button>` +
    `<button type="button" class="win-btn close" id="win-close" aria-label="Close" title="Close">${icon('x')}</button>`;
  buttons.addEventListener('click', (ev) => {
    const btn = ev.target instanceof Element ? ev.target.closest('.win-btn') : null;
    if (!btn) return;
    if (btn.id === 'win-min') appWindow.minimize().catch(warn('minimise'));
    if (btn.id === 'win-max') appWindow.toggleMaximize().catch(warn('maximise'));
    if (btn.id === 'win-close') appWindow.close().catch(warn('close'));
  });
  const refresh = () => appWindow.isMaximized().then(showMaximized, warn('maximised query'));
  appWindow.onResized(refresh).catch(warn('resize listener'));
  refresh();
}
