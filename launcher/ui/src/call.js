// The launcher's commands and events, through the window shell's bridge.

function bridge() {
  const b = window.__BRV__;
  if (!b) throw new Error('The launcher is not connected to this page.');
  return b;
}

// Resolves with the command's JSON result or rejects with its error text.
export function call(name, args = {}) {
  try {
    return bridge().invoke(name, args);
  } catch (err) {
    return Promise.reject(err);
  }
}

// Subscribes to a launcher event; resolves with the function that stops it.
export function listen(name, callback) {
  try {
    return bridge().listen(name, callback);
  } catch (err) {
    return Promise.reject(err);
  }
}

// The window operations the page may use.
export const appWindow = {
  minimize: () => bridge().window.minimize(),
  toggleMaximize: () => bridge().window.toggleMaximize(),
  close: () => bridge().window.close(),
  startDragging: () => bridge().window.startDragging(),
  isMaximized: () => bridge().window.isMaximized(),
  onResized: (cb) => listen('window-resized', cb),
  onDragEnter: (cb) => listen('window-drag-enter', cb),
  onDragLeave: (cb) => listen('window-drag-leave', cb),
  onDrop: (cb) => listen('window-drag-drop', cb),
};
