// Where the project lives on its code-hosting service: release pages and
// links in the notes must point to this host, issue numbers to this tracker.
export const WEB_HOST = 'github.com';
export const WEB_PREFIX = `https://${WEB_HOST}/`;
export const ISSUES_URL = 'https://github.com/korvane/korvane/issues';

export function isWebHostUrl(url) {
  return typeof url === 'string' && url.startsWith(WEB_PREFIX) && !/\s/.test(url);
}
