// The core's address as the page is built with it, and the rule that keeps passwords and tokens
// off a network in clear: a plain http:// core is accepted only on this computer's loopback.
// Also read by the build configuration, so it imports nothing of the page.

/** The core of a build that names none: the local core that scripts/run.sh starts. */
export const DEFAULT_CORE_BASE_URL = 'http://127.0.0.1:8787';

/**
 * The core's origin from the build setting: unset means the local core, an empty text means the
 * page's own origin (a page served together with the core).
 */
export function readCoreBaseUrl(setting: string | undefined): string {
  const raw = setting === undefined ? DEFAULT_CORE_BASE_URL : setting.trim();
  return raw.replace(/\/+$/, '');
}

function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase();
  return host === 'localhost' || host === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

/**
 * Why the page must not talk to the core at `address`, or null when it may: a plain http://
 * address is refused unless its host is a loopback address (127.0.0.0/8, ::1, localhost).
 */
export function plainNetworkCoreRefusal(address: string | undefined | null): string | null {
  if (!address) return null;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null; // not an absolute address: the page's own origin decides
  }
  if (url.protocol !== 'http:' || isLoopbackHost(url.hostname)) return null;
  return (
    `The core address ${url.origin} is plain http:// on a network: passwords and access tokens ` +
    'would cross it in clear, so the page does not talk to it. Build the page with an https:// ' +
    'core address (plain http:// is only for 127.0.0.1, ::1 or localhost).'
  );
}
