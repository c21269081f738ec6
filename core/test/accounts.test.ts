import { describe, expect, it } from 'vitest';
import { request as httpRequest } from 'node:http';
import { accountWithNode, CoreHttp, enrolRequest, pqc, q, startCoreInProcess, TestUser } from '../testing';
import { coreForFile } from '../testing/fileCore';

const logLines: string[] = [];

const core = coreForFile({ log: (l) => logLines.push(l) });

const anon = () => new CoreHttp(core.url);

describe('accounts', () => {
  it('registers, signs in by e-mail or nickname and reads the current user', async () => {
    const u = await TestUser.register(core.url, { nickname: 'Alice01', first_name: 'Alice', last_name: 'Rossi' });
    const me = await u.http.ok('GET', '/api/auth/me');
    expect(me).toMatchObject({ email: u.email, nickname: 'Alice01', first_name: 'Alice', last_name: 'Rossi', full_name: 'Alice Rossi', role: 'user' });
    const byNick = await u.login('  alice01 ', u.password);
    expect(byNick.user.email).toBe(u.email);
    expect(typeof byNick.access_token).toBe('string');
  });

  it('keeps the names others see free of marks that turn or break them', async () => {
    const u = await TestUser.register(core.url, { first_name: 'Eve \u202Egnp.exe', last_name: 'Ro\u200Dss\u200Bi\u0007' });
    expect(await u.http.ok('GET', '/api/auth/me')).toMatchObject({ first_name: 'Eve gnp.exe', last_name: 'Ro\u200Dss\u200Bi', full_name: 'Eve gnp.exe Ro\u200Dss\u200Bi' });
    const base = { first_name: 'A', last_name: 'B', email: 'marks@example.test', nickname: 'marks_only', password: 'long enough' };
    for (const name of ['\u0000\u0001\u001f', '\u202E\u200B\u2066']) {
      const r = await anon().post('/api/auth/register', { ...base, first_name: name });
      expect(r.status, JSON.stringify(name)).toBe(400);
    }
  });

  it('refuses bad registrations with a detail', async () => {
    await TestUser.register(core.url, { nickname: 'taken_nick', email: 'taken@example.test' });
    const base = { first_name: 'A', last_name: 'B', email: 'new@example.test', nickname: 'fresh_nick', password: 'long enough' };
    const cases: [string, Record<string, string>, number][] = [
      ['duplicate e-mail in other case', { email: 'TAKEN@example.test' }, 409],
      ['duplicate nickname in other case', { nickname: 'TAKEN_NICK' }, 409],
      ['short password', { password: 'short' }, 400],
      ['malformed e-mail', { email: 'not-an-email' }, 400],
      ['nickname with blanks', { nickname: 'two words' }, 400],
      ['missing first name', { first_name: ' ' }, 400],
    ];
    for (const [label, change, status] of cases) {
      const r = await anon().post('/api/auth/register', { ...base, ...change });
      expect(r.status, label).toBe(status);
      expect(typeof r.body.detail, label).toBe('string');
    }
    const avail = await anon().get(`/api/auth/check-nickname${q({ nickname: 'Taken_Nick' })}`);
    expect(avail.body.available).toBe(false);
    expect((await anon().get(`/api/auth/check-nickname${q({ nickname: 'free_one' })}`)).body.available).toBe(true);
  });

  it('refuses a login without a valid, fresh core signature or with a wrong password', async () => {
    const u = await TestUser.register(core.url);
    const ts = Math.floor(Date.now() / 1000);
    const sig = (await anon().post('/api/auth/login-sign', { email: u.email, vl_timestamp: ts })).body.signature;
    const stale = ts - 3600;
    const staleSig = (await anon().post('/api/auth/login-sign', { email: u.email, vl_timestamp: stale })).body.signature;
    const cases: [string, Record<string, unknown>][] = [
      ['wrong password', { email: u.email, password: 'wrong password', vl_timestamp: ts, vl_signature: sig }],
      ['forged signature', { email: u.email, password: u.password, vl_timestamp: ts, vl_signature: 'AAAA' }],
      ['signature of another timestamp', { email: u.email, password: u.password, vl_timestamp: ts + 1, vl_signature: sig }],
      ['stale timestamp', { email: u.email, password: u.password, vl_timestamp: stale, vl_signature: staleSig }],
      ['unknown account', { email: 'nobody@example.test', password: u.password, vl_timestamp: ts, vl_signature: sig }],
    ];
    for (const [label, body] of cases) {
      const r = await anon().post('/api/auth/login', body);
      expect(r.status, label).toBe(401);
      expect(r.body.access_token, label).toBeUndefined();
    }
  });

  it('answers 401 only for a missing, wrong or expired token, 403 for a refused action', async () => {
    const u = await TestUser.register(core.url);
    expect((await anon().get('/api/auth/me')).status).toBe(401);
    expect((await new CoreHttp(core.url, 'garbage').get('/api/auth/me')).status).toBe(401);
    const wrongCurrent = await u.http.post('/api/auth/change-password', { current_password: 'not mine', new_password: 'another long one' });
    expect(wrongCurrent.status).toBe(403);
    expect(wrongCurrent.body.detail).toBeTruthy();

    const late = await startCoreInProcess({ settings: { sessionTtlMs: 60_000 } });
    try {
      const v = await TestUser.register(late.url);
      expect((await v.http.get('/api/auth/me')).status).toBe(200);
      await new CoreHttp(late.url).ok('POST', '/__test/clock', { advance_ms: 61_000 });
      expect((await v.http.get('/api/auth/me')).status).toBe(401);
    } finally {
      await late.stop();
    }
  });

  it('refuses a request without a valid session before its body has arrived', async () => {
    // Only the start of a large body is sent: the refusal must come without waiting for the rest.
    const cases: [string, Record<string, string>][] = [
      ['message without a token', { path: '/api/mesh/send', 'content-type': 'application/json' }],
      ['upload with a wrong token', { path: '/api/documents/encrypt-for-node?node_id=x', 'content-type': 'multipart/form-data; boundary=b', authorization: 'Bearer wrong' }],
    ];
    for (const [label, { path, ...headers }] of cases) {
      const status = await new Promise<number | undefined>((resolve, reject) => {
        const req = httpRequest(core.url + path, { method: 'POST', headers: { ...headers, 'content-length': String(100 * 1024 * 1024) } }, (res) => {
          resolve(res.statusCode);
          req.destroy();
        });
        req.on('error', reject);
        req.write('x'.repeat(4096));
      });
      expect(status, label).toBe(401);
    }
  });

  it('changes the password: the new one signs in, the old one no longer does', async () => {
    const u = await TestUser.register(core.url);
    await u.http.ok('POST', '/api/auth/change-password', { current_password: u.password, new_password: 'brand new secret' });
    await expect(u.login(u.email, u.password)).rejects.toThrow(/401/);
    await u.login(u.email, 'brand new secret');
  });

  it('deletes the account with its sessions and nodes', async () => {
    const { user: u, node } = await accountWithNode(core.url);
    await u.http.ok('DELETE', '/api/auth/account');
    expect((await u.http.get('/api/auth/me')).status).toBe(401);
    const other = await TestUser.register(core.url);
    expect((await other.http.post('/api/node-enrollment/heartbeat', { node_id: node.id })).status).toBe(404);
  });

  it('stores only password hashes and token hashes, and never logs passwords or access tokens', async () => {
    const u = await TestUser.register(core.url, { password: 'my very secret pw' });
    const db = core.built.core.db;
    const row = db.prepare('SELECT password_hash FROM users WHERE email = ?').get(u.email) as { password_hash: string };
    expect(row.password_hash).toMatch(/^scrypt\$/);
    expect(row.password_hash).not.toContain('my very secret pw');
    const sessions = db.prepare('SELECT token_hash FROM sessions').all() as { token_hash: string }[];
    expect(sessions.map((s) => s.token_hash)).not.toContain(u.http.token);
    const log = logLines.join('\n');
    expect(log).not.toContain('my very secret pw');
    expect(log).not.toContain(u.http.token);
    expect(log).toContain(await u.enrollToken());
  });
});

describe('CORS', () => {
  it('answers allowed origins on every reply, errors included, and lists Authorization', async () => {
    const extra = await startCoreInProcess({ allowOrigins: ['https://extra.example'] });
    try {
      const cases: [string, boolean][] = [
        ['velmora://app', true],
        ['http://127.0.0.1:5173', true],
        ['http://localhost:5173', true],
        ['https://extra.example', true],
        ['https://evil.example', false],
      ];
      for (const [origin, allowed] of cases) {
        const http = new CoreHttp(extra.url);
        const refused = await http.request('GET', '/api/auth/me', undefined, { headers: { origin } });
        expect(refused.status).toBe(401);
        expect(refused.headers.get('access-control-allow-origin'), origin).toBe(allowed ? origin : null);
        const missing = await http.request('GET', '/api/nothing-here', undefined, { headers: { origin } });
        expect(missing.headers.get('access-control-allow-origin'), origin).toBe(allowed ? origin : null);
        const undecodable = await http.request('GET', '/api/documents/%ZZ/download-vlenv', undefined, { headers: { origin } });
        expect(undecodable.status).toBe(400);
        expect(typeof undecodable.body.detail).toBe('string');
        expect(undecodable.headers.get('access-control-allow-origin'), origin).toBe(allowed ? origin : null);
        const pre = await http.request('OPTIONS', '/api/auth/me', undefined, {
          headers: { origin, 'access-control-request-method': 'GET', 'access-control-request-headers': 'authorization' },
        });
        expect(pre.status).toBe(204);
        if (allowed) expect(pre.headers.get('access-control-allow-headers')).toMatch(/(^|, )Authorization(,|$)/);
      }
    } finally {
      await extra.stop();
    }
  });
});

describe('enrolment', () => {
  const enrolBody = (token: string, keys = pqc.newNodeKeys()) => enrolRequest(token, keys);

  it('enrols with a single-use token, then proves the keys to become verified', async () => {
    const u = await TestUser.register(core.url);
    const token = await core.enrollToken(u.email);
    const keys = pqc.newNodeKeys();
    const res = await u.http.ok('POST', '/api/node-enrollment/enroll', enrolBody(`  ${token} `, keys));
    expect(res).toMatchObject({ name: 'Velmora-Linux', hostname: 'Velmora-Linux', trust_status: 'pending', owner_email: u.email });
    const again = await u.http.post('/api/node-enrollment/enroll', enrolBody(token));
    expect(again.status).toBe(400);

    const ch = await u.http.ok('POST', '/api/node-enrollment/challenge', { node_id: res.node_id, vl_public_key: keys.sigPublicKey, kem_public_key: keys.kemPublicKey });
    // The challenge never looks like a vote, message or call text the node would otherwise sign.
    expect(ch.message).not.toMatch(/^(VELWARD-PQC-NODE-VOTE|VL-)/);
    const verified = await u.http.ok('POST', '/api/node-enrollment/challenge/verify', { node_id: res.node_id, challenge_id: ch.challenge_id, signature: pqc.sign(keys, ch.message) });
    expect(verified.trust_status).toBe('verified');
    const reuse = await u.http.post('/api/node-enrollment/challenge/verify', { node_id: res.node_id, challenge_id: ch.challenge_id, signature: pqc.sign(keys, ch.message) });
    expect(reuse.status).toBe(400);
  });

  it('refuses tokens that are not the caller\'s, expired or malformed keys', async () => {
    const u = await TestUser.register(core.url);
    const other = await TestUser.register(core.url);
    const otherToken = await core.enrollToken(other.email);
    expect((await u.http.post('/api/node-enrollment/enroll', enrolBody(otherToken))).status).toBe(400);
    expect((await u.http.post('/api/node-enrollment/enroll', enrolBody('made-up'))).status).toBe(400);
    const own = await core.enrollToken(u.email);
    const badKeys = { ...enrolBody(own), kem_public_key: pqc.b64(pqc.rand(100)) };
    expect((await u.http.post('/api/node-enrollment/enroll', badKeys)).status).toBe(400);

    const late = await startCoreInProcess({ settings: { enrollTokenTtlMs: 60_000 } });
    try {
      const v = await TestUser.register(late.url);
      const t = await late.enrollToken(v.email);
      await new CoreHttp(late.url).ok('POST', '/__test/clock', { advance_ms: 61_000 });
      expect((await v.http.post('/api/node-enrollment/enroll', enrolBody(t))).status).toBe(400);
    } finally {
      await late.stop();
    }
  });

  it('refuses a challenge signed by another key, or answered too late', async () => {
    const { user: u, node } = await accountWithNode(core.url);
    const ch = await u.http.ok('POST', '/api/node-enrollment/challenge', { node_id: node.id, vl_public_key: node.keys.sigPublicKey, kem_public_key: node.keys.kemPublicKey });
    const stranger = pqc.newNodeKeys();
    const r = await u.http.post('/api/node-enrollment/challenge/verify', { node_id: node.id, challenge_id: ch.challenge_id, signature: pqc.sign(stranger, ch.message) });
    expect(r.status).toBe(400);
    expect(r.body.detail).toBeTruthy();

    const other = await TestUser.register(core.url);
    const foreign = await other.http.post('/api/node-enrollment/challenge', { node_id: node.id });
    expect(foreign.status).toBe(403);

    const slow = await u.http.ok('POST', '/api/node-enrollment/challenge', { node_id: node.id });
    await anon().ok('POST', '/__test/clock', { advance_ms: 121_000 });
    const expired = await u.http.post('/api/node-enrollment/challenge/verify', { node_id: node.id, challenge_id: slow.challenge_id, signature: pqc.sign(node.keys, slow.message) });
    expect(expired.status).toBe(400);
  });

  it('answers heartbeats: 200 for the own node, 403 for another user\'s, 404 for unknown, 422 without a node id, never 400', async () => {
    const { user: u, node } = await accountWithNode(core.url);
    const other = await TestUser.register(core.url);
    const hb = await node.heartbeat();
    expect(hb.status).toBe(200);
    expect(hb.body).toMatchObject({ trust_status: 'verified', kem_public_key_present: true });

    const cases: [string, unknown, number][] = [
      ['another user\'s node', { node_id: node.id }, 403],
      ['unknown node', { node_id: 'no-such-node' }, 404],
      ['no node id', {}, 422],
      ['node id of the wrong type', { node_id: { x: 1 } }, 422],
    ];
    for (const [label, body, status] of cases) {
      expect((await other.http.post('/api/node-enrollment/heartbeat', body)).status, label).toBe(status);
    }
    const malformed = await fetch(`${core.url}/api/node-enrollment/heartbeat`, {
      method: 'POST',
      headers: { authorization: `Bearer ${u.http.token}`, 'content-type': 'application/json' },
      body: '{not json',
    });
    expect(malformed.status).not.toBe(400);
    expect([403, 404]).not.toContain(malformed.status);

    const changed = pqc.newNodeKeys();
    const rekeyed = await u.http.ok('POST', '/api/node-enrollment/heartbeat', { node_id: node.id, vl_public_key: changed.sigPublicKey, kem_public_key: changed.kemPublicKey });
    expect(rekeyed).toMatchObject({ trust_status: 'pending', kem_public_key_present: false });
  });
});
