import { describe, expect, it } from 'vitest';
import { accountWithNode, CoreHttp, pqc, q, TestUser, type TestNode } from '../testing';
import { accountsForFile, coreForFile } from '../testing/fileCore';

const core = coreForFile();
const { users: [alice, bob, carol], nodes: [a, b, c] } = accountsForFile(core, ['alice', 'bob', 'carol'], [[0, 1], [0, 2], [1, 2]]);

const pcm = (n: number) => new Uint8Array(3840).fill(n);

describe('1:1 calls', () => {
  it('rings, is answered, carries frames both ways and ends for both sides', async () => {
    const { call, key: callerKey } = await a.startCall(b.peer);
    expect(call).toMatchObject({ status: 'ringing', caller_node_id: a.id, callee_node_id: b.id, caller_node_name: 'alice-pc', callee_node_name: 'bob-pc', caller_email: alice.email, callee_email: bob.email });

    const incoming = await b.activeCall();
    expect(incoming.id).toBe(call.id);
    const answered = await b.answerCall(incoming);
    expect(answered.call).toMatchObject({ status: 'active', answer_signature: expect.any(String) });
    expect(answered.call.answered_at).toBeTruthy();
    // Both ends hold the same call key.
    expect(answered.key).toEqual(callerKey);
    expect(pqc.callKey(a.keys, (await a.activeCall()), a.id)).toEqual(callerKey);

    const sentA = await a.speak(call.id, callerKey, 0, pcm(1));
    expect(sentA.frames).toEqual([]);
    const atB = await b.speak(call.id, answered.key, 0, pcm(2));
    expect(atB.frames.map((f: { sender: string; pcm: Uint8Array }) => [f.sender, f.pcm[0]])).toEqual([[a.id, 1]]);
    const atA = await a.speak(call.id, callerKey, 0);
    // Never the requester's own frames.
    expect(atA.frames.map((f: { sender: string; pcm: Uint8Array }) => [f.sender, f.pcm[0]])).toEqual([[b.id, 2]]);
    const again = await a.speak(call.id, callerKey, atA.frames[0].seq);
    expect(again.frames).toEqual([]);

    await a.hangup(call.id);
    expect((await b.speak(call.id, answered.key, 0)).status).toBe('ended');
    expect(await a.activeCall()).toBeNull();
    expect(await b.activeCall()).toBeNull();
  });

  it('keeps other nodes out of a call and refuses answers that make no sense', async () => {
    const { call } = await a.startCall(b.peer);
    const cases: [string, TestUser, string, string, unknown, number][] = [
      ['outsider answers', carol, 'POST', `/api/mesh/calls/${call.id}/answer`, { node_id: c.id, answer_signature: 'x' }, 403],
      ['outsider syncs', carol, 'POST', `/api/mesh/calls/${call.id}/sync`, { node_id: c.id, after_seq: 0 }, 403],
      ['outsider hangs up', carol, 'POST', `/api/mesh/calls/${call.id}/hangup`, { node_id: c.id }, 403],
      ['callee uses the caller\'s node', bob, 'POST', `/api/mesh/calls/${call.id}/answer`, { node_id: a.id, answer_signature: 'x' }, 403],
      ['caller answers its own call', alice, 'POST', `/api/mesh/calls/${call.id}/answer`, { node_id: a.id, answer_signature: 'x' }, 403],
      ['active call of another user\'s node', carol, 'GET', `/api/mesh/calls/active${q({ node_id: b.id })}`, undefined, 403],
    ];
    for (const [label, who, method, path, body, status] of cases) {
      expect((await who.http.request(method, path, body)).status, label).toBe(status);
    }
    expect(await c.activeCall()).toBeNull();
    await b.hangup(call.id);
    expect((await bob.http.post(`/api/mesh/calls/${call.id}/answer`, { node_id: b.id, answer_signature: 'x' })).status).toBe(409);

    const { user: dave, node: d } = await accountWithNode(core.url);
    expect((await dave.http.post('/api/mesh/calls/offer', { caller_node_id: d.id, callee_node_id: a.id, ...pqc.callOffer(d.keys, d.id, a.id, a.keys.kemPublicKey).body })).status).toBe(403);
  });

  it('stops ringing when nobody answers in time', async () => {
    const { call } = await a.startCall(c.peer);
    expect((await c.activeCall()).id).toBe(call.id);
    await new CoreHttp(core.url).ok('POST', '/__test/clock', { advance_ms: 61_000 });
    expect(await c.activeCall()).toBeNull();
    expect(await a.activeCall()).toBeNull();
  });
});

const advance = (ms: number) => new CoreHttp(core.url).ok('POST', '/__test/clock', { advance_ms: ms });

describe('a participant whose media stopped', () => {
  it('ends a 1:1 call after 45 s, though the other side keeps syncing', async () => {
    const { call, key } = await a.startCall(b.peer);
    await b.answerCall(await b.activeCall());
    await b.speak(call.id, key, 0);
    // B went away (its program logged out or died); A goes on every 10 s.
    for (let t = 0; t < 40; t += 10) {
      await advance(10_000);
      expect((await a.speak(call.id, key, 0)).status).toBe('active');
    }
    await advance(6_000);
    expect((await a.speak(call.id, key, 0)).status).toBe('ended');
    expect(await a.activeCall()).toBeNull();
    expect(await b.activeCall()).toBeNull();
  });

  it('also when it never synced at all: the caller whose loop did not start', async () => {
    const { call, key } = await a.startCall(b.peer);
    await b.answerCall(await b.activeCall());
    for (let t = 0; t < 50; t += 10) {
      await advance(10_000);
      await b.speak(call.id, key, 0);
    }
    expect((await b.speak(call.id, key, 0)).status).toBe('ended');
  });
});

describe('group calls', () => {
  it('rings every member, mixes frames of all speakers, and ends when the caller leaves', async () => {
    const g = (await alice.http.ok('POST', '/api/mesh/groups', { name: 'Squadra', creator_node_id: a.id, member_node_ids: [b.id, c.id] })).group;
    const members = g.members.map((m: { node_id: string; kem_public_key: string }) => ({ node_id: m.node_id, kem_public_key: m.kem_public_key }));
    const { call, key } = await a.startGroupCall({ id: g.id, members });
    expect(call).toMatchObject({ callee_node_id: `group:${g.id}`, group_id: g.id, group_name: 'Squadra' });

    const atB = await b.answerCall(await b.activeCall());
    // Carol has not answered yet: for her the call still rings, and no audio reaches her.
    const forCarol = await c.activeCall();
    expect(forCarol.status).toBe('ringing');
    await a.speak(call.id, key, 0, pcm(9));
    expect(await c.speak(call.id, key, 0)).toEqual({ status: 'ringing', frames: [] });
    const atC = await c.answerCall(forCarol);
    expect(atB.key).toEqual(key);
    expect(atC.key).toEqual(key);

    const before = (await b.speak(call.id, key, 0)).frames.at(-1).seq;
    await a.speak(call.id, key, before, pcm(1));
    await b.speak(call.id, key, before, pcm(2));
    const heard = await c.speak(call.id, key, before, pcm(3));
    expect(heard.frames.map((f: { sender: string }) => f.sender)).toEqual([a.id, b.id]);

    // A member leaving does not end the call for the others.
    await b.hangup(call.id);
    expect((await b.speak(call.id, key, 0)).status).toBe('ended');
    expect(await b.activeCall()).toBeNull();
    expect((await a.speak(call.id, key, 0)).status).toBe('active');

    await a.hangup(call.id);
    expect((await c.speak(call.id, key, 0)).status).toBe('ended');
    expect(await c.activeCall()).toBeNull();
  });

  it('drops a member whose media stopped for 45 s while the others talk on, and ends with one left', async () => {
    const g = (await alice.http.ok('POST', '/api/mesh/groups', { name: 'Trio', creator_node_id: a.id, member_node_ids: [b.id, c.id] })).group;
    const members = g.members.map((m: { node_id: string; kem_public_key: string }) => ({ node_id: m.node_id, kem_public_key: m.kem_public_key }));
    const { call, key } = await a.startGroupCall({ id: g.id, members });
    await b.answerCall(await b.activeCall());
    await c.answerCall(await c.activeCall());
    for (let t = 0; t < 50; t += 10) {
      await advance(10_000);
      await a.speak(call.id, key, 0);
      await b.speak(call.id, key, 0);
    }
    expect(await c.activeCall()).toBeNull();
    expect((await c.speak(call.id, key, 0)).status).toBe('ended');
    expect((await a.speak(call.id, key, 0)).status).toBe('active');
    for (let t = 0; t < 50; t += 10) {
      await advance(10_000);
      await a.speak(call.id, key, 0);
    }
    expect((await a.speak(call.id, key, 0)).status).toBe('ended');
  });
});

/** Who sent each frame of a reply, and the first byte of its audio. */
const pairs = (r: { frames: { sender: string; pcm: Uint8Array }[] }) => r.frames.map((f) => [f.sender, f.pcm[0]]);

/** Two friends' nodes on a core of their own that keeps media requests open up to `holdMs`. */
function nodesOnHoldingCore(holdMs: number, names: [string, string]): { x: TestNode; y: TestNode } {
  const { nodes: [x, y] } = accountsForFile(coreForFile({ settings: { callHoldMs: holdMs } }), names, [[0, 1]]);
  return { x, y };
}

describe('a media request with nothing new for its node', () => {
  // A hold far longer than any test waits: a reply comes only when something wakes the request.
  const nodes = nodesOnHoldingCore(600_000, ['xena', 'yuri']);

  it('waits while the other side is sending, and is answered by its frame as soon as that arrives', async () => {
    const { x, y } = nodes;
    const { call, key } = await x.startCall(y.peer);
    await y.answerCall(await y.activeCall());
    // Y has sent nothing yet (as when muted): X is answered at once.
    expect(pairs(await x.speak(call.id, key, 0, pcm(1)))).toEqual([]);
    const y2 = await y.speak(call.id, key, 0, pcm(2));
    expect(pairs(y2)).toEqual([[x.id, 1]]);
    const atX = await x.speak(call.id, key, 0);
    expect(pairs(atX)).toEqual([[y.id, 2]]);

    const listeningY = y.speak(call.id, key, y2.frames[0].seq);
    const speakingX = x.speak(call.id, key, atX.frames[0].seq, pcm(9));
    const heardY = await listeningY;
    expect(pairs(heardY)).toEqual([[x.id, 9]]);
    // X's request was taken before Y's next frame exists: only that frame can answer it.
    const listeningY2 = y.speak(call.id, key, heardY.frames[0].seq, pcm(7));
    const heardX = await speakingX;
    expect(heardX.status).toBe('active');
    expect(pairs(heardX)).toEqual([[y.id, 7]]);
    await x.hangup(call.id);
    expect((await listeningY2).status).toBe('ended');
  });

  it('is answered "ended" when the call ends while it waits', async () => {
    const { x, y } = nodes;
    const { call, key } = await x.startCall(y.peer);
    await y.answerCall(await y.activeCall());
    await x.speak(call.id, key, 0, pcm(1));
    const atY = await y.speak(call.id, key, 0, pcm(2));
    const waitingY = y.speak(call.id, key, atY.frames[0].seq);
    await x.hangup(call.id);
    expect((await waitingY).status).toBe('ended');
  });
});

describe('a media request with only frames that waited in the core a while', () => {
  // A hold long enough for this test's steps, short enough that the other side's own wait ends.
  const nodes = nodesOnHoldingCore(1500, ['xavi', 'yoko']);

  it('waits for the next frame and takes both', async () => {
    const { x, y } = nodes;
    const { call, key } = await x.startCall(y.peer);
    await y.answerCall(await y.activeCall());
    const first = await x.speak(call.id, key, 0, pcm(1));
    const atY = await y.speak(call.id, key, 0, pcm(2));
    expect(pairs(atY)).toEqual([[x.id, 1]]);
    const seen = await x.speak(call.id, key, first.lastSeq ?? 0, pcm(3));
    expect(pairs(seen)).toEqual([[y.id, 2]]);
    // X's frame 3 waits longer than a fresh one would: Y's request came just after it was due.
    await new Promise((r) => setTimeout(r, 250));
    const lateY = y.speak(call.id, key, atY.frames[0].seq, pcm(4));
    // (Time for Y's request to reach the core first.)
    await new Promise((r) => setTimeout(r, 200));
    const next = x.speak(call.id, key, seen.frames[0].seq, pcm(5));
    const heard = await lateY;
    expect(pairs(heard)).toEqual([[x.id, 3], [x.id, 5]]);
    // The reply numbers the core's newest frame: X's, which went in after Y's own.
    expect(heard.lastSeq).toBe(heard.frames.at(-1)!.seq);
    expect(pairs(await next)).toEqual([[y.id, 4]]);
    await x.hangup(call.id);
  });
});
