import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Friendship, UserSearchResult } from '../api/contacts';
import type { MeshPeer } from '../api/mesh';
import {
  contactCounts,
  contactNodes,
  createSearchRunner,
  filterContacts,
  pickContactNode,
  requestSentLine,
  resultAction,
  resultFriendshipId,
} from './contactLogic';

const peer = (node_id: string, owner: Partial<MeshPeer>, runtime_status = 'offline', trust_status = 'pending'): MeshPeer => ({
  node_id,
  runtime_status,
  trust_status,
  ...owner,
});
const ada = { owner_email: 'ada@example.org', owner_nickname: 'ada' };

describe('pickContactNode', () => {
  it.each<[string, MeshPeer[], string | undefined, string | undefined, string | null]>([
    ['online before verified', [peer('v', ada, 'offline', 'verified'), peer('o', ada, 'online', 'pending')], 'ada@example.org', '', 'o'],
    ['among online nodes, the verified one', [peer('o1', ada, 'online', 'pending'), peer('o2', ada, 'online', 'verified')], 'ada@example.org', '', 'o2'],
    ['among equal nodes, the first listed', [peer('a', ada, 'online', 'verified'), peer('b', ada, 'online', 'verified')], 'ada@example.org', '', 'a'],
    ['by nickname with blanks, "@" and capitals', [peer('x', { owner_nickname: 'ben' }), peer('n', { owner_nickname: 'ada' })], undefined, '  @ADA ', 'n'],
    ['by e-mail with blanks and capitals', [peer('m', { owner_email: 'Ada@Example.org ' })], ' ADA@example.ORG', undefined, 'm'],
    ['an owner nickname stored with "@"', [peer('m', { owner_nickname: '@Ada' })], '', 'ada', 'm'],
    ['nobody', [peer('x', { owner_email: 'ben@example.org', owner_nickname: 'ben' })], 'ada@example.org', 'ada', null],
    ['blank keys match nothing', [peer('x', { owner_email: '', owner_nickname: '' })], ' ', '@', null],
  ])('%s', (_name, peers, email, nickname, expected) => {
    expect(pickContactNode(peers, email, nickname)?.node_id ?? null).toBe(expected);
  });
});

describe('contact rows', () => {
  const friend: Friendship = { friendship_id: 'f1', peer_name: 'Ada Byron', peer_nickname: 'ada', peer_email: 'ada@example.org' };
  const peers = [peer('a1', { owner_email: 'ADA@example.org' }, 'online'), peer('a2', { owner_nickname: 'Ada' }), peer('b', { owner_nickname: 'ben' })];

  it('finds the contact\'s nodes and counts them unless the core gives the counts', () => {
    const nodes = contactNodes(peers, friend);
    expect(nodes.map((n) => n.node_id)).toEqual(['a1', 'a2']);
    expect(contactCounts(friend, nodes)).toEqual({ online: 1, verified: 2 });
    expect(contactCounts({ ...friend, online_nodes_count: 0, verified_nodes_count: 5 }, nodes)).toEqual({ online: 0, verified: 5 });
  });

  it('filters by name, nickname or e-mail ignoring case; a blank filter keeps all', () => {
    const list = [friend, { friendship_id: 'f2', peer_name: 'Ben', peer_nickname: 'ben', peer_email: 'b@corp.io' }];
    expect(filterContacts(list, ' BYRON ').map((f) => f.friendship_id)).toEqual(['f1']);
    expect(filterContacts(list, 'corp').map((f) => f.friendship_id)).toEqual(['f2']);
    expect(filterContacts(list, '  ')).toHaveLength(2);
  });
});

describe('directory results', () => {
  it.each([
    ['friend', 'chat'],
    ['incoming_pending', 'accept'],
    ['outgoing_pending', 'withdraw'],
    ['blocked', 'add'],
    [undefined, 'add'],
  ])('relationship %s offers %s', (relationship, action) => {
    expect(resultAction({ relationship })).toBe(action);
  });

  const incoming: Friendship[] = [
    { friendship_id: 'f-mail', peer_email: 'Cleo@Example.org', peer_nickname: 'someone' },
    { friendship_id: 'f-nick', peer_email: 'x@example.org', peer_nickname: 'Dora' },
  ];
  it.each<[string, UserSearchResult, string | null]>([
    ['its own id while that request is open', { friendship_id: 'f-mail', nickname: 'dora' }, 'f-mail'],
    ['the request with the same nickname', { nickname: 'DORA' }, 'f-nick'],
    ['the request with the same e-mail', { email: 'cleo@example.org', nickname: 'cleo' }, 'f-mail'],
    ['an own id no longer open: the open request of the same person', { friendship_id: 'withdrawn', nickname: 'dora' }, 'f-nick'],
    ['an own id no longer open (accepted meanwhile): nothing', { friendship_id: 'accepted', nickname: 'eve' }, null],
    ['no match: nothing', { nickname: 'eve', email: 'eve@example.org' }, null],
  ])('a result acts on %s', (_name, result, id) => {
    expect(resultFriendshipId(result, incoming)).toBe(id);
  });

  it('the success line carries one "@" before the nickname', () => {
    expect(requestSentLine('Richiesta inviata a', undefined, ' @dora ')).toBe('Richiesta inviata a @dora!');
    expect(requestSentLine('Richiesta inviata a', 'Dora', '@dora')).toBe('Richiesta inviata a @Dora!');
  });
});

describe('debounced directory search', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function runner(search: (q: string) => Promise<UserSearchResult[]> = vi.fn(async (q: string) => [{ nickname: q }])) {
    const state = { results: [] as UserSearchResult[], searching: false };
    const r = createSearchRunner({ search, setResults: (x) => (state.results = x), setSearching: (s) => (state.searching = s) });
    return { r, state, search };
  }

  it('keys typed less than 250 ms apart send one search, 250 ms after the last key, without the "@"', async () => {
    const { r, state, search } = runner();
    for (const text of ['@d', '@do', '@dor', '@dora']) {
      r.update(true, text);
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(search).not.toHaveBeenCalled();
    expect(state.searching).toBe(true);
    await vi.advanceTimersByTimeAsync(50);
    expect(search).toHaveBeenCalledTimes(1);
    expect(search).toHaveBeenCalledWith('dora');
    expect(state).toEqual({ results: [{ nickname: 'dora' }], searching: false });
  });

  it('"@" and one letter search nothing; "@" and two letters search the two letters', async () => {
    const { r, search } = runner();
    r.update(true, ' @d ');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(search).not.toHaveBeenCalled();
    r.update(true, '@do');
    await vi.advanceTimersByTimeAsync(250);
    expect(search).toHaveBeenCalledWith('do');
  });

  it('throws away an overtaken answer, and closing the dialog empties the results', async () => {
    let answer!: (v: UserSearchResult[]) => void;
    const search = vi.fn(() => new Promise<UserSearchResult[]>((ok) => (answer = ok)));
    const { r, state } = runner(search);
    r.update(true, 'ada');
    await vi.advanceTimersByTimeAsync(250);
    r.update(true, 'adam');
    answer([{ nickname: 'stale' }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(state.results).toEqual([]);
    expect(state.searching).toBe(true);
    r.update(false, 'adam');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(search).toHaveBeenCalledTimes(1);
    expect(state).toEqual({ results: [], searching: false });
  });

  it('a failed search shows an empty list', async () => {
    const { r, state } = runner(vi.fn(async () => Promise.reject(new Error('offline'))));
    state.results = [{ nickname: 'old' }];
    r.update(true, 'ada');
    await vi.advanceTimersByTimeAsync(250);
    expect(state).toEqual({ results: [], searching: false });
  });
});
