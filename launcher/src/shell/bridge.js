// The window shell's page script, injected before the page's own: page calls
// go out through the "brv" message handler and come back as settle() calls;
// events arrive through event().
(() => {
  'use strict';
  if (window.__BRV__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brv;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function request(kind, body) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify(Object.assign({ kind, id }, body)));
      } catch (err) {
        pending.delete(id);
        reject(String(err && err.message ? err.message : err));
      }
    });
  }

  const ipc = Object.freeze({
    settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const cb of [...set]) {
        try { cb(payload); } catch (err) { console.error('listener of ' + name + ' failed', err); }
      }
    },
  });
  Object.defineProperty(window, '__BRV_IPC__', { value: ipc });

  function listen(name, cb) {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const set = listeners.get(key);
    const entry = (payload) => cb(payload);
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  const win = (op) => () => request('window', { name: op });
  const brv = Object.freeze({
    invoke: (name, args) => request('invoke', { name: String(name), args: args === undefined ? {} : args }),
    listen,
    window: Object.freeze({
      minimize: win('minimize'),
      toggleMaximize: win('toggleMaximize'),
      close: win('close'),
      startDragging: win('startDragging'),
      isMaximized: win('isMaximized'),
    }),
  });
  Object.defineProperty(window, '__BRV__', { value: brv });

  // Native message boxes; the confirm answer comes as a promise.
  window.alert = (text) => { request('dialog', { name: 'message', text: String(text ?? '') }); };
  window.confirm = (text) => request('dialog', { name: 'confirm', text: String(text ?? '') }).then(Boolean);

  // A press on an element marked data-drag-region moves the window; a double
  // click there toggles maximised, as a title bar does.
  const onRegion = (ev) => {
    const t = ev.target;
    return t instanceof Element && t.hasAttribute('data-drag-region');
  };
  document.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0 || !onRegion(ev)) return;
    ev.preventDefault();
    if (ev.detail === 2) brv.window.toggleMaximize().catch(() => {});
    else brv.window.startDragging().catch(() => {});
  }, true);
  document.addEventListener('touchstart', (ev) => {
    if (onRegion(ev)) brv.window.startDragging().catch(() => {});
  }, { capture: true, passive: true });
})();
