// The three colour themes; the choice is kept in local storage under "theme".

export const THEMES = [
  { id: 'sunrise', label: 'Sunrise' },
  { id: 'dusk', label: 'Dusk' },
  { id: 'ombrel', label: "Ombrel's Camp" },
];

export function storedTheme() {
  let id = null;
  try {
    id = window.localStorage.getItem('theme');
  } catch {
    id = null;
  }
  return THEMES.some((t) => t.id === id) ? id : 'sunrise';
}

export function themeLabel(id) {
  return (THEMES.find((t) => t.id === id) || THEMES[0]).label;
}

export function nextTheme(id) {
  const i = THEMES.findIndex((t) => t.id === id);
  return THEMES[(i + 1) % THEMES.length].id;
}

export function applyTheme(id) {
  document.documentElement.dataset.theme = id;
}

export function saveTheme(id) {
  try {
    window.localStorage.setItem('theme', id);
  } catch {
    // storage that cannot be written leaves the theme unsaved
  }
}
