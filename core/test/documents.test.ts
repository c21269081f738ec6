import { describe, expect, it } from 'vitest';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { accountWithNode, CoreHttp, pqc, q, type TestUser } from '../testing';
import { accountsForFile, coreForFile } from '../testing/fileCore';

const core = coreForFile();
const { users: [alice, bob], nodes: [aliceNode, bobNode] } = accountsForFile(core, ['alice', 'bob'], [[0, 1]]);

const bytes = (text: string) => new TextEncoder().encode(text);

describe('documents', () => {
  it('encrypts an upload for the node into an envelope that only that node opens', async () => {
    const content = bytes('%PDF-1.7 quarterly plan');
    const doc = await aliceNode.upload('C:\\docs\\plan.pdf', content, 'application/pdf');
    expect(doc).toMatchObject({ original_filename: 'plan.pdf', original_size: content.length, content_type: 'application/pdf', owner_email: alice.email, shared_with_me: false, status: 'encrypted' });
    expect(doc.original_sha256).toBe(createHash('sha256').update(content).digest('hex'));

    const envelope = await alice.http.ok('GET', `/api/documents/${doc.id}/download-vlenv`);
    expect(envelope.key_encapsulation.recipient_key_origin).not.toBe('agent-local');
    expect(envelope.metadata).toMatchObject({ filename: 'plan.pdf', content_type: 'application/pdf', original_sha256: doc.original_sha256 });
    // The content is the file's base64 text under the data key.
    expect(pqc.openEnvelope(aliceNode.keys, envelope)).toEqual(content);
    expect(() => pqc.openEnvelope(pqc.newNodeKeys(), envelope)).toThrow();

    const list = await alice.http.ok('GET', '/api/documents/list');
    expect(list.documents.map((d: { id: string }) => d.id)).toContain(doc.id);
    expect((await bob.http.ok('GET', '/api/documents/list')).documents).toEqual([]);
    expect((await bob.http.get(`/api/documents/${doc.id}/download-vlenv`)).status).toBe(403);
  });

  it.each([0, 300_001, 2 * 3 * 1024 * 1024 + 2])('an envelope is one JSON text whatever the name holds, its content the base64 of all %i bytes', async (size) => {
    const content = Uint8Array.from({ length: size }, (_, i) => (i * 31) & 255);
    const name = 'più "ciphertext":"x" — 报告.bin';
    const doc = await aliceNode.upload(name, content, 'application/octet-stream');
    const reply = await alice.http.request('GET', `/api/documents/${doc.id}/download-vlenv`);
    expect(reply.headers.get('content-type')).toMatch(/^application\/json/);
    expect(Number(reply.headers.get('content-length'))).toBe(Buffer.byteLength(JSON.stringify(reply.body)));
    expect(reply.body.metadata.filename).toBe(doc.original_filename);
    expect(reply.body.content_encryption.ciphertext).toMatch(/^[A-Za-z0-9+/]*=*$/);
    // The sealed content is the file's base64 text plus the 16-byte tag.
    const sealedBytes = Math.ceil(size / 3) * 4 + 16;
    expect(reply.body.content_encryption.ciphertext).toHaveLength(Math.ceil(sealedBytes / 3) * 4);
    // Opening it in the test's own pure-script cipher takes long for megabytes: the small ones only.
    if (size < 1_000_000) expect(pqc.openEnvelope(aliceNode.keys, reply.body)).toEqual(content);
  });

  it('sends the same envelope typed as bytes to a client that asks only for bytes, JSON otherwise', async () => {
    const doc = await aliceNode.upload('typed.bin', Uint8Array.from({ length: 5000 }, (_, i) => i & 255));
    const path = `/api/documents/${doc.id}/download-vlenv`;
    const asJson = await alice.http.request('GET', path);
    const asBytes = await alice.http.request('GET', path, undefined, { headers: { accept: 'application/octet-stream' } });
    expect(asBytes.headers.get('content-type')).toBe('application/octet-stream');
    expect(asBytes.headers.get('vary')).toMatch(/Accept/);
    expect(asBytes.body).toEqual(asJson.body);
    expect(asBytes.headers.get('content-length')).toBe(asJson.headers.get('content-length'));
    for (const accept of ['application/json, text/plain, */*', 'application/octet-stream, application/json', '*/*']) {
      const reply = await alice.http.request('GET', path, undefined, { headers: { accept } });
      expect(reply.headers.get('content-type')).toMatch(/^application\/json/);
    }
  });

  it('sends an envelope in parts that put together make the whole, under one tag', async () => {
    const doc = await aliceNode.upload('parts.bin', Uint8Array.from({ length: 30_000 }, (_, i) => (i * 7) & 255));
    const path = `/api/documents/${doc.id}/download-vlenv`;
    const get = (headers: Record<string, string>) => fetch(core.url + path, { headers: { authorization: `Bearer ${alice.http.token}`, ...headers } });
    const whole = await get({});
    const tag = whole.headers.get('etag')!;
    const text = Buffer.from(await whole.arrayBuffer());
    expect([whole.status, whole.headers.get('accept-ranges'), tag]).toEqual([200, 'bytes', expect.stringMatching(/^"[0-9a-f]{32}"$/)]);
    // Cuts inside the JSON before the content, inside the content, and inside the JSON after it.
    const cuts = [0, 37, 200, 20_000, text.length - 30, text.length - 1];
    const got: Buffer[] = [];
    for (const [i, from] of cuts.entries()) {
      const to = (cuts[i + 1] ?? text.length) - 1;
      if (to < from) continue;
      const part = await get({ range: `bytes=${from}-${to}`, 'if-match': tag });
      expect([part.status, part.headers.get('content-range'), part.headers.get('etag')]).toEqual([206, `bytes ${from}-${to}/${text.length}`, tag]);
      got.push(Buffer.from(await part.arrayBuffer()));
    }
    expect(Buffer.concat(got).equals(text)).toBe(true);
    expect(Buffer.from(await (await get({ range: `bytes=${text.length - 5}-` })).arrayBuffer()).equals(text.subarray(-5))).toBe(true);
    expect((await get({ range: `bytes=${text.length}-` })).status).toBe(416);
    expect((await get({ range: 'bytes=0-9', 'if-match': '"other"' })).status).toBe(412);
    // A range this does not take gets the whole.
    expect((await get({ range: 'bytes=-10' })).status).toBe(200);
  });

  it('shares a document with a friend\'s node, which then opens it; only the owner shares', async () => {
    const content = bytes('shared secret notes');
    const doc = await aliceNode.upload('notes.txt', content, 'text/plain');
    const targets = (await alice.http.ok('GET', '/api/documents/share-targets')).targets;
    expect(targets.map((t: { node_id: string }) => t.node_id).sort()).toEqual([aliceNode.id, bobNode.id].sort());
    expect(targets.find((t: { node_id: string }) => t.node_id === bobNode.id)).toMatchObject({ owner_email: bob.email, kem_public_key: bobNode.keys.kemPublicKey, node_name: 'bob-pc' });

    await aliceNode.shareDocument(doc.id, bobNode.peer);
    expect((await alice.http.ok('GET', `/api/documents/${doc.id}/shares`)).shares.map((s: { recipient_node_id: string }) => s.recipient_node_id)).toEqual([bobNode.id]);
    const bobList = (await bob.http.ok('GET', '/api/documents/list')).documents;
    expect(bobList.find((d: { id: string }) => d.id === doc.id)).toMatchObject({ shared_with_me: true, owner_email: alice.email });
    expect(await bobNode.openDocument(doc.id)).toEqual(content);

    // The recipient may read, not manage.
    const refusals: [string, string, unknown][] = [
      ['PATCH', `/api/documents/${doc.id}/rename`, { name: 'mine.txt' }],
      ['PATCH', `/api/documents/${doc.id}/folder`, { folder_id: null }],
      ['DELETE', `/api/documents/${doc.id}`, undefined],
      ['POST', `/api/documents/${doc.id}/share`, { recipient_node_id: bobNode.id }],
      ['GET', `/api/documents/${doc.id}/shares`, undefined],
      ['DELETE', `/api/documents/${doc.id}/share/${bobNode.id}`, undefined],
    ];
    for (const [method, path, body] of refusals) {
      expect((await bob.http.request(method, path, body)).status, `${method} ${path}`).toBe(403);
    }

    await alice.http.ok('DELETE', `/api/documents/${doc.id}/share/${bobNode.id}`);
    expect((await bob.http.get(`/api/documents/${doc.id}/download-vlenv`)).status).toBe(403);
  });

  it('refuses shares to strangers\' nodes and malformed key blocks', async () => {
    const doc = await aliceNode.upload('x.bin', bytes('x'));
    const { node: carolNode } = await accountWithNode(core.url);
    const envelope = await alice.http.ok('GET', `/api/documents/${doc.id}/download-vlenv`);
    const block = pqc.rewrapEnvelopeKey(aliceNode.keys, envelope, carolNode.keys.kemPublicKey);
    expect((await alice.http.post(`/api/documents/${doc.id}/share`, { recipient_node_id: carolNode.id, ...block })).status).toBe(403);
    expect((await alice.http.post(`/api/documents/${doc.id}/share`, { recipient_node_id: bobNode.id, ...block, kem_ciphertext: 'AAAA' })).status).toBe(400);
  });

  it('decrypts on the core only for a reader of the document', async () => {
    const content = bytes('server side copy');
    const doc = await aliceNode.upload('copy.txt', content, 'text/plain');
    const envelope = await alice.http.ok('GET', `/api/documents/${doc.id}/download-vlenv`);
    const mine = await alice.http.ok('POST', '/api/envelope/decrypt-text', { envelope });
    expect(Buffer.from(mine.text, 'base64').toString()).toBe('server side copy');
    expect((await bob.http.post('/api/envelope/decrypt-text', { envelope })).status).toBe(403);
    expect((await alice.http.post('/api/envelope/decrypt-text', { envelope: {} })).status).toBe(400);
  });

  it('renames, moves between folders and deletes; folders are private to their owner', async () => {
    const doc = await aliceNode.upload('draft.txt', bytes('draft'));
    const folder = (await alice.http.ok('POST', '/api/docspace/folders', { name: 'Progetti', scope: 'personal', parent_id: null, company_id: null })).folder;
    const sub = (await alice.http.ok('POST', '/api/docspace/folders', { name: 'Q3', scope: 'personal', parent_id: folder.id, company_id: null })).folder;
    expect(sub.parent_id).toBe(folder.id);
    await alice.http.ok('PATCH', `/api/documents/${doc.id}/folder`, { folder_id: sub.id });
    await alice.http.ok('PATCH', `/api/documents/${doc.id}/rename`, { name: '../final.txt' });
    let item = (await alice.http.ok('GET', '/api/documents/list')).documents.find((d: { id: string }) => d.id === doc.id);
    expect(item).toMatchObject({ folder_id: sub.id, name: 'final.txt' });

    expect((await bob.http.ok('GET', '/api/docspace/tree')).folders).toEqual([]);
    expect((await bob.http.patch(`/api/docspace/folders/${folder.id}`, { name: 'x' })).status).toBe(403);
    expect((await bob.http.del(`/api/docspace/folders/${folder.id}`)).status).toBe(403);
    expect((await alice.http.post('/api/docspace/folders', { name: 'x', scope: 'personal', parent_id: 'nope' })).status).toBe(404);

    await alice.http.ok('PATCH', `/api/docspace/folders/${folder.id}`, { name: 'Archivio' });
    await alice.http.ok('DELETE', `/api/docspace/folders/${folder.id}`);
    const tree = (await alice.http.ok('GET', '/api/docspace/tree')).folders;
    expect(tree.find((f: { id: string }) => f.id === sub.id)).toBeUndefined();
    item = (await alice.http.ok('GET', '/api/documents/list')).documents.find((d: { id: string }) => d.id === doc.id);
    expect(item.folder_id).toBeNull();

    await alice.http.ok('DELETE', `/api/documents/${doc.id}`);
    expect((await alice.http.get(`/api/documents/${doc.id}/download-vlenv`)).status).toBe(404);
  });

  it('keeps organisation folders to the organisation\'s members', async () => {
    expect((await alice.http.ok('GET', '/api/org/tree')).companies).toEqual([]);
    const company = (await new CoreHttp(core.url).ok('POST', '/__test/organizations', { name: 'Acme', member_emails: [alice.email] })).company;
    expect((await alice.http.ok('GET', '/api/org/tree')).companies).toMatchObject([{ id: company.id, name: 'Acme' }]);
    const shared = (await alice.http.ok('POST', '/api/docspace/folders', { name: 'Team', scope: 'organization', parent_id: null, company_id: company.id })).folder;
    expect(shared).toMatchObject({ scope: 'organization', company_id: company.id });
    expect((await bob.http.post('/api/docspace/folders', { name: 'Intruso', scope: 'organization', parent_id: null, company_id: company.id })).status).toBe(403);
    expect((await bob.http.ok('GET', '/api/docspace/tree')).folders).toEqual([]);
  });

  it('shows an organisation folder and its documents to every member alike, and to nobody else', async () => {
    const { user: carol } = await accountWithNode(core.url);
    const company = (await new CoreHttp(core.url).ok('POST', '/__test/organizations', { name: 'Org2', member_emails: [alice.email, carol.email] })).company;
    const folder = (await alice.http.ok('POST', '/api/docspace/folders', { name: 'Shared', scope: 'organization', parent_id: null, company_id: company.id })).folder;
    const content = bytes('org handbook');
    const doc = await aliceNode.upload('handbook.txt', content, 'text/plain', folder.id);

    const carolList = (await carol.http.ok('GET', '/api/documents/list')).documents;
    expect(carolList.find((d: { id: string }) => d.id === doc.id)).toMatchObject({ folder_id: folder.id, owner_email: alice.email });
    expect((await carol.http.ok('GET', '/api/docspace/tree')).folders.map((f: { id: string }) => f.id)).toContain(folder.id);
    // Carol's node holds no key block: the core's decryption answers a member.
    const envelope = await carol.http.ok('GET', `/api/documents/${doc.id}/download-vlenv`);
    const { text } = await carol.http.ok('POST', '/api/envelope/decrypt-text', { envelope });
    expect(Buffer.from(text, 'base64').toString()).toBe('org handbook');

    expect((await bob.http.ok('GET', '/api/documents/list')).documents.some((d: { id: string }) => d.id === doc.id)).toBe(false);
    expect((await bob.http.get(`/api/documents/${doc.id}/download-vlenv`)).status).toBe(403);
    // A member reads but does not manage another member's document.
    expect((await carol.http.request('DELETE', `/api/documents/${doc.id}`)).status).toBe(403);
  });

  it('an organisation folder is renamed or deleted only by its creator; members keep adding to it', async () => {
    const { user: carol, node: carolNode } = await accountWithNode(core.url);
    const company = (await new CoreHttp(core.url).ok('POST', '/__test/organizations', { name: 'Org3', member_emails: [alice.email, carol.email] })).company;
    const folder = (await alice.http.ok('POST', '/api/docspace/folders', { name: 'Contratti', scope: 'organization', company_id: company.id })).folder;
    const sub = (await carol.http.ok('POST', '/api/docspace/folders', { name: 'Bozze', scope: 'organization', parent_id: folder.id, company_id: company.id })).folder;
    const carolDoc = await carolNode.upload('bozza.txt', bytes('bozza'), 'text/plain', folder.id);

    expect((await carol.http.patch(`/api/docspace/folders/${folder.id}`, { name: 'Presa' })).status).toBe(403);
    expect((await carol.http.del(`/api/docspace/folders/${folder.id}`)).status).toBe(403);
    const tree = async (u: TestUser) => (await u.http.ok('GET', '/api/docspace/tree')).folders.map((f: { id: string; name: string }) => [f.id, f.name]).sort();
    expect(await tree(alice)).toContainEqual([folder.id, 'Contratti']);
    expect(await tree(alice)).toContainEqual([sub.id, 'Bozze']);
    // Her own sub-folder is hers to manage.
    await carol.http.ok('PATCH', `/api/docspace/folders/${sub.id}`, { name: 'Bozze 2026' });
    expect(await tree(alice)).toContainEqual([sub.id, 'Bozze 2026']);

    await alice.http.ok('PATCH', `/api/docspace/folders/${folder.id}`, { name: 'Contratti 2026' });
    await alice.http.ok('DELETE', `/api/docspace/folders/${folder.id}`);
    expect((await carol.http.ok('GET', '/api/documents/list')).documents.find((d: { id: string }) => d.id === carolDoc.id).folder_id).toBeNull();
  });

  it('takes files far larger than an ordinary request body', async () => {
    const big = pqc.rand(5 * 1024 * 1024);
    const doc = await aliceNode.upload('scan.bin', big);
    expect(doc.original_size).toBe(big.length);
    expect(Buffer.from(await aliceNode.openDocument(doc.id)).equals(big)).toBe(true);
  });

  it('serves a content kept in the database from before contents were kept on disk, and removes a deleted one from disk', async () => {
    const content = bytes('testo di un documento di prima');
    const doc = await aliceNode.upload('prima.txt', content, 'text/plain');
    const store = core.built.core.contents;
    const onDisk = await alice.http.ok('GET', `/api/documents/${doc.id}/download-vlenv`);
    // The same document as an older core kept it: the sealed bytes in the database.
    const sealed = Buffer.from(readFileSync(store.pathOf(doc.id), 'latin1'), 'base64');
    core.built.core.db.prepare('INSERT INTO document_contents (document_id, content) VALUES (?, ?)').run(doc.id, sealed);
    rmSync(store.pathOf(doc.id));
    expect(await alice.http.ok('GET', `/api/documents/${doc.id}/download-vlenv`)).toEqual(onDisk);
    expect(Buffer.from(await aliceNode.openDocument(doc.id)).equals(Buffer.from(content))).toBe(true);
    const decrypted = (await alice.http.ok('POST', '/api/envelope/decrypt-text', { envelope: onDisk })).text;
    expect(Buffer.from(decrypted, 'base64').toString()).toBe('testo di un documento di prima');

    const fresh = await aliceNode.upload('dopo.txt', content, 'text/plain');
    expect(existsSync(store.pathOf(fresh.id))).toBe(true);
    await alice.http.ok('DELETE', `/api/documents/${fresh.id}`);
    expect(existsSync(store.pathOf(fresh.id))).toBe(false);
    // Nothing of an upload stays behind once it has been answered.
    expect(readdirSync(store.dir).filter((f) => f.startsWith('incoming-'))).toEqual([]);
  });

  it('takes a large multipart body only on the upload route', async () => {
    const form = () => {
      const f = new FormData();
      f.append('file', new Blob([pqc.rand(3 * 1024 * 1024)]), 'big.bin');
      return f;
    };
    const cases: [string, CoreHttp, string][] = [
      ['public route', new CoreHttp(core.url), '/api/auth/login'],
      ['another signed-in route', alice.http, '/api/auth/change-password'],
    ];
    for (const [label, http, path] of cases) {
      expect((await http.request('POST', path, form())).status, label).toBe(413);
    }
    expect((await alice.http.request('POST', `/api/documents/encrypt-for-node${q({ node_id: aliceNode.id })}`, form())).status).toBe(201);
  });

  it('refuses uploads for another user\'s node or without a file', async () => {
    const form = new FormData();
    form.append('file', new Blob([bytes('x')]), 'x.txt');
    expect((await bob.http.request('POST', `/api/documents/encrypt-for-node${q({ node_id: aliceNode.id })}`, form)).status).toBe(403);
    const empty = new FormData();
    empty.append('other', 'value');
    expect((await alice.http.request('POST', `/api/documents/encrypt-for-node${q({ node_id: aliceNode.id })}`, empty)).status).toBe(400);
  });
});
