import { describe, expect, it } from 'vitest';
import { q, TestUser } from '../testing';
import { coreForFile } from '../testing/fileCore';

const core = coreForFile();

describe('friends', () => {
  it('requests, lists on both sides, accepts and removes a friendship', async () => {
    const alice = await TestUser.register(core.url, { first_name: 'Alice', last_name: 'Verdi' });
    const bob = await TestUser.register(core.url, { first_name: 'Bob', last_name: 'Neri' });
    await bob.enrol();
    const sent = await alice.http.ok('POST', '/api/friends/request', { nickname: `@${bob.nickname}` });
    expect(sent.peer_nickname).toBe(bob.nickname);

    const aliceView = await alice.http.ok('GET', '/api/friends/list');
    expect(aliceView.outgoing_requests).toHaveLength(1);
    const bobView = await bob.http.ok('GET', '/api/friends/list');
    expect(bobView.incoming_requests[0]).toMatchObject({ friendship_id: sent.friendship_id, peer_email: alice.email, peer_name: 'Alice Verdi', peer_nickname: alice.nickname });

    const search = await bob.http.ok('GET', `/api/friends/search${q({ q: alice.nickname.toUpperCase() })}`);
    expect(search.results[0]).toMatchObject({ email: alice.email, relationship: 'incoming_pending', friendship_id: sent.friendship_id, full_name: 'Alice Verdi' });

    // Only the addressee accepts.
    expect((await alice.http.post(`/api/friends/${sent.friendship_id}/accept`)).status).toBe(403);
    await bob.http.ok('POST', `/api/friends/${sent.friendship_id}/accept`);
    const friends = (await alice.http.ok('GET', '/api/friends/list')).friends;
    expect(friends[0]).toMatchObject({ peer_email: bob.email, verified_nodes_count: 1, online_nodes_count: 1 });
    expect((await alice.http.ok('GET', `/api/friends/search${q({ q: bob.nickname })}`)).results[0].relationship).toBe('friend');

    const stranger = await TestUser.register(core.url);
    expect((await stranger.http.del(`/api/friends/${sent.friendship_id}`)).status).toBe(403);
    await alice.http.ok('DELETE', `/api/friends/${sent.friendship_id}`);
    expect((await bob.http.ok('GET', '/api/friends/list')).friends).toEqual([]);
  });

  it('refuses requests to oneself, to unknown users and duplicates', async () => {
    const a = await TestUser.register(core.url);
    const b = await TestUser.register(core.url);
    const cases: [string, string, number][] = [
      ['oneself', a.nickname, 400],
      ['unknown nickname', 'nobody_here', 404],
      ['empty', '  ', 400],
    ];
    for (const [label, nickname, status] of cases) {
      const r = await a.http.post('/api/friends/request', { nickname });
      expect(r.status, label).toBe(status);
      expect(r.body.detail, label).toBeTruthy();
    }
    await a.http.ok('POST', '/api/friends/request', { nickname: b.nickname });
    expect((await a.http.post('/api/friends/request', { nickname: b.nickname })).status).toBe(409);
    expect((await b.http.post('/api/friends/request', { nickname: a.nickname })).status).toBe(409);
  });

  it('treats search text literally and leaves the caller out', async () => {
    const a = await TestUser.register(core.url, { nickname: 'percent_user' });
    expect((await a.http.ok('GET', `/api/friends/search${q({ q: '%' })}`)).results).toEqual([]);
    expect((await a.http.ok('GET', `/api/friends/search${q({ q: 'percent_user' })}`)).results).toEqual([]);
    expect((await a.http.ok('GET', `/api/friends/search${q({ q: '   ' })}`)).results).toEqual([]);
  });
});
