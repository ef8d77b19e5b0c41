import { placeholder } from './placeholder.js';

export function render(host) {
  placeholder(host, "What's New", "Release notes of the launcher and the game.");
}
