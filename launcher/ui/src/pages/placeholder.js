// The frame of a page whose own content comes with a later version.
import { escapeHtml } from '../html.js';

export function placeholder(host, title, line) {
  host.innerHTML = `<div class="page"><h1 class="page-title">${escapeHtml(title)}</h1>` +
    `<p class="dim">${escapeHtml(line)}</p></div>`;
}
