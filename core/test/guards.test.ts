// What the core refuses or ends on its own: sessions after a password change, repeated failed
// sign-ins, superseded enrolment tokens, heartbeats without a node, unproven key changes, message
// fields of the wrong type, oversized dictation, and unsafe folder, group, node, person and
// document names.

import { describe, expect, it } from 'vitest';
import { request as httpRequest } from 'node:http';
import { accountsWithNodes, accountWithNode, CoreHttp, enrolRequest, pqc, startCoreInProcess, TestUser } from '../testing';
import { accountsForFile, coreForFile } from '../testing/fileCore';
import { NAME_CASES, NAME_PLACEHOLDER } from '../../web/shown/testing/nameCases';


const core = coreForFile();

const anon = () => new CoreHttp(core.url);
const advance = (ms: number) => anon().ok('POST', '/__test/clock', { advance_ms: ms });

/** One login attempt with a fresh core signature, from the test's own address. */
async function tryLogin(identifier: string, password: string) {
  const ts = Math.floor(Date.now() / 1000); // the core's clock moved by a minute still accepts it
  const sig = (await anon().post('/api/auth/login-sign', { email: identifier, vl_timestamp: ts })).body.signature;
  return anon().post('/api/auth/login', { email: identifier, password, vl_timestamp: ts, vl_signature: sig });
}

describe('password change', () => {
  it('ends every other session of the account; the one that changed it stays', async () => {
    const u = await TestUser.register(core.url);
    const other = new CoreHttp(core.url, (await tryLogin(u.email, u.password)).body.access_token);
    const third = new CoreHttp(core.url, (await tryLogin(u.email, u.password)).body.access_token);
    const stranger = await TestUser.register(core.url);
    await u.http.ok('POST', '/api/auth/change-password', { current_password: u.password, new_password: 'a fresh secret' });
    expect((await u.http.get('/api/auth/me')).status).toBe(200);
    expect((await other.get('/api/auth/me')).status).toBe(401);
    expect((await third.get('/api/auth/me')).status).toBe(401);
    expect((await stranger.http.get('/api/auth/me')).status).toBe(200);
  });

  it('a refused change ends no session', async () => {
    const u = await TestUser.register(core.url);
    const other = new CoreHttp(core.url, (await tryLogin(u.email, u.password)).body.access_token);
    expect((await u.http.post('/api/auth/change-password', { current_password: 'wrong', new_password: 'a fresh secret' })).status).toBe(403);
    expect((await u.http.post('/api/auth/change-password', { current_password: u.password, new_password: 'short' })).status).toBe(400);
    expect((await other.get('/api/auth/me')).status).toBe(200);
  });
});

describe('sign-in throttling', () => {
  it('answers 429 with a detail after 5 failures of one account within a minute, for a short while only', async () => {
    const u = await TestUser.register(core.url, { nickname: `thr${Date.now().toString(36)}` });
    // Failures by e-mail and by nickname count for the same account.
    for (const identifier of [u.email, u.nickname, u.email, u.nickname, u.email]) {
      expect((await tryLogin(identifier, 'wrong password')).status).toBe(401);
    }
    for (const password of ['wrong password', u.password]) {
      const r = await tryLogin(u.email, password);
      expect(r.status, password).toBe(429);
      expect(r.body.detail).toMatch(/Riprova tra \d+ secondi/);
      expect(r.headers.get('retry-after')).toMatch(/^\d+$/);
    }
    // Another account from the same address is not held up by this one.
    const v = await TestUser.register(core.url);
    expect((await tryLogin(v.email, v.password)).status).toBe(200);

    await advance(61_000);
    expect((await tryLogin(u.email, u.password)).status).toBe(200);
  });

  it('a successful sign-in clears the account\'s count', async () => {
    const u = await TestUser.register(core.url);
    for (let i = 0; i < 4; i += 1) expect((await tryLogin(u.email, 'nope nope')).status).toBe(401);
    expect((await tryLogin(u.email, u.password)).status).toBe(200);
    for (let i = 0; i < 4; i += 1) expect((await tryLogin(u.email, 'nope nope')).status).toBe(401);
    expect((await tryLogin(u.email, u.password)).status).toBe(200);
  });

  it('counts the failures of one address over many accounts', async () => {
    const other = await startCoreInProcess();
    try {
      const http = new CoreHttp(other.url);
      const attempt = async (email: string, password: string) => {
        const ts = Math.floor(Date.now() / 1000);
        const sig = (await http.post('/api/auth/login-sign', { email, vl_timestamp: ts })).body.signature;
        return http.post('/api/auth/login', { email, password, vl_timestamp: ts, vl_signature: sig });
      };
      const statuses: number[] = [];
      for (let i = 0; i < 21; i += 1) statuses.push((await attempt(`guess${i}@example.test`, 'x')).status);
      expect(statuses.slice(0, 20)).toEqual(Array(20).fill(401));
      expect(statuses[20]).toBe(429);
    } finally {
      await other.stop();
    }
  });
});

describe('enrolment tokens', () => {
  it('a token sent again replaces the earlier one, which no longer enrols', async () => {
    const u = await TestUser.register(core.url);
    const first = await u.enrollToken();
    await u.http.ok('POST', '/api/auth/request-enroll-token');
    const second = await u.enrollToken();
    expect(second).not.toBe(first);
    const refused = await u.http.post('/api/node-enrollment/enroll', enrolRequest(first, pqc.newNodeKeys()));
    expect(refused.status).toBe(400);
    expect((await u.http.post('/api/node-enrollment/enroll', enrolRequest(second, pqc.newNodeKeys()))).status).toBe(200);
  });
});

describe('heartbeat', () => {
  it.each<[string, unknown]>([
    ['no body fields', {}],
    ['an empty node id', { node_id: '  ' }],
    ['a node id that is an object', { node_id: { x: 1 } }],
    ['a node id that is a number', { node_id: 7 }],
    ['a node id that is a list', { node_id: ['a'] }],
  ])('without a usable node id (%s) answers 422, never 404', async (_name, body) => {
    const u = await TestUser.register(core.url);
    const r = await u.http.post('/api/node-enrollment/heartbeat', body);
    expect(r.status).toBe(422);
    expect(typeof r.body.detail).toBe('string');
  });
});

describe('key changes of a verified node', () => {
  async function challenge(node: Awaited<ReturnType<TestUser['enrol']>>, keys: pqc.NodeKeys, signer: pqc.NodeKeys) {
    const ch = await node.http.ok('POST', '/api/node-enrollment/challenge', {
      node_id: node.id,
      vl_public_key: keys.sigPublicKey,
      kem_public_key: keys.kemPublicKey,
    });
    return node.http.post('/api/node-enrollment/challenge/verify', { node_id: node.id, challenge_id: ch.challenge_id, signature: pqc.sign(signer, ch.message) });
  }
  const peerKeys = async (viewer: TestUser, nodeId: string) =>
    ((await viewer.http.ok('GET', '/api/mesh/peers')).peers as any[]).find((p) => p.node_id === nodeId);

  it('are refused when proven only with the new keys; peers keep the proven ones', async () => {
    const { users, nodes } = await accountsWithNodes(core.url, ['kc', 'kd'], [[0, 1]]);
    const [node] = nodes;
    const stranger = pqc.newNodeKeys();
    const r = await challenge(node, stranger, stranger);
    expect(r.status).toBe(400);
    expect(r.body.detail).toBeTruthy();
    expect(await peerKeys(users[1], node.id)).toMatchObject({
      vl_public_key: node.keys.sigPublicKey,
      kem_public_key: node.keys.kemPublicKey,
      trust_status: 'verified',
    });
    // The heartbeat with the unproven keys does not change them either.
    const beat = await node.http.ok('POST', '/api/node-enrollment/heartbeat', { node_id: node.id, vl_public_key: stranger.sigPublicKey, kem_public_key: stranger.kemPublicKey });
    expect(beat.trust_status).toBe('pending');
    expect((await peerKeys(users[1], node.id)).kem_public_key).toBe(node.keys.kemPublicKey);
  });

  it('a new KEM key signed with the node\'s current ML-DSA key is taken', async () => {
    const { users, nodes } = await accountsWithNodes(core.url, ['ke', 'kf'], [[0, 1]]);
    const [node] = nodes;
    const fresh = pqc.newNodeKeys();
    const keys = { ...node.keys, kemPublicKey: fresh.kemPublicKey };
    const r = await challenge(node, keys, node.keys);
    expect(r.status).toBe(200);
    expect((await peerKeys(users[1], node.id)).kem_public_key).toBe(fresh.kemPublicKey);
  });

  it('a node that has not been verified yet proves whatever keys it holds', async () => {
    const u = await TestUser.register(core.url);
    const enrolled = await u.http.ok('POST', '/api/node-enrollment/enroll', enrolRequest(await u.enrollToken(), pqc.newNodeKeys()));
    const other = pqc.newNodeKeys();
    const ch = await u.http.ok('POST', '/api/node-enrollment/challenge', { node_id: enrolled.node_id, vl_public_key: other.sigPublicKey, kem_public_key: other.kemPublicKey });
    const r = await u.http.post('/api/node-enrollment/challenge/verify', { node_id: enrolled.node_id, challenge_id: ch.challenge_id, signature: pqc.sign(other, ch.message) });
    expect(r.status).toBe(200);
  });

  it('enrolling again gives the computer a node with its new keys', async () => {
    const u = await TestUser.register(core.url);
    await u.enrol('old-keys');
    const again = await u.enrol('new-keys');
    expect(await again.proveKeys()).toBe('verified');
  });
});

describe('message fields of the wrong type', () => {
  const setup = accountsForFile(core, ['ma', 'mb'], [[0, 1]]);

  it.each<[string, (body: Record<string, any>) => void]>([
    ['a signature that is not text', (b) => (b.signature = { sig: 1 })],
    ['a ciphertext that is a number', (b) => (b.ciphertext = 42)],
    ['a wrap nonce that is a list', (b) => (b.wrap_nonce = ['AAAA'])],
    ['a signature that is null', (b) => (b.signature = null)],
    ['metadata that is text', (b) => (b.metadata = 'file.txt')],
    ['a file name that is an object', (b) => (b.metadata = { filename: { name: 'x' }, mime_type: 'text/plain', size: 3 })],
    ['a size that is text', (b) => (b.metadata = { filename: 'a.txt', mime_type: 'text/plain', size: '3' })],
    ['a negative size', (b) => (b.metadata = { filename: 'a.txt', size: -1 })],
    ['a type that is a number', (b) => (b.metadata = { filename: 'a.txt', mime_type: 7 })],
    ['is_voice that is text', (b) => (b.metadata = { is_voice: 'true' })],
    ['a waveform of texts', (b) => (b.metadata = { is_voice: true, waveform: ['0.5'] })],
    ['a duration that is text', (b) => (b.metadata = { is_voice: true, duration_sec: '3' })],
  ])('a 1:1 message with %s is refused with 422 and not stored', async (_name, spoil) => {
    const [a, b] = setup.nodes;
    const body: Record<string, any> = {
      sender_node_id: a.id,
      recipient_node_id: b.id,
      message_type: 'velparcel',
      metadata: { filename: 'a.txt', mime_type: 'text/plain', size: 3 },
      ...pqc.meshPayload(a.keys, a.id, b.id, b.keys.kemPublicKey, '{}'),
    };
    spoil(body);
    const before = (await b.listMessages(a.id)).messages.length;
    const r = await a.http.post('/api/mesh/send', body);
    expect(r.status).toBe(422);
    expect(typeof r.body.detail).toBe('string');
    expect((await b.listMessages(a.id)).messages.length).toBe(before);
  });

  it('well-typed metadata of an attachment and a voice message is taken', async () => {
    const [a, b] = setup.nodes;
    for (const metadata of [
      { filename: 'a.txt', mime_type: 'text/plain', size: 3 },
      { filename: 'v.wav', mime_type: 'audio/wav', size: 100, is_voice: true, duration_sec: 2.5, waveform: [0.1, 0.9] },
    ]) {
      const payload = pqc.meshPayload(a.keys, a.id, b.id, b.keys.kemPublicKey, '{}');
      const r = await a.http.post('/api/mesh/send', { sender_node_id: a.id, recipient_node_id: b.id, message_type: 'velparcel', metadata, ...payload });
      expect(r.status).toBe(201);
    }
  });

  it('an edit with a field of the wrong type is refused and changes nothing', async () => {
    const [a, b] = setup.nodes;
    const sent = await a.sendMessage(b.peer, 'prima');
    const payload = pqc.meshPayload(a.keys, a.id, b.id, b.keys.kemPublicKey, 'dopo');
    const r = await a.http.put(`/api/mesh/messages/${sent.id}`, { node_id: a.id, sender_node_id: a.id, ...payload, signature: 12 });
    expect(r.status).toBe(422);
    const kept = (await b.http.ok('GET', `/api/mesh/messages/${sent.id}?node_id=${b.id}`)).message;
    expect(pqc.openMeshMessage(b.keys, kept, b.id)).toBe('prima');
  });

  it.each<[string, (recipients: any[]) => unknown]>([
    ['recipients that are not a list', () => ({ node: 'x' })],
    ['an entry that is text', (rs) => [...rs, 'node-x']],
    ['an entry whose key is a number', (rs) => rs.map((r, i) => (i === 0 ? { ...r, wrapped_key: 5 } : r))],
  ])('a group message with %s is refused with 422', async (_name, spoil) => {
    const [a, b] = setup.nodes;
    const group = (await a.http.ok('POST', '/api/mesh/groups', { name: 'g', creator_node_id: a.id, member_node_ids: [b.id] })).group;
    const payload = pqc.groupPayload(a.keys, group.id, a.id, [b.peer], 'ciao');
    const r = await a.http.post(`/api/mesh/groups/${group.id}/send`, { sender_node_id: a.id, ...payload, recipients: spoil(payload.recipients) });
    expect(r.status).toBe(422);
    expect(typeof r.body.detail).toBe('string');
  });

  it.each<[string, unknown, number]>([
    ['a text', 'node-x', 422],
    ['an object', { 0: 'node-x' }, 422],
    ['a list holding a number', [7], 422],
    ['absent', undefined, 201],
    ['an empty list', [], 201],
  ])('member_node_ids that is %s', async (_name, members, status) => {
    const [a] = setup.nodes;
    const r = await a.http.post('/api/mesh/groups', { name: 'g', creator_node_id: a.id, member_node_ids: members });
    expect(r.status).toBe(status);
  });
});

describe('documents and folders', () => {
  it.each<[string, unknown, number]>([
    ['a number', 5, 422],
    ['an object', { id: 'x' }, 422],
    ['true', true, 422],
    ['null (the root)', null, 200],
  ])('a folder_id that is %s: refused, or taken; a refused move leaves the document where it was', async (_name, folderId, status) => {
    const { user: u, node } = await accountWithNode(core.url);
    const folder = (await u.http.ok('POST', '/api/docspace/folders', { name: 'Atti', scope: 'personal' })).folder;
    const doc = await node.upload('a.txt', pqc.utf8('abc'), 'text/plain', folder.id);
    const r = await u.http.patch(`/api/documents/${doc.id}/folder`, { folder_id: folderId });
    expect(r.status).toBe(status);
    const listed = (await u.http.ok('GET', '/api/documents/list')).documents.find((d: any) => d.id === doc.id);
    expect(listed.folder_id).toBe(status === 200 ? null : folder.id);
  });

  /** What the core answers for a name: the name it stored, or a refusal's status. */
  type Stored = { name: string } | { status: number };
  const stored = (r: { status: number; body: any }, name: (body: any) => string): Stored =>
    r.status < 300 ? { name: name(r.body) } : { status: r.status };

  // The page's own table: a group row or a sender label reading "…gnp.exe" must not render as
  // "exe.png", and a Persian ZWNJ or a family emoji is not taken apart for good.
  it.each<[string, (u: TestUser) => Promise<(raw: string) => Promise<Stored>>]>([
    ['a group', async (u) => {
      const node = await u.enrol();
      return async (raw) => stored(await u.http.post('/api/mesh/groups', { name: raw, creator_node_id: node.id, member_node_ids: [] }), (b) => b.group.name);
    }],
    ['a folder', async (u) => async (raw) => stored(await u.http.post('/api/docspace/folders', { name: raw, scope: 'personal' }), (b) => b.folder.name)],
    ['a renamed folder', async (u) => {
      const folder = (await u.http.ok('POST', '/api/docspace/folders', { name: 'Atti', scope: 'personal' })).folder;
      return async (raw) => {
        const r = await u.http.patch(`/api/docspace/folders/${folder.id}`, { name: raw });
        const tree = (await u.http.ok('GET', '/api/docspace/tree')).folders as any[];
        return stored(r, () => tree.find((f) => f.id === folder.id).name);
      };
    }],
  ])('the name of %s is stored as given, minus what deceives; one with nothing to show is refused', async (_kind, storer) => {
    const store = await storer(await TestUser.register(core.url));
    for (const [label, given, shown] of NAME_CASES) {
      expect(await store(given), label).toEqual(shown === NAME_PLACEHOLDER ? { status: 400 } : { name: shown });
    }
  });

  it('a name cut to its length keeps whole characters: no half of an emoji is stored', async () => {
    const u = await TestUser.register(core.url);
    const node = await u.enrol();
    const long = `${'a'.repeat(127)}😀 dopo`;
    const group = await u.http.ok('POST', '/api/mesh/groups', { name: long, creator_node_id: node.id, member_node_ids: [] });
    expect(group.group.name).toBe('a'.repeat(127));
    expect((await node.upload(`${'b'.repeat(254)}😀.pdf`, pqc.utf8('x'))).name).toBe('b'.repeat(254));
  });

  // A node costs an enrolment: one name, hostile and legitimate in one, shows that nodes go
  // through the rule of the table above (a person's name: accounts.test.ts).
  it('node and document names are cleaned by the same rule', async () => {
    const { user, node } = await accountWithNode(core.url);
    const pc = await user.enrol(' می\u200Cخواهم \u202Egnp.exe\u0007');
    const peers = (await user.http.ok('GET', '/api/mesh/peers')).peers as any[];
    expect(peers.find((p) => p.node_id === pc.id).name).toBe('می\u200Cخواهم gnp.exe');
    expect((await node.upload('fattura\u202Efdp.exe', pqc.utf8('x'))).name).toBe('fatturafdp.exe');
    expect((await node.upload('می\u200Cخواهم.pdf', pqc.utf8('x'))).name).toBe('می\u200Cخواهم.pdf');
  });
});

describe('dictation', () => {
  /** Sends only the start of a body announced as `size` bytes; the status, without waiting for the rest. */
  function announce(size: number, token: string) {
    return new Promise<number | undefined>((resolve, reject) => {
      const req = httpRequest(`${core.url}/api/mesh/dictate`, {
        method: 'POST',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', 'content-length': String(size) },
      }, (res) => {
        resolve(res.statusCode);
        req.destroy();
      });
      req.on('error', reject);
      req.write('{"audio_base64":"');
    });
  }

  it('refuses a body larger than a 60-second recording needs before reading it', async () => {
    const u = await TestUser.register(core.url);
    expect(await announce(4 * 1024 * 1024, u.http.token!)).toBe(413);
    expect(await announce(100 * 1024 * 1024, u.http.token!)).toBe(413);
  });

  it('takes the body of a full 60-second recording', async () => {
    const u = await TestUser.register(core.url);
    const wav = Buffer.alloc(44 + 12_000 * 2 * 61).toString('base64');
    const r = await u.http.post('/api/mesh/dictate', { audio_base64: wav, language: 'it-IT' });
    expect(r.status).not.toBe(413);
  });
});
