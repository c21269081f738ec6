import { describe, expect, it } from 'vitest';
import { accountWithNode, pqc, q, type TestUser } from '../testing';
import { accountsForFile, coreForFile } from '../testing/fileCore';
import { MAX_BODY_BYTES } from '../src/limits';

const core = coreForFile();
const { users: [alice, bob, carol], nodes: [a, b, c] } = accountsForFile(core, ['alice', 'bob', 'carol'], [[0, 1], [0, 2]]);

describe('peers and 1:1 messages', () => {
  it('relays a message both ways; each node reads it with its own key', async () => {
    await a.sendMessage(b.peer, 'ciao Bob');
    await b.sendMessage(a.peer, 'ciao Alice');
    expect(await b.readMessages(a.id)).toEqual(['ciao Bob', 'ciao Alice']);
    expect(await a.readMessages(b.id)).toEqual(['ciao Bob', 'ciao Alice']);
  });

  it('lists friends\' and own nodes as peers with unread counts that listing clears', async () => {
    await b.sendMessage(a.peer, 'uno');
    await b.sendMessage(a.peer, 'due');
    const peers = (await alice.http.ok('GET', `/api/mesh/peers${q({ my_node_id: a.id })}`)).peers;
    expect(peers.map((p: { node_id: string }) => p.node_id).sort()).toEqual([a.id, b.id, c.id].sort());
    const bobPeer = peers.find((p: { node_id: string }) => p.node_id === b.id);
    expect(bobPeer).toMatchObject({ name: 'bob-pc', owner_email: bob.email, owner_nickname: bob.nickname, kem_public_key: b.keys.kemPublicKey, runtime_status: 'online', trust_status: 'verified', unread_count: 2, last_message_type: 'chat' });
    await a.listMessages(b.id);
    const after = (await alice.http.ok('GET', `/api/mesh/peers${q({ my_node_id: a.id })}`)).peers;
    expect(after.find((p: { node_id: string }) => p.node_id === b.id).unread_count).toBe(0);
    // Bob and Carol are not friends: neither sees the other's node.
    expect((await bob.http.ok('GET', '/api/mesh/peers')).peers.map((p: { node_id: string }) => p.node_id)).not.toContain(c.id);
  });

  it('pages the newest messages before a cursor, oldest first, with has_more', async () => {
    const x = await alice.enrol('alice-second');
    for (let i = 1; i <= 25; i++) await x.sendMessage(a.peer, `m${i}`);
    const texts = (p: { messages: unknown[] }) => p.messages.map((m) => pqc.openMeshMessage(a.keys, m as Record<string, unknown>, a.id));
    const first = await a.listMessages(x.id);
    expect(texts(first)).toEqual(Array.from({ length: 10 }, (_, i) => `m${i + 16}`));
    expect(first.has_more).toBe(true);
    const second = await a.listMessages(x.id, { before: first.messages[0].created_at });
    expect(texts(second)).toEqual(Array.from({ length: 10 }, (_, i) => `m${i + 6}`));
    const third = await a.listMessages(x.id, { before: second.messages[0].created_at });
    expect(texts(third)).toEqual(['m1', 'm2', 'm3', 'm4', 'm5']);
    expect(third.has_more).toBe(false);
    expect((await alice.http.get(`/api/mesh/messages${q({ node_id: a.id, peer_node_id: x.id, before: 'yesterday-ish' })}`)).status).toBe(400);
  });

  it('leaves out the ciphertext of file attachments in lists, not of voice messages', async () => {
    const send = (metadata: Record<string, unknown>, content: string) =>
      a.http.ok('POST', '/api/mesh/send', {
        sender_node_id: a.id,
        recipient_node_id: c.id,
        message_type: 'velparcel',
        metadata,
        ...pqc.meshPayload(a.keys, a.id, c.id, c.keys.kemPublicKey, content),
      });
    const file = (await send({ filename: 'a.pdf', mime_type: 'application/pdf', size: 3 }, '{"filename":"a.pdf"}')).message;
    const voice = (await send({ filename: 'Messaggio Vocale (0:03).wav', mime_type: 'audio/wav', size: 9, is_voice: true, duration_sec: 3, waveform: [0.1, 0.5] }, '{"isVoice":true}')).message;
    // The send reply does not echo a file's content back either.
    expect(file.ciphertext).toBeUndefined();
    expect(voice.ciphertext).toBeTruthy();
    await c.sendMessage(a.peer, 'testo');
    const listed = (await c.listMessages(a.id)).messages;
    const byId = (id: string) => listed.find((m: { id: string }) => m.id === id);
    expect(byId(file.id).ciphertext).toBeUndefined();
    expect(byId(file.id).metadata).toMatchObject({ filename: 'a.pdf', mime_type: 'application/pdf' });
    expect(byId(voice.id).ciphertext).toBeTruthy();
    expect(byId(voice.id).metadata).toMatchObject({ is_voice: true, duration_sec: 3, waveform: [0.1, 0.5] });
    const single = (await carol.http.ok('GET', `/api/mesh/messages/${file.id}${q({ node_id: c.id })}`)).message;
    expect(pqc.openMeshMessage(c.keys, single, c.id)).toBe('{"filename":"a.pdf"}');
  });

  it('takes the message of the largest attachment the page sends (200 MiB)', () => {
    // The file goes as base64 into the JSON plain text, which is encrypted and base64-encoded again;
    // the other fields are measured on a real message with the longest file name.
    const size = 209_715_200;
    const b64 = (n: number) => 4 * Math.ceil(n / 3);
    const name = `${'n'.repeat(251)}.bin`;
    const plain = JSON.stringify({ filename: name, mimeType: 'application/octet-stream', size, base64: '' }).length + b64(size);
    const others = JSON.stringify({
      sender_node_id: a.id,
      recipient_node_id: b.id,
      message_type: 'velparcel',
      metadata: { filename: name, mime_type: 'application/octet-stream', size },
      ...pqc.meshPayload(a.keys, a.id, b.id, b.keys.kemPublicKey, ''),
    }).length;
    expect(others + b64(plain + 16)).toBeLessThanOrEqual(MAX_BODY_BYTES);
  });

  it('relays an attachment of several megabytes', async () => {
    const content = JSON.stringify({ filename: 'big.bin', mimeType: 'application/octet-stream', size: 4_000_000, base64: Buffer.from(pqc.rand(4_000_000)).toString('base64') });
    await alice.http.ok('POST', '/api/mesh/send', { sender_node_id: a.id, recipient_node_id: b.id, message_type: 'velparcel', metadata: { filename: 'big.bin', mime_type: 'application/octet-stream', size: 4_000_000 }, ...pqc.meshPayload(a.keys, a.id, b.id, b.keys.kemPublicKey, content) });
    const listed = (await b.listMessages(a.id)).messages.at(-1);
    const full = (await bob.http.ok('GET', `/api/mesh/messages/${listed.id}${q({ node_id: b.id })}`)).message;
    expect(pqc.openMeshMessage(b.keys, full, b.id)).toBe(content);
  });

  it('lets only the sender edit or delete, and only participants read', async () => {
    const m = await a.sendMessage(b.peer, 'prima');
    const edited = pqc.meshPayload(a.keys, a.id, b.id, b.keys.kemPublicKey, 'dopo');
    const refusals: [string, TestUser, string, string, unknown][] = [
      ['recipient edits', bob, 'PUT', `/api/mesh/messages/${m.id}`, { node_id: b.id, sender_node_id: b.id, ...edited }],
      ['recipient claims the sender node', bob, 'PUT', `/api/mesh/messages/${m.id}`, { node_id: a.id, sender_node_id: a.id, ...edited }],
      ['recipient deletes', bob, 'DELETE', `/api/mesh/messages/${m.id}${q({ node_id: b.id })}`, undefined],
      ['outsider reads', carol, 'GET', `/api/mesh/messages/${m.id}${q({ node_id: c.id })}`, undefined],
      ['send from another user\'s node', bob, 'POST', '/api/mesh/send', { sender_node_id: a.id, recipient_node_id: b.id, ...edited }],
      ['send to a stranger\'s node', bob, 'POST', '/api/mesh/send', { sender_node_id: b.id, recipient_node_id: c.id, ...edited }],
    ];
    for (const [label, who, method, path, body] of refusals) {
      expect((await who.http.request(method, path, body)).status, label).toBe(403);
    }
    const res = await alice.http.ok('PUT', `/api/mesh/messages/${m.id}`, { node_id: a.id, sender_node_id: a.id, ...edited });
    expect(res.message.metadata.edited).toBe(true);
    expect(pqc.openMeshMessage(b.keys, (await bob.http.ok('GET', `/api/mesh/messages/${m.id}${q({ node_id: b.id })}`)).message, b.id)).toBe('dopo');
    await alice.http.ok('DELETE', `/api/mesh/messages/${m.id}${q({ node_id: a.id })}`);
    expect((await bob.http.get(`/api/mesh/messages/${m.id}${q({ node_id: b.id })}`)).status).toBe(404);
  });

  it('refuses a payload whose fields would override the routing', async () => {
    const payload = pqc.meshPayload(a.keys, a.id, b.id, b.keys.kemPublicKey, 'x');
    const sent = (await alice.http.ok('POST', '/api/mesh/send', { sender_node_id: a.id, recipient_node_id: b.id, id: 'forged', ...payload })).message;
    expect(sent.id).not.toBe('forged');
    expect((await alice.http.post('/api/mesh/send', { sender_node_id: a.id, recipient_node_id: b.id, message_type: 'chat' })).status).toBe(400);
  });
});

describe('groups', () => {
  it('creates a group with its creator, relays group messages, and keeps non-members out', async () => {
    const g = (await alice.http.ok('POST', '/api/mesh/groups', { name: '  Progetto  ', creator_node_id: a.id, member_node_ids: [b.id, c.id] })).group;
    expect(g.name).toBe('Progetto');
    expect(g.members.map((m: { node_id: string }) => m.node_id).sort()).toEqual([a.id, b.id, c.id].sort());
    const members = g.members.map((m: { node_id: string; kem_public_key: string }) => ({ node_id: m.node_id, kem_public_key: m.kem_public_key }));

    await b.sendGroupMessage({ id: g.id, members }, 'ciao a tutti');
    const listed = (await carol.http.ok('GET', `/api/mesh/groups${q({ node_id: c.id })}`)).groups.find((x: { id: string }) => x.id === g.id);
    expect(listed.unread_count).toBe(1);
    expect(await c.readGroupMessages(g.id)).toEqual(['ciao a tutti']);
    expect(await a.readGroupMessages(g.id)).toEqual(['ciao a tutti']);
    expect((await carol.http.ok('GET', `/api/mesh/groups${q({ node_id: c.id })}`)).groups.find((x: { id: string }) => x.id === g.id).unread_count).toBe(0);

    const { user: dave, node: d } = await accountWithNode(core.url);
    expect((await dave.http.get(`/api/mesh/groups/${g.id}/messages${q({ node_id: d.id })}`)).status).toBe(403);
    expect((await dave.http.post(`/api/mesh/groups/${g.id}/send`, { sender_node_id: d.id, ...pqc.groupPayload(d.keys, g.id, d.id, members, 'x') })).status).toBe(403);
    // Bob may not add a node that is not his contact's.
    expect((await bob.http.post('/api/mesh/groups', { name: 'x', creator_node_id: b.id, member_node_ids: [c.id] })).status).toBe(403);

    // A member leaves; the creator deletes.
    expect((await carol.http.ok('DELETE', `/api/mesh/groups/${g.id}${q({ node_id: c.id })}`)).status).toBe('left');
    expect((await carol.http.get(`/api/mesh/groups/${g.id}/messages${q({ node_id: c.id })}`)).status).toBe(403);
    expect((await alice.http.ok('DELETE', `/api/mesh/groups/${g.id}${q({ node_id: a.id })}`)).status).toBe('deleted');
    expect((await bob.http.ok('GET', `/api/mesh/groups${q({ node_id: b.id })}`)).groups.find((x: { id: string }) => x.id === g.id)).toBeUndefined();
  });

  it('lets only the sender edit or delete a group message', async () => {
    const g = (await alice.http.ok('POST', '/api/mesh/groups', { name: 'Edit', creator_node_id: a.id, member_node_ids: [b.id] })).group;
    const members = g.members.map((m: { node_id: string; kem_public_key: string }) => ({ node_id: m.node_id, kem_public_key: m.kem_public_key }));
    const m = await a.sendGroupMessage({ id: g.id, members }, 'v1');
    const v2 = pqc.groupPayload(a.keys, g.id, a.id, members, 'v2');
    expect((await bob.http.put(`/api/mesh/groups/${g.id}/messages/${m.id}`, { node_id: b.id, sender_node_id: b.id, ...v2 })).status).toBe(403);
    expect((await bob.http.del(`/api/mesh/groups/${g.id}/messages/${m.id}${q({ node_id: b.id })}`)).status).toBe(403);
    await alice.http.ok('PUT', `/api/mesh/groups/${g.id}/messages/${m.id}`, { node_id: a.id, sender_node_id: a.id, ...v2 });
    expect(await b.readGroupMessages(g.id)).toEqual(['v2']);
    await alice.http.ok('DELETE', `/api/mesh/groups/${g.id}/messages/${m.id}${q({ node_id: a.id })}`);
    expect(await b.readGroupMessages(g.id)).toEqual([]);
  });
});
