import axios from 'axios';
import { createServer as createTcpServer, type Server, type Socket } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DETAIL_ONLY, errorText, FULL } from '../ui/errorText';
import { pageAdapter } from './coreAdapter';
import { coreReachable, gotNoReply, onCoreReachability, trackReachability } from './reachability';
import { startStubCore, type StubCore } from './testing/stubCore';

let core: StubCore;
let silent: Server;
let silentUrl: string;
let closedUrl: string;
const sockets: Socket[] = [];

/** A port that nothing listens on: connections to it are refused. */
async function closedPort(): Promise<string> {
  const probe = createTcpServer();
  await new Promise<void>((r) => probe.listen(0, '127.0.0.1', r));
  const { port } = probe.address() as { port: number };
  await new Promise((r) => probe.close(r));
  return `http://127.0.0.1:${port}`;
}

beforeAll(async () => {
  core = await startStubCore();
  // Accepts connections and never answers.
  silent = createTcpServer((socket) => sockets.push(socket));
  await new Promise<void>((r) => silent.listen(0, '127.0.0.1', r));
  silentUrl = `http://127.0.0.1:${(silent.address() as { port: number }).port}`;
  closedUrl = await closedPort();
});
afterAll(async () => {
  await core.close();
  for (const socket of sockets) socket.destroy();
  await new Promise((r) => silent.close(r));
});

const failure = (p: Promise<unknown>) => p.then(() => expect.unreachable('the request should fail'), (e: unknown) => e);

// Replies may be slow on a busy machine; only the requests to the silent server are meant to time out.
const SHORT = { timeout: 200 };

/** A client of the core as the page makes one. */
const coreClient = () => axios.create({ timeout: 20_000, adapter: pageAdapter });

describe('a request that got no reply', () => {
  const client = coreClient();
  trackReachability(client);

  it.each<[string, boolean, () => Promise<unknown>]>([
    ['a refused connection', true, () => client.get(`${closedUrl}/api/auth/me`)],
    ['a time-out', true, () => client.get(`${silentUrl}/api/auth/me`, SHORT)],
    ['a 500 reply', false, () => client.get(`${core.url}/boom`)],
    ['a 404 reply', false, () => client.get(`${core.url}/missing`)],
    ['a redirect the page refuses', false, () => client.get(`${core.url}/moved`)],
    [
      'a cancelled request',
      false,
      () => {
        const c = new AbortController();
        const p = client.get(`${silentUrl}/x`, { signal: c.signal, ...SHORT });
        c.abort();
        return p;
      },
    ],
  ])('%s: no reply = %s', async (_name, expected, send) => {
    core.route('GET /boom', { status: 500, body: { detail: 'rotto' } });
    core.route('GET /missing', { status: 404, body: {} });
    core.route('GET /moved', { status: 307, headers: { location: `${core.url}/missing` } });
    expect(gotNoReply(await failure(send()))).toBe(expected);
  });

  it('names the unreachable core where given, and shows a reply as before', async () => {
    const refused = await failure(client.post(`${closedUrl}/api/auth/login`, {}));
    expect(errorText(refused, FULL, 'Errore durante il login', 'UNREACHABLE')).toBe('UNREACHABLE');
    expect(errorText(refused, DETAIL_ONLY, 'Token di enrollment non valido.', 'UNREACHABLE')).toBe('UNREACHABLE');

    core.route('POST /api/node-enrollment/enroll', { status: 400, body: { message: 'solo messaggio' } });
    const refusedToken = await failure(client.post(`${core.url}/api/node-enrollment/enroll`, {}));
    expect(errorText(refusedToken, DETAIL_ONLY, 'Token di enrollment non valido.', 'UNREACHABLE')).toBe('Token di enrollment non valido.');
    expect(errorText(new Error('PIN non configurato.'), FULL, 'Error', 'UNREACHABLE')).toBe('PIN non configurato.');
  });
});

describe('reachability of the core', () => {
  it('goes down when a request gets no reply and up again with any reply, telling listeners once each time', async () => {
    const client = coreClient();
    trackReachability(client);
    await client.get(`${core.url}/ok`);
    expect(coreReachable()).toBe(true);
    const seen: boolean[] = [];
    const stop = onCoreReachability(() => seen.push(coreReachable()));

    await failure(client.get(`${closedUrl}/a`));
    await failure(client.get(`${silentUrl}/b`, SHORT));
    expect(coreReachable()).toBe(false);
    core.route('GET /down', { status: 503, body: {} });
    await failure(client.get(`${core.url}/down`));
    expect(coreReachable()).toBe(true);
    stop();
    await failure(client.get(`${closedUrl}/c`));
    expect(seen).toEqual([false, true]);
    // A reply that the page refuses still shows a core that answers.
    expect(coreReachable()).toBe(false);
    core.route('GET /moved', { status: 307, headers: { location: `${closedUrl}/d` } });
    await failure(client.get(`${core.url}/moved`));
    expect(coreReachable()).toBe(true);
    await client.get(`${core.url}/ok`);
    expect(coreReachable()).toBe(true);
  });
});
