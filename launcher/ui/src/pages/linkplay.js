import { placeholder } from './placeholder.js';

export function render(host) {
  placeholder(host, "Zaza Duze", "Play together over your network or the internet.");
}
