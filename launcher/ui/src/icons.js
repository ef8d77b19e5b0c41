// Lucide stroke icons (ISC licence), from the table the build makes.
import { ICONS } from './icon-data.js';
import { escapeHtml } from './html.js';

function tableName(name) {
  return String(name).split('-').map((p) => (p ? p[0].toUpperCase() + p.slice(1) : '')).join('');
}

export function icon(name, extra = '') {
  const shapes = ICONS[tableName(name)];
  if (!shapes) return '';
  const cls = ['icon', `i-${name}`, extra].filter(Boolean).join(' ');
  const body = shapes
    .map(([tag, attrs]) => {
      const a = Object.entries(attrs).map(([k, v]) => ` ${k}="${escapeHtml(v)}"`).join('');
      return `<${tag}${a}/>`;
    })
    .join('');
  return `<svg class="${escapeHtml(cls)}" viewBox="0 0 24 24" aria-hidden="true">${body}</svg>`;
}
