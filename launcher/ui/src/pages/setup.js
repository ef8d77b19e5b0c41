import { placeholder } from './placeholder.js';

export function render(host) {
  placeholder(host, "Set up", "Check your game files and build the game.");
}
