import { placeholder } from './placeholder.js';

export function render(host) {
  placeholder(host, "Settings", "Game, display, saves and maintenance.");
}
