import { afterEach, describe, expect, it } from 'vitest';
import { chmodSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildCore } from '../src/server';
import { parseArgs } from '../src/main';
import Database from 'better-sqlite3';
import { befriend, CoreHttp, startCore, TestUser } from '../testing';

const cleanups: (() => unknown)[] = [];
afterEach(async () => {
  for (const c of cleanups.splice(0)) await c();
});

describe('command line and start-up', () => {
  it('parses the documented flags', () => {
    expect(parseArgs([])).toMatchObject({ host: '127.0.0.1', port: 8787, testMode: false, allowOrigins: [] });
    expect(parseArgs([]).dataDir).toMatch(/[\\/]core[\\/]data$/);
    expect(parseArgs(['--port', '9000', '--data', '/x', '--test', '--allow-origin', 'https://a', 'https://b', '--host', '0.0.0.0'])).toMatchObject({
      host: '0.0.0.0',
      port: 9000,
      dataDir: '/x',
      testMode: true,
      allowOrigins: ['https://a', 'https://b'],
    });
    expect(() => parseArgs(['--port', 'x'])).toThrow();
    expect(() => parseArgs(['--bogus'])).toThrow();
  });

  it('starts as its own process in test mode and hands out enrolment tokens', async () => {
    const started = await startCore();
    cleanups.push(() => started.stop());
    expect(started.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
    const u = await TestUser.register(started.url);
    expect(await started.enrollToken(u.email)).toMatch(/^[A-Za-z0-9_-]{20,}$/);
  });

  it('creates its data folder on first start and keeps accounts across restarts', async () => {
    const dir = join(mkdtempSync(join(tmpdir(), 'velmora-core-')), 'data');
    cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
    const first = buildCore({ dataDir: dir, log: () => {} });
    await first.app.listen({ host: '127.0.0.1', port: 0 });
    const url = (a: ReturnType<typeof buildCore>) => `http://127.0.0.1:${(a.app.server.address() as { port: number }).port}`;
    const u = await TestUser.register(url(first));
    await first.app.close();
    expect(statSync(join(dir, 'escrow.key')).mode & 0o077).toBe(0);
    // Without test mode there are no control routes.
    const second = buildCore({ dataDir: dir, log: () => {} });
    await second.app.listen({ host: '127.0.0.1', port: 0 });
    cleanups.push(() => second.app.close());
    const again = new TestUser(url(second), u.email, u.nickname, u.password);
    await again.login();
    expect((await new CoreHttp(url(second)).get('/__test/requests')).status).toBe(404);
  });

  it('keeps its data folder and database to the owner alone, also in a folder that existed before', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'velmora-core-'));
    cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
    chmodSync(dir, 0o755);
    // A database left by an earlier start with the default mode.
    writeFileSync(join(dir, 'velmora-core.sqlite'), '', { mode: 0o644 });
    chmodSync(join(dir, 'velmora-core.sqlite'), 0o644);
    const started = buildCore({ dataDir: dir, log: () => {} });
    await started.app.listen({ host: '127.0.0.1', port: 0 });
    await TestUser.register(`http://127.0.0.1:${(started.app.server.address() as { port: number }).port}`);
    const files = readdirSync(dir).filter((f) => f.startsWith('velmora-core.sqlite'));
    expect(files).toEqual(expect.arrayContaining(['velmora-core.sqlite', 'velmora-core.sqlite-wal']));
    expect(statSync(dir).mode & 0o777).toBe(0o700);
    for (const f of files) expect(statSync(join(dir, f)).mode & 0o077, f).toBe(0);
    await started.app.close();

    // A fresh folder and database, made under a permissive umask.
    const fresh = join(dir, 'fresh');
    const umask = process.umask(0o002);
    try {
      const again = buildCore({ dataDir: fresh, log: () => {} });
      await again.app.close();
    } finally {
      process.umask(umask);
    }
    expect(statSync(fresh).mode & 0o777).toBe(0o700);
    expect(statSync(join(fresh, 'velmora-core.sqlite')).mode & 0o077).toBe(0);
  });

  it('reads and extends a database whose messages still carry their ciphertext inside the payload', async () => {
    const dir = join(mkdtempSync(join(tmpdir(), 'velmora-core-')), 'data');
    cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
    const url = (a: ReturnType<typeof buildCore>) => `http://127.0.0.1:${(a.app.server.address() as { port: number }).port}`;
    // Without test mode the enrolment tokens are read from the core's log.
    let lastToken = '';
    const first = buildCore({ dataDir: dir, log: (line) => (lastToken = line.split(' ').pop() ?? '') });
    await first.app.listen({ host: '127.0.0.1', port: 0 });
    const users = [await TestUser.register(url(first)), await TestUser.register(url(first))];
    for (const u of users) u.enrollToken = async () => lastToken;
    const a = await users[0].enrol('ada-pc');
    const b = await users[1].enrol('ben-pc');
    await befriend(users[0], users[1]);
    await a.sendMessage(b.peer, 'scritto prima');
    await first.app.close();

    // The earlier layout: no ciphertext column, the text inside `payload`.
    const old = new Database(join(dir, 'velmora-core.sqlite'));
    old.exec(`UPDATE messages SET payload = json_set(payload, '$.ciphertext', ciphertext); ALTER TABLE messages DROP COLUMN ciphertext`);
    old.close();

    const second = buildCore({ dataDir: dir, log: () => {} });
    await second.app.listen({ host: '127.0.0.1', port: 0 });
    cleanups.push(() => second.app.close());
    for (const u of users) (u.http as { baseUrl: string }).baseUrl = url(second);
    await a.sendMessage(b.peer, 'scritto dopo');
    expect(await b.readMessages(a.id)).toEqual(['scritto prima', 'scritto dopo']);
  });
});
