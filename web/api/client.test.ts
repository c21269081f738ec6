import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startStubCore, type SeenRequest, type StubCore } from './testing/stubCore';

const bridge = vi.hoisted(() => ({
  loadCredentials: vi.fn(),
  saveSession: vi.fn(),
  saveCredentials: vi.fn(),
}));
vi.mock('../bridge/nativeBridge', () => bridge);

let core: StubCore;
let client: typeof import('./client');
let auth: typeof import('./auth');
const handler = vi.fn();

const GOOD = { email: 'ana@example.org', password: 'pw-1' };

/** A core that signs anyone in with the stored credentials and accepts only the fresh token. */
function acceptingCore(opts: { acceptPassword?: string; tokenField?: string } = {}) {
  core.route('POST /api/auth/login-sign', { body: { signature: 'sig-1' }, delayMs: 30 });
  core.route('POST /api/auth/login', (req) => {
    const body = req.body as { password: string };
    if (body.password !== (opts.acceptPassword ?? GOOD.password)) return { status: 401, body: { detail: 'no' } };
    return { body: { [opts.tokenField ?? 'access_token']: 'fresh', user: { id: 'u1', email: GOOD.email } } };
  });
}

function authOnly(status = 401) {
  return (req: SeenRequest) =>
    req.headers.authorization === 'Bearer fresh' ? { body: { ok: req.path } } : { status, body: { detail: 'token' } };
}

beforeAll(async () => {
  core = await startStubCore();
  vi.stubEnv('VITE_CORE_BASE_URL', core.url + '/');
  client = await import('./client');
  auth = await import('./auth');
  // Loading the modules is the slow part on a busy machine; allow for it.
}, 60_000);
afterAll(() => core.close());
beforeEach(() => {
  core.reset();
  vi.clearAllMocks();
  client.setAuthToken('stale');
  client.setUnauthorizedHandler(handler);
  bridge.loadCredentials.mockResolvedValue(GOOD);
});

describe('the 401 rule', () => {
  type Row = {
    name: string;
    path: string;
    answer: 'token' | 'always401' | 403 | 404 | 500;
    repeat?: boolean;
    creds?: 'good' | 'none' | 'rejected';
    expect: { relogins: number; handler: number; sends: number; status: number | 'ok' };
  };
  const rows: Row[] = [
    { name: 'first 401 with good credentials re-logs in and repeats', path: '/api/mesh/peers', answer: 'token',
      expect: { relogins: 1, handler: 0, sends: 2, status: 'ok' } },
    { name: 'a 401 on the repeat goes to the handler', path: '/api/mesh/peers', answer: 'always401',
      expect: { relogins: 1, handler: 1, sends: 2, status: 401 } },
    { name: 'a request already marked as repeat gets no re-login', path: '/api/mesh/peers', answer: 'token', repeat: true,
      expect: { relogins: 0, handler: 1, sends: 1, status: 401 } },
    { name: 'no stored credentials: no login request, the handler runs', path: '/api/mesh/peers', answer: 'token', creds: 'none',
      expect: { relogins: 0, handler: 1, sends: 1, status: 401 } },
    { name: 'credentials the core refuses: the handler runs', path: '/api/mesh/peers', answer: 'token', creds: 'rejected',
      expect: { relogins: 1, handler: 1, sends: 1, status: 401 } },
    { name: '401 on login goes to the caller only', path: '/api/auth/login', answer: 'always401',
      expect: { relogins: 0, handler: 0, sends: 1, status: 401 } },
    { name: '401 on login-sign goes to the caller only', path: '/api/auth/login-sign', answer: 'always401',
      expect: { relogins: 0, handler: 0, sends: 1, status: 401 } },
    { name: '401 on login marked as repeat: still no handler', path: '/api/auth/login', answer: 'always401', repeat: true,
      expect: { relogins: 0, handler: 0, sends: 1, status: 401 } },
    { name: '403 is passed on untouched', path: '/api/mesh/peers', answer: 403,
      expect: { relogins: 0, handler: 0, sends: 1, status: 403 } },
    { name: '404 is passed on untouched', path: '/api/mesh/groups', answer: 404,
      expect: { relogins: 0, handler: 0, sends: 1, status: 404 } },
    { name: '500 is passed on untouched', path: '/api/documents/list', answer: 500,
      expect: { relogins: 0, handler: 0, sends: 1, status: 500 } },
  ];

  it.each(rows)('$name', async (row) => {
    acceptingCore();
    if (row.creds === 'none') bridge.loadCredentials.mockResolvedValue({ email: '', password: '' });
    if (row.creds === 'rejected') bridge.loadCredentials.mockResolvedValue({ ...GOOD, password: 'old' });
    const key = `GET ${row.path}`;
    const answer = row.answer;
    core.route(key, answer === 'token' ? authOnly() : answer === 'always401' ? { status: 401 } : { status: answer });
    const config = row.repeat ? ({ _retry: true } as object) : {};
    const outcome = await client.ApiClient.get(row.path, config).then(
      (r) => ({ status: 'ok' as const, data: r.data }),
      (e) => ({ status: e.response?.status as number, data: e.response?.data }),
    );
    expect(outcome.status).toBe(row.expect.status);
    expect(core.sent(key)).toHaveLength(row.expect.sends);
    // Every re-login starts with its login-sign request.
    expect(core.sent('POST /api/auth/login-sign')).toHaveLength(row.expect.relogins);
    expect(handler).toHaveBeenCalledTimes(row.expect.handler);
    if (row.expect.sends === 2) {
      expect(core.sent(key)[1].headers.authorization).toBe('Bearer fresh');
    }
  });

  it('a time-out causes neither re-login nor handler', async () => {
    core.route('GET /api/mesh/peers', { status: 401, delayMs: 400 });
    await expect(client.ApiClient.get('/api/mesh/peers', { timeout: 50 })).rejects.toMatchObject({ code: 'ECONNABORTED' });
    expect(core.sent('POST /api/auth/login-sign')).toHaveLength(0);
    expect(handler).not.toHaveBeenCalled();
  });

  it('a failing handler still leaves the caller with the 401', async () => {
    bridge.loadCredentials.mockResolvedValue(null);
    handler.mockRejectedValueOnce(new Error('handler broke'));
    core.route('GET /api/auth/me', { status: 401, body: { detail: 'expired' } });
    await expect(client.ApiClient.get('/api/auth/me')).rejects.toMatchObject({ response: { status: 401 } });
  });

  it('without stored credentials, each of several concurrent 401s reaches the handler and its caller', async () => {
    bridge.loadCredentials.mockResolvedValue(null);
    const polls = ['/api/mesh/peers', '/api/mesh/groups'];
    for (const p of polls) core.route(`GET ${p}`, { status: 401 });
    const outcomes = await Promise.allSettled(polls.map((p) => client.ApiClient.get(p)));
    expect(outcomes.map((o) => (o.status === 'rejected' ? o.reason.response?.status : 'ok'))).toEqual([401, 401]);
    expect(handler).toHaveBeenCalledTimes(2);
    expect(core.requests.map((r) => r.path).sort()).toEqual([...polls].sort());
  });

  it('three concurrent 401s share one re-login, and a later 401 starts a fresh one', async () => {
    acceptingCore();
    const polls = ['/api/mesh/peers', '/api/mesh/groups', '/api/quorum/my-pending'];
    for (const p of polls) core.route(`GET ${p}`, authOnly());
    const replies = await Promise.all(polls.map((p) => client.ApiClient.get(p)));
    expect(replies.map((r) => r.data.ok)).toEqual(polls);
    expect(core.sent('POST /api/auth/login-sign')).toHaveLength(1);
    expect(core.sent('POST /api/auth/login')).toHaveLength(1);
    for (const p of polls) {
      expect(core.sent(`GET ${p}`).map((r) => r.headers.authorization)).toEqual(['Bearer stale', 'Bearer fresh']);
    }
    expect(bridge.saveSession).toHaveBeenCalledTimes(1);
    expect(handler).not.toHaveBeenCalled();

    // The default header now carries the new token: a new request needs no repeat.
    await client.ApiClient.get('/api/mesh/peers');
    expect(core.sent('GET /api/mesh/peers').at(-1)?.headers.authorization).toBe('Bearer fresh');
    expect(core.sent('POST /api/auth/login')).toHaveLength(1);

    client.setAuthToken('stale');
    await client.ApiClient.get('/api/mesh/peers');
    expect(core.sent('POST /api/auth/login')).toHaveLength(2);
  });
});

describe('silentRelogin', () => {
  it('signs in on its own client and stores the reduced session', async () => {
    core.route('POST /api/auth/login-sign', { body: { signature: 'sig-9' } });
    core.route('POST /api/auth/login', { body: { token: 'tok-2', user: { full_name: 'Ana B' } } });
    const before = Math.floor(Date.now() / 1000);
    await expect(client.silentRelogin()).resolves.toBe('tok-2');
    const after = Math.floor(Date.now() / 1000);
    const [sign] = core.sent('POST /api/auth/login-sign');
    const [login] = core.sent('POST /api/auth/login');
    expect(sign.headers.authorization).toBeUndefined();
    expect(login.headers.authorization).toBeUndefined();
    const ts = (sign.body as { vl_timestamp: number }).vl_timestamp;
    expect(Number.isInteger(ts)).toBe(true);
    // The time of the attempt, in whole seconds.
    expect(ts).toBeGreaterThanOrEqual(before);
    expect(ts).toBeLessThanOrEqual(after);
    expect(sign.body).toEqual({ email: GOOD.email, vl_timestamp: ts });
    expect(login.body).toEqual({ email: GOOD.email, password: GOOD.password, vl_timestamp: ts, vl_signature: 'sig-9' });
    expect(bridge.saveSession).toHaveBeenCalledWith({
      accessToken: 'tok-2',
      user: { id: GOOD.email, email: GOOD.email, fullName: 'Ana B', role: 'user' },
    });
    // The shared client now carries the new token.
    await client.ApiClient.get('/api/auth/me');
    expect(core.sent('GET /api/auth/me')[0].headers.authorization).toBe('Bearer tok-2');
  });

  it.each([
    ['a reply without a token', () => core.route('POST /api/auth/login', { body: { user: {} } })],
    ['a failing store', () => bridge.loadCredentials.mockRejectedValue(new Error('store'))],
    ['a failing login-sign', () => core.route('POST /api/auth/login-sign', { status: 500 })],
  ])('yields null for %s and stores nothing', async (_name, arrange) => {
    core.route('POST /api/auth/login-sign', { body: { signature: 's' } });
    arrange();
    await expect(client.silentRelogin()).resolves.toBeNull();
    expect(bridge.saveSession).not.toHaveBeenCalled();
  });
});

describe('loginWithPassword', () => {
  it('sends the trimmed nickname, stores the account e-mail and maps the user', async () => {
    core.route('POST /api/auth/login-sign', { body: { signature: 'sig-3' } });
    core.route('POST /api/auth/login', {
      body: { token: 'tok-3', user: { id: 7, email: 'ana@example.org', first_name: 'Ana', nickname: 'ana' } },
    });
    const session = await auth.loginWithPassword('  @ana  ', 'secret ');
    const [sign] = core.sent('POST /api/auth/login-sign');
    const [login] = core.sent('POST /api/auth/login');
    expect((sign.body as { email: string }).email).toBe('@ana');
    expect(login.body).toMatchObject({ email: '@ana', password: 'secret ', vl_signature: 'sig-3' });
    expect((login.body as { vl_timestamp: number }).vl_timestamp).toBe((sign.body as { vl_timestamp: number }).vl_timestamp);
    expect(bridge.saveCredentials).toHaveBeenCalledWith({ email: 'ana@example.org', password: 'secret ' });
    expect(session).toEqual({
      accessToken: 'tok-3',
      user: {
        id: '7', email: 'ana@example.org', firstName: 'Ana', lastName: undefined,
        fullName: 'ana@example.org', nickname: 'ana', role: 'user',
      },
    });
    await client.ApiClient.get('/api/auth/me');
    expect(core.sent('GET /api/auth/me')[0].headers.authorization).toBe('Bearer tok-3');
  });

  it('without a user in the reply falls back to the identifier', async () => {
    core.route('POST /api/auth/login', { body: { access_token: 'tok-4' } });
    const session = await auth.loginWithPassword('bob', 'pw');
    expect(bridge.saveCredentials).toHaveBeenCalledWith({ email: 'bob', password: 'pw' });
    expect(session.user).toMatchObject({ id: 'bob', email: 'bob', role: 'user' });
  });

  it('a refused login reaches the caller with its detail; no re-login, no handler', async () => {
    core.route('POST /api/auth/login', { status: 401, body: { detail: 'Credenziali non valide' } });
    await expect(auth.loginWithPassword('ana', 'bad')).rejects.toMatchObject({
      response: { status: 401, data: { detail: 'Credenziali non valide' } },
    });
    expect(core.sent('POST /api/auth/login')).toHaveLength(1);
    expect(handler).not.toHaveBeenCalled();
    expect(bridge.saveCredentials).not.toHaveBeenCalled();
  });
});

describe('client settings', () => {
  it('setAuthToken with an empty token removes the header', async () => {
    client.setAuthToken('');
    await client.ApiClient.get('/api/auth/me');
    expect(core.sent('GET /api/auth/me')[0].headers.authorization).toBeUndefined();
  });

  it.each([
    ['http://127.0.0.1:5173', ''],
    ['http://localhost:5173', ''],
    ['velmora://app', 'https://core.example'],
    [undefined, 'https://core.example'],
  ])('page origin %s uses base URL "%s"', (origin, expected) => {
    expect(client.clientBaseUrl('https://core.example', origin)).toBe(expected);
  });

  it('trailing slashes of the build setting are dropped', () => {
    expect(client.coreBaseUrl).toBe(core.url);
  });

  it.each([
    ['unset: the local core', undefined, 'http://127.0.0.1:8787'],
    ['empty: the page origin', '', ''],
    ['blanks: the page origin', '  ', ''],
    ['a named core', ' https://core.example// ', 'https://core.example'],
  ])('build setting %s', (_name, setting, expected) => {
    expect(client.readCoreBaseUrl(setting)).toBe(expected);
  });

  it('encodes every identifier as one path segment', () => {
    expect(client.apiPath`/api/documents/${'../x?y=1#z'}/shares`).toBe('/api/documents/..%2Fx%3Fy%3D1%23z/shares');
    expect(client.apiPath`/api/mesh/groups/${'g 1'}/messages/${42}`).toBe('/api/mesh/groups/g%201/messages/42');
  });

  it('gives large transfers a longer time limit than ordinary requests', () => {
    expect(client.transferTimeoutMs(0)).toBe(client.REQUEST_TIMEOUT_MS);
    expect(client.transferTimeoutMs(1024)).toBeGreaterThan(client.REQUEST_TIMEOUT_MS);
    expect(client.transferTimeoutMs(200 * 1024 * 1024)).toBeGreaterThanOrEqual(10 * 60_000);
  });

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120', 'windows', 'Windows Desktop', 'Velmora-Win'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos', 'macOS Desktop', 'Velmora-Mac'],
    ['Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)', 'chromeos', 'ChromeOS', 'Velmora-Chromebook'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux', 'Linux Desktop', 'Velmora-Linux'],
    ['Mac and Win together', 'macos', 'macOS Desktop', 'Velmora-Mac'],
  ])('user agent %s', (userAgent, osName, osVersion, hostname) => {
    vi.stubGlobal('navigator', { userAgent });
    try {
      expect(client.detectOsIdentity()).toEqual({ osName, osVersion, hostname });
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
