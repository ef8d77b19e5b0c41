// Markup helpers: every value that comes from a command, an event or the
// user passes through escapeHtml before it is put into markup.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Writes markup only when it differs from what was last written there, so
// frequent store changes do not rebuild focused controls.
export function setHtml(el, markup) {
  if (el.__brvMarkup === markup) return false;
  el.__brvMarkup = markup;
  el.innerHTML = markup;
  return true;
}
