import { describe, expect, it } from 'vitest';
import type { MeshGroup, MeshPeer } from '../api/mesh';
import { it as t } from '../i18n/it';
import {
  callNotice,
  currentPeerKey,
  directList,
  directNotice,
  documentTitle,
  friendLookup,
  groupsList,
  keepGroup,
  keepPeer,
  type ListInput,
} from './listLogic';

const peer = (node_id: string, extra: Record<string, unknown> = {}) => ({ node_id, name: node_id, ...extra }) as MeshPeer;
const group = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: id, creator_node_id: 'me', members: [], ...extra }) as MeshGroup;
const input = (over: Partial<ListInput> = {}): ListInput => ({ search: '', filter: 'all', pinned: [], friends: new Map(), myNodeId: 'me', ...over });
const ids = (xs: Array<{ node_id?: string; id?: string }>) => xs.map((x) => x.node_id ?? x.id);

describe('the direct list', () => {
  const peers = [
    peer('a', { unread_count: 0, runtime_status: 'offline', last_message_at: '2026-01-02T00:00:00Z' }),
    peer('b', { unread_count: 2, runtime_status: 'offline' }),
    peer('c', { unread_count: 0, runtime_status: 'online', os_name: 'Windows', owner_email: 'Carol@x.test' }),
    peer('d', { unread_count: 0, runtime_status: 'offline', last_message_at: '2026-03-01T00:00:00Z' }),
  ];

  it('orders pinned, then unread, then online, then latest message; ties keep the core order', () => {
    expect(ids(directList(peers, input()))).toEqual(['b', 'c', 'd', 'a']);
    expect(ids(directList(peers, input({ pinned: ['peer:a'] })))).toEqual(['a', 'b', 'c', 'd']);
    expect(ids(directList([peer('x'), peer('y')], input()))).toEqual(['x', 'y']);
  });

  it('filters by unread, online and groups', () => {
    expect(ids(directList(peers, input({ filter: 'unread' })))).toEqual(['b']);
    expect(ids(directList(peers, input({ filter: 'online' })))).toEqual(['c']);
    expect(directList(peers, input({ filter: 'groups' }))).toEqual([]);
  });

  it('searches name, owner, @nickname (also the friend entry\'s), e-mail and the OS label', () => {
    const friends = friendLookup([{ peer_email: 'carol@X.test', peer_nickname: 'alice', peer_name: 'Carol Bianchi' }]);
    expect(ids(directList(peers, input({ search: ' @ALI ', friends })))).toEqual(['c']);
    expect(ids(directList(peers, input({ search: 'bianchi', friends })))).toEqual(['c']);
    expect(ids(directList(peers, input({ search: 'windows' })))).toEqual(['c']);
  });

  it('treats fields of the wrong type as absent', () => {
    const odd = [peer('z', { name: { x: 1 }, unread_count: '5', runtime_status: 1, owner_email: 7, last_message_at: [] })];
    expect(() => directList(odd, input({ search: 'z', filter: 'all' }))).not.toThrow();
    expect(directList(odd, input({ filter: 'unread' }))).toEqual([]);
  });
});

describe('the group list', () => {
  const members = [
    { node_id: 'me', runtime_status: 'online', name: 'Mine' },
    { node_id: 'b', runtime_status: 'offline', name: 'Bob PC', owner_email: 'bob@x.test' },
  ];
  const groups = [group('g1', { members, unread_count: 1 }), group('g2', { members: [] }), group('g3', { members: 'broken' })];

  it('orders a pinned group with nothing unread before an unpinned one with unread messages', () => {
    expect(ids(groupsList(groups, input({ pinned: ['group:g2'] })))).toEqual(['g2', 'g1', 'g3']);
  });

  it('does not count this node as an online member for the online filter', () => {
    expect(groupsList(groups, input({ filter: 'online' }))).toEqual([]);
    expect(ids(groupsList(groups, input({ search: 'BOB@' })))).toEqual(['g1']);
  });
});

describe('totals and notifications', () => {
  it('titles the document with the unread total', () => {
    expect([0, 3].map(documentTitle)).toEqual(['Velmora', '(3) Velmora']);
  });

  it('notifies about the first peer in core order with unread messages, by its last message type', () => {
    const n = directNotice([peer('a'), peer('b', { unread_count: 1, last_message_type: 'velparcel' }), peer('c', { unread_count: 4 })], t);
    expect(n).toEqual({ title: '📦 Velparcel · b', body: t.notifParcelBody });
    expect(directNotice([peer('v', { unread_count: 1, last_message_type: 'voice' })], t)?.title).toBe(`🎙️ ${t.meshVoiceBadge} · v`);
    expect(directNotice([peer('v', { unread_count: 1, last_message_type: 3 })], t)?.title).toBe('🔐 VL Chat · v');
  });

  it('notifies a ringing call from another node once per call id', () => {
    const call = { id: 'c1', status: 'ringing', caller_node_id: 'x', caller_node_name: 'Bob PC' };
    expect(callNotice(call, 'me', null, t)).toMatchObject({ id: 'c1', title: `📞 ${t.meshCallIncomingTitle} · Bob PC` });
    expect(callNotice(call, 'me', 'c1', t)).toBeNull();
    expect(callNotice({ ...call, caller_node_id: 'me' }, 'me', null, t)).toBeNull();
    expect(callNotice('nonsense', 'me', null, t)).toBeNull();
  });
});

describe('selection upkeep', () => {
  const held = group('g', { members: [{ node_id: 'a', kem_public_key: 'ka' }, { node_id: 'b', kem_public_key: 'kb' }] });

  it('replaces a selected group when a member was swapped for another (same count) or enrolled again', () => {
    const swapped = group('g', { members: [{ node_id: 'a', kem_public_key: 'ka' }, { node_id: 'c', kem_public_key: 'kc' }] });
    expect(keepGroup(held, [swapped])).toBe(swapped);
    const rekeyed = group('g', { members: [{ node_id: 'a', kem_public_key: 'ka' }, { node_id: 'b', kem_public_key: 'kb2' }] });
    expect(keepGroup(held, [rekeyed])).toBe(rekeyed);
    const same = group('g', { name: 'renamed', members: [{ node_id: 'b', kem_public_key: 'kb' }, { node_id: 'a', kem_public_key: 'ka' }] });
    expect(keepGroup(held, [same])).toBe(held);
    expect(keepGroup(held, [])).toBeNull();
  });

  it('deselects a peer that left the list and encrypts for the key the list carries now', () => {
    const selected = peer('b', { kem_public_key: 'old' });
    expect(keepPeer(selected, [peer('a')])).toBeNull();
    expect(keepPeer(selected, [peer('b', { kem_public_key: 'new' })])).toBe(selected);
    expect(currentPeerKey(selected, [peer('b', { kem_public_key: 'new' })]).kem_public_key).toBe('new');
    expect(currentPeerKey(selected, [peer('b', { kem_public_key: 5 })]).kem_public_key).toBe('old');
  });
});
