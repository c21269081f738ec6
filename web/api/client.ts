// The one HTTP client of the core, shared by every REST function of the page, and the silent
// re-login that keeps it signed in when the core answers 401.

import axios, { type AxiosError, type AxiosInstance, type InternalAxiosRequestConfig } from 'axios';
import { loadCredentials, saveSession } from '../bridge/nativeBridge';
import { SMALL_REPLY_BYTES } from '../sender/sender';
import { nowhere } from '../sender/scope';
import { cleanName } from '../shown';
import { pageAdapter } from './coreAdapter';
import { plainNetworkCoreRefusal, readCoreBaseUrl } from './coreAddress';
import { trackReachability } from './reachability';

/** Time limit of every ordinary request to the core. */
export const REQUEST_TIMEOUT_MS = 25_000;
/** Time limit of each of the two requests of a silent re-login. */
export const RELOGIN_TIMEOUT_MS = 15_000;

/** Origins of the local development server, which forwards /api to the core. */
const DEV_SERVER_HOSTS = ['127.0.0.1:5173', 'localhost:5173'];

export { DEFAULT_CORE_BASE_URL, readCoreBaseUrl } from './coreAddress';

/** The core's origin as this page was built with it; enrolment stores it as the node's core URL. */
export const coreBaseUrl: string = readCoreBaseUrl(import.meta.env?.VITE_CORE_BASE_URL);

/**
 * The base URL the client actually uses: the empty text (the page's own origin) when the page is
 * served by the development server, else `coreBaseUrl`.
 */
export function clientBaseUrl(base: string, pageOrigin: string | undefined): string {
  if (pageOrigin && DEV_SERVER_HOSTS.some((host) => pageOrigin.includes(host))) return '';
  return base;
}

const pageOrigin = typeof window !== 'undefined' ? window.location?.origin : undefined;
const baseURL = clientBaseUrl(coreBaseUrl, pageOrigin);

/**
 * Set when the core is reached in clear over a network (a plain http:// address that is not
 * loopback; with an empty base URL, the page's own origin): every request then fails with it
 * before anything is sent.
 */
export const transportRefusal: string | null = plainNetworkCoreRefusal(baseURL || pageOrigin);
if (transportRefusal) console.error(transportRefusal);

/** A request's options, with the mark set when it is sent again after a re-login. */
export type RetriableConfig = InternalAxiosRequestConfig & { _retry?: boolean };

function refuseInClear(config: InternalAxiosRequestConfig): InternalAxiosRequestConfig {
  if (transportRefusal) throw new Error(transportRefusal);
  return config;
}

/**
 * A client of the core: the page's own sending (no redirect followed, every reply cut at its
 * bound while it streams; see coreAdapter.ts), small replies unless a request says otherwise.
 */
function coreClient(timeout: number): AxiosInstance {
  const client = axios.create({ baseURL, timeout, adapter: pageAdapter, maxContentLength: SMALL_REPLY_BYTES });
  client.interceptors.request.use(refuseInClear);
  return client;
}

export const ApiClient: AxiosInstance = coreClient(REQUEST_TIMEOUT_MS);

// The re-login speaks to the core on a client of its own: no Bearer header, no 401 rule.
const reloginClient: AxiosInstance = coreClient(RELOGIN_TIMEOUT_MS);

/**
 * Time limit for a request that carries `bytes` of file content: the ordinary 25 s plus one
 * second for every started 256 KiB, so that a large upload that is still moving is not cut off
 * (a 200 MB file gets a little under 14 minutes, a 1 MB file 29 s).
 */
export function transferTimeoutMs(bytes: number): number {
  const size = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  return REQUEST_TIMEOUT_MS + Math.ceil(size / (256 * 1024)) * 1000;
}

/**
 * Builds a request path from a template, URL-encoding every inserted identifier on its own, so
 * that an identifier holding "/", "?" or ".." stays one path segment.
 */
export function apiPath(parts: TemplateStringsArray, ...ids: Array<string | number>): string {
  let out = parts[0];
  ids.forEach((id, i) => {
    out += encodeURIComponent(String(id)) + parts[i + 1];
  });
  return out;
}

/**
 * Options of a POST that carries no body: no content type either, whatever the transport (the
 * browser's sends none; others would announce an empty form).
 */
export const NO_BODY = { headers: { 'Content-Type': false } } as const;

export function setAuthToken(token: string | null | undefined): void {
  if (token) ApiClient.defaults.headers.common.Authorization = `Bearer ${token}`;
  else delete ApiClient.defaults.headers.common.Authorization;
}

type UnauthorizedHandler = () => void | Promise<void>;
let unauthorizedHandler: UnauthorizedHandler | null = null;

export function setUnauthorizedHandler(handler: UnauthorizedHandler | null | undefined): void {
  unauthorizedHandler = handler ?? null;
}

/** Current time in whole Unix seconds, as the login requests carry it. */
export function vlTimestamp(): number {
  return Math.floor(Date.now() / 1000);
}

/** The first value that is neither absent, null nor the empty text. */
export function firstGiven<T>(...values: Array<T | null | undefined>): T | undefined {
  for (const v of values) if (v !== undefined && v !== null && (v as unknown) !== '') return v;
  return undefined;
}

/** The token of a login reply: `access_token`, else `token`. */
export function tokenOf(reply: unknown): string | null {
  const body = (reply ?? {}) as { access_token?: unknown; token?: unknown };
  const token = firstGiven(body.access_token, body.token);
  return typeof token === 'string' ? token : null;
}

/**
 * The two login requests: the core's signature over the e-mail and the time, then the login with
 * that signature. Returns the login reply's body.
 */
export async function signedLogin(http: AxiosInstance, email: string, password: string): Promise<any> {
  const vl_timestamp = vlTimestamp();
  const signed = await http.post('/api/auth/login-sign', { email, vl_timestamp });
  const login = await http.post('/api/auth/login', {
    email,
    password,
    vl_timestamp,
    vl_signature: signed.data?.signature,
  });
  return login.data;
}

let pendingRelogin: Promise<string | null> | null = null;

async function runRelogin(): Promise<string | null> {
  const creds = await loadCredentials();
  const email = creds?.email;
  const password = creds?.password;
  if (!email || !password) return null;
  const reply = await signedLogin(reloginClient, email, password);
  const token = tokenOf(reply);
  if (!token) return null;
  setAuthToken(token);
  const user = (reply?.user ?? {}) as Record<string, unknown>;
  await saveSession({
    accessToken: token,
    user: {
      id: String(firstGiven(user.id, email)),
      email: String(firstGiven(user.email, email)),
      fullName: String(firstGiven(cleanName(user.full_name), user.email) ?? ''),
      role: String(firstGiven(user.role, 'user')),
    },
  });
  return token;
}

/**
 * Signs in again with the stored credentials. At most one attempt runs at a time; every caller
 * during an attempt shares its result. Never fails: any failure yields null.
 */
export function silentRelogin(): Promise<string | null> {
  if (pendingRelogin) return pendingRelogin;
  const attempt = runRelogin()
    .catch(() => null)
    .finally(() => {
      if (pendingRelogin === attempt) pendingRelogin = null;
    });
  pendingRelogin = attempt;
  return attempt;
}

function isLoginRequest(config: InternalAxiosRequestConfig | undefined): boolean {
  return (config?.url ?? '').includes('/api/auth/login');
}

ApiClient.interceptors.response.use(undefined, async (error: AxiosError) => {
  const config = error.config as RetriableConfig | undefined;
  const unauthorized = error.response?.status === 401 && !isLoginRequest(config);
  if (unauthorized && config && !config._retry) {
    config._retry = true;
    const token = await silentRelogin();
    if (token) {
      config.headers.set('Authorization', `Bearer ${token}`);
      return ApiClient.request(config);
    }
  }
  if (unauthorized && unauthorizedHandler) {
    try {
      await unauthorizedHandler();
    } catch {
      // The caller still receives the 401 itself.
    }
  }
  throw error;
});

trackReachability(ApiClient);

// Last of all: a reply or failure whose scope ended meanwhile (the session's end, run by this
// very request's 401, included) is handed to no one.
const endedFor = (config: InternalAxiosRequestConfig | undefined) => !!config?.scope?.ended;
ApiClient.interceptors.response.use(
  (reply) => (endedFor(reply.config) ? nowhere() : reply),
  (error: AxiosError) => (endedFor(error.config) ? nowhere() : Promise.reject(error)),
);

export interface OsIdentity {
  osName: string;
  osVersion: string;
  hostname: string;
}

const OS_ROWS: Array<[marker: string, identity: OsIdentity]> = [
  ['Mac', { osName: 'macos', osVersion: 'macOS Desktop', hostname: 'Velmora-Mac' }],
  ['Win', { osName: 'windows', osVersion: 'Windows Desktop', hostname: 'Velmora-Win' }],
  ['CrOS', { osName: 'chromeos', osVersion: 'ChromeOS', hostname: 'Velmora-Chromebook' }],
];
const OS_OTHER: OsIdentity = { osName: 'linux', osVersion: 'Linux Desktop', hostname: 'Velmora-Linux' };

/** The operating system as the web view's user-agent text names it. */
export function detectOsIdentity(): OsIdentity {
  const agent = typeof navigator !== 'undefined' ? navigator.userAgent ?? '' : '';
  const row = OS_ROWS.find(([marker]) => agent.includes(marker));
  return { ...(row ? row[1] : OS_OTHER) };
}
