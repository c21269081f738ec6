import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS } from '../src/context';
import { accountWithNode, CoreHttp, pqc, q, TestUser, type TestNode } from '../testing';
import { accountsForFile, coreForFile } from '../testing/fileCore';

const { callIdleMs: IDLE, ringTimeoutMs: RING } = DEFAULT_SETTINGS;

const core = coreForFile();
const { users: [alice, bob, carol], nodes: [a, b, c] } = accountsForFile(core, ['alice', 'bob', 'carol'], [[0, 1], [0, 2], [1, 2]]);

// The core's clock stands still unless a test moves it (through the core's own control route):
// what these tests judge by time is decided by the steps they take, not by how fast the machine is.
beforeAll(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
});
afterAll(() => {
  vi.useRealTimers();
});
const advanceOn = (url: string, ms: number) => new CoreHttp(url).ok('POST', '/__test/clock', { advance_ms: ms });
const advance = (ms: number) => advanceOn(core.url, ms);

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
    await advance(RING);
    expect((await c.activeCall()).id).toBe(call.id);
    await advance(1);
    expect(await c.activeCall()).toBeNull();
    expect(await a.activeCall()).toBeNull();
  });
});

describe('a participant whose media stopped', () => {
  it('ends a 1:1 call once the other side made no request for the idle time, though this side keeps syncing', async () => {
    expect(IDLE).toBeLessThanOrEqual(15_000);
    const { call, key } = await a.startCall(b.peer);
    await b.answerCall(await b.activeCall());
    await b.speak(call.id, key, 0);
    // B went away (its window closed or its program died); A goes on.
    await advance(IDLE / 2);
    expect((await a.speak(call.id, key, 0)).status).toBe('active');
    await advance(IDLE / 2);
    expect((await a.speak(call.id, key, 0)).status).toBe('active');
    await advance(1);
    expect((await a.speak(call.id, key, 0)).status).toBe('ended');
    expect(await a.activeCall()).toBeNull();
    expect(await b.activeCall()).toBeNull();
  });

  it('also when it never synced at all: the caller whose loop did not start', async () => {
    const { call, key } = await a.startCall(b.peer);
    await b.answerCall(await b.activeCall());
    await advance(IDLE);
    expect((await b.speak(call.id, key, 0)).status).toBe('active');
    await advance(1);
    expect((await b.speak(call.id, key, 0)).status).toBe('ended');
  });
});

/** A group call of A with B and C, started by A. */
async function groupCall(name: string) {
  const g = (await alice.http.ok('POST', '/api/mesh/groups', { name, creator_node_id: a.id, member_node_ids: [b.id, c.id] })).group;
  const members = g.members.map((m: { node_id: string; kem_public_key: string }) => ({ node_id: m.node_id, kem_public_key: m.kem_public_key }));
  return { group: g, ...(await a.startGroupCall({ id: g.id, members })) };
}

/** Moves the core's clock by `ms` in steps of half the idle time, each followed by a request of every node in `syncing`. */
async function talkOn(ms: number, callId: string, key: Uint8Array, syncing: TestNode[]) {
  for (let done = 0; done < ms; ) {
    const step = Math.min(IDLE / 2, ms - done);
    await advance(step);
    done += step;
    for (const n of syncing) expect((await n.speak(callId, key, 0)).status).toBe('active');
  }
}

describe('group calls', () => {
  it('rings every member, mixes frames of all speakers, and ends when the caller leaves', async () => {
    const { group: g, call, key } = await groupCall('Squadra');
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

  it('drops a member whose media stopped for the idle time while the others talk on, and ends with one left', async () => {
    const { call, key } = await groupCall('Trio');
    await b.answerCall(await b.activeCall());
    await c.answerCall(await c.activeCall());
    await talkOn(IDLE + 1, call.id, key, [a, b]);
    expect(await c.activeCall()).toBeNull();
    expect((await c.speak(call.id, key, 0)).status).toBe('ended');
    expect((await a.speak(call.id, key, 0)).status).toBe('active');
    await talkOn(IDLE, call.id, key, [a]);
    await advance(1);
    expect((await a.speak(call.id, key, 0)).status).toBe('ended');
  });

  it('ends when the caller\'s page dies: the member who answered and the one still ringing are not left in it', async () => {
    const { call, key } = await groupCall('Orfani');
    await b.answerCall(await b.activeCall());
    await b.speak(call.id, key, 0);
    // A makes no request from here on; C never answers. Well within the ringing time:
    await talkOn(IDLE, call.id, key, [b]);
    expect((await c.activeCall()).status).toBe('ringing');
    await advance(1);
    expect((await b.speak(call.id, key, 0)).status).toBe('ended');
    for (const n of [a, b, c]) expect(await n.activeCall()).toBeNull();
  });

  it('ends an invitation nobody answers after the ringing time, while the others talk on', async () => {
    const { call, key } = await groupCall('Ritardo');
    await b.answerCall(await b.activeCall());
    await talkOn(RING, call.id, key, [a, b]);
    expect((await c.activeCall()).status).toBe('ringing');
    await talkOn(1, call.id, key, [a, b]);
    expect(await c.activeCall()).toBeNull();
    expect((await carol.http.post(`/api/mesh/calls/${call.id}/answer`, { node_id: c.id, answer_signature: 'x' })).status).toBe(409);
    await a.hangup(call.id);
  });
});

/** Who sent each frame of a reply, and the first byte of its audio. */
const pairs = (r: { frames: { sender: string; pcm: Uint8Array }[] }) => r.frames.map((f) => [f.sender, f.pcm[0]]);

/**
 * Two friends' nodes on a core of their own that keeps media requests open far longer than any
 * test waits: a reply comes only when something wakes the request.
 */
function nodesOnHoldingCore(names: [string, string]): { x: TestNode; y: TestNode; url: string } {
  const holding = coreForFile({ settings: { callHoldMs: 600_000 } });
  const { nodes: [x, y] } = accountsForFile(holding, names, [[0, 1]]);
  return {
    x,
    y,
    get url() {
      return holding.url;
    },
  };
}

/** Until a media request of the call waits in the core for a frame. */
const untilWaiting = (url: string, callId: string) =>
  vi.waitFor(
    async () => {
      const { waiting } = await new CoreHttp(url).ok('GET', `/__test/calls/${callId}/waiting`);
      if (waiting < 1) throw new Error('no media request waits yet');
    },
    { timeout: 20_000, interval: 10 },
  );

describe('a media request with nothing new for its node', () => {
  const nodes = nodesOnHoldingCore(['xena', 'yuri']);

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
  const nodes = nodesOnHoldingCore(['xavi', 'yoko']);

  it('waits for the next frame and takes both', async () => {
    const { x, y, url } = nodes;
    const { call, key } = await x.startCall(y.peer);
    await y.answerCall(await y.activeCall());
    const first = await x.speak(call.id, key, 0, pcm(1));
    const atY = await y.speak(call.id, key, 0, pcm(2));
    expect(pairs(atY)).toEqual([[x.id, 1]]);
    const seen = await x.speak(call.id, key, first.lastSeq ?? 0, pcm(3));
    expect(pairs(seen)).toEqual([[y.id, 2]]);
    // X's frame 3 has waited longer than a fresh one would (a few tenths of a turn), while X still
    // counts as sending: Y's request comes just after it was due, and waits for X's next.
    await advanceOn(url, 250);
    const lateY = y.speak(call.id, key, atY.frames[0].seq, pcm(4));
    await untilWaiting(url, call.id);
    // Y's frame 4 is by now older than two turns: X's request takes it at once instead of waiting.
    await advanceOn(url, 500);
    const next = x.speak(call.id, key, seen.frames[0].seq, pcm(5));
    const heard = await lateY;
    expect(pairs(heard)).toEqual([[x.id, 3], [x.id, 5]]);
    // The reply numbers the core's newest frame: X's, which went in after Y's own.
    expect(heard.lastSeq).toBe(heard.frames.at(-1)!.seq);
    expect(pairs(await next)).toEqual([[y.id, 4]]);
    await x.hangup(call.id);
  });
});
