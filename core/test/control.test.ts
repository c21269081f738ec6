import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CoreHttp, startCoreInProcess, TestUser } from '../testing';

let core: Awaited<ReturnType<typeof startCoreInProcess>>;
let page: string;
const control = () => new CoreHttp(core.url);

beforeAll(async () => {
  page = mkdtempSync(join(tmpdir(), 'velmora-page-'));
  writeFileSync(join(page, 'index.html'), '<!doctype html><title>Velmora</title>');
  writeFileSync(join(page, 'app.js'), 'console.log(1)');
  core = await startCoreInProcess({ staticDir: page });
});
afterAll(async () => {
  await core.stop();
  rmSync(page, { recursive: true, force: true });
});

describe('test-mode control routes', () => {
  it('injects a status or a delay on a route, for a number of requests', async () => {
    const u = await TestUser.register(core.url);
    await control().ok('POST', '/__test/faults', { method: 'GET', path: '/api/auth/me', status: 503, times: 2, body: { detail: 'giù' } });
    expect((await u.http.get('/api/auth/me')).body).toEqual({ detail: 'giù' });
    expect((await u.http.get('/api/auth/me')).status).toBe(503);
    expect((await u.http.get('/api/auth/me')).status).toBe(200);

    // A delay holds the request at least that long; once removed, the same request is no longer
    // held: it takes less than it took with the delay (which a busy machine slows as much).
    await control().ok('POST', '/__test/faults', { path: '/api/friends/*', delay_ms: 1500 });
    const timed = async () => {
      const started = performance.now();
      expect((await u.http.get('/api/friends/list')).status).toBe(200);
      return performance.now() - started;
    };
    const delayed = await timed();
    expect(delayed).toBeGreaterThanOrEqual(1450);
    await control().ok('DELETE', '/__test/faults');
    expect(await timed()).toBeLessThan(delayed);
  });

  it('keeps a request log with secrets masked', async () => {
    await control().ok('DELETE', '/__test/requests');
    const u = await TestUser.register(core.url, { password: 'log me never please' });
    await u.http.ok('POST', '/api/auth/change-password', { current_password: 'log me never please', new_password: 'neither this one' });
    const log = (await control().ok('GET', '/__test/requests')).requests;
    expect(log.map((r: { method: string; path: string }) => `${r.method} ${r.path}`)).toEqual([
      'POST /api/auth/register',
      'POST /api/auth/login-sign',
      'POST /api/auth/login',
      'POST /api/auth/change-password',
    ]);
    expect(log[0].body).toMatchObject({ email: u.email, password: '***' });
    const text = JSON.stringify(log);
    expect(text).not.toContain('log me never please');
    expect(text).not.toContain('neither this one');
  });

  it('serves the built page from the same origin, and nothing outside its folder', async () => {
    const index = await fetch(`${core.url}/`);
    expect(index.headers.get('content-type')).toMatch(/text\/html/);
    expect(await index.text()).toContain('<title>Velmora</title>');
    expect((await fetch(`${core.url}/app.js`)).headers.get('content-type')).toMatch(/javascript/);
    expect((await fetch(`${core.url}/..%2f..%2fetc%2fpasswd`)).status).toBe(404);
    expect((await fetch(`${core.url}/api/auth/me`)).status).toBe(401);
  });
});
