// The chat list column's logic: filters, search, order, unread totals, the title, the
// notifications that a rise in unread messages or a ringing call raises, and the upkeep of
// the selection when the lists change. Every field that comes from the core or a peer is read
// through the typed readers, so a value of the wrong type counts as absent.

import type { GroupMember, MeshGroup, MeshPeer } from '../api/mesh';
import type { UiTexts } from '../i18n';
import { list, num, osLabel, str } from '../ui/format';

export type ChatFilter = 'all' | 'unread' | 'online' | 'groups';
export const CHAT_FILTERS: ChatFilter[] = ['all', 'unread', 'online', 'groups'];

/** What the chat reads of a contact entry. */
export interface FriendEntry {
  peer_email?: unknown;
  peer_nickname?: unknown;
  peer_name?: unknown;
}

export type FriendLookup = Map<string, FriendEntry>;

/** Each friend by lower-cased e-mail; the last entry wins on duplicates. */
export function friendLookup(friends: unknown): FriendLookup {
  const map: FriendLookup = new Map();
  for (const f of list<FriendEntry>(friends)) {
    const email = str(f?.peer_email).toLowerCase();
    if (email) map.set(email, f);
  }
  return map;
}

export const peerKey = (p: Pick<MeshPeer, 'node_id'>) => `peer:${str(p.node_id)}`;
export const groupKey = (g: Pick<MeshGroup, 'id'>) => `group:${str(g.id)}`;

export const isOnline = (x: { runtime_status?: unknown }) => str(x.runtime_status) === 'online';
const timeOf = (t: unknown) => {
  const at = Date.parse(str(t));
  return Number.isNaN(at) ? 0 : at;
};

/** The owner's name and nickname of a peer, with its friend entry as the fallback. */
export function ownerOf(peer: MeshPeer, friends: FriendLookup): { name: string; nickname: string } {
  const friend = friends.get(str(peer.owner_email).toLowerCase());
  return {
    name: str(peer.owner_name) || str(friend?.peer_name),
    nickname: str(peer.owner_nickname) || str(friend?.peer_nickname),
  };
}

/** Keeps the order of equal items (the core's order). */
function stableSort<T>(items: T[], compare: (a: T, b: T) => number): T[] {
  return items
    .map((item, i) => ({ item, i }))
    .sort((a, b) => compare(a.item, b.item) || a.i - b.i)
    .map((x) => x.item);
}

export interface ListInput {
  search: string;
  filter: ChatFilter;
  pinned: readonly string[];
  friends: FriendLookup;
  myNodeId: string;
}

/** How one of the two lists reads its entries; filter, search and order are shared. */
interface ListKind<T> {
  key: (item: T) => string;
  online: (item: T) => boolean;
  /** Whether the entry's shown texts contain the lower-cased search. */
  matches: (item: T, needle: string) => boolean;
  /** Online entries before the rest, after pins and unread counts. */
  onlineFirst: boolean;
}

type ListEntry = { unread_count?: unknown; last_message_at?: unknown };

/**
 * The entries the filter and search keep, pinned first, then by unread count (more first), then
 * (where the list says so) online first, then by the newest message; equal entries keep the core's order.
 */
function chatList<T extends ListEntry>(items: T[], kind: ListKind<T>, { search, filter, pinned }: ListInput): T[] {
  const needle = search.trim().toLowerCase();
  const pin = new Set(pinned);
  const shown = items.filter(
    (x) =>
      (filter !== 'unread' || num(x.unread_count) > 0) &&
      (filter !== 'online' || kind.online(x)) &&
      (!needle || kind.matches(x, needle)),
  );
  return stableSort(
    shown,
    (a, b) =>
      Number(pin.has(kind.key(b))) - Number(pin.has(kind.key(a))) ||
      num(b.unread_count) - num(a.unread_count) ||
      (kind.onlineFirst ? Number(kind.online(b)) - Number(kind.online(a)) : 0) ||
      timeOf(b.last_message_at) - timeOf(a.last_message_at),
  );
}

export function directList(peers: MeshPeer[], input: ListInput): MeshPeer[] {
  if (input.filter === 'groups') return [];
  return chatList(
    peers,
    {
      key: peerKey,
      online: isOnline,
      matches: (p, needle) => {
        const owner = ownerOf(p, input.friends);
        const hay = [str(p.name), owner.name, owner.nickname, `@${owner.nickname}`, str(p.owner_email), str(p.os_name), str(p.node_type), osLabel(p.os_name, p.node_type).label];
        return hay.join(' ').toLowerCase().includes(needle);
      },
      onlineFirst: true,
    },
    input,
  );
}

export const membersOf = (g: MeshGroup): GroupMember[] => list<GroupMember>(g.members).filter((m) => m && typeof m === 'object');

export function groupsList(groups: MeshGroup[], input: ListInput): MeshGroup[] {
  return chatList(
    groups,
    {
      key: groupKey,
      // A group is online when another member is.
      online: (g) => membersOf(g).some((m) => isOnline(m) && str(m.node_id) !== input.myNodeId),
      matches: (g, needle) =>
        str(g.name).toLowerCase().includes(needle) ||
        membersOf(g).some((m) => str(m.name).toLowerCase().includes(needle) || str(m.owner_email).toLowerCase().includes(needle)),
      onlineFirst: false,
    },
    input,
  );
}

export const unreadSum = (items: Array<{ unread_count?: unknown }>) => items.reduce((sum, x) => sum + num(x.unread_count), 0);

export function documentTitle(total: number): string {
  return total > 0 ? `(${total}) Velmora` : 'Velmora';
}

export interface Notice {
  title: string;
  body: string;
}

/** The notice for a rise of the direct total: about the first peer (core order) with unread messages. */
export function directNotice(peers: MeshPeer[], texts: UiTexts): Notice | null {
  const peer = peers.find((p) => num(p.unread_count) > 0);
  if (!peer) return null;
  const name = str(peer.name);
  const type = str(peer.last_message_type);
  if (type === 'velparcel') return { title: `📦 Velparcel · ${name}`, body: texts.notifParcelBody };
  if (type === 'voice') return { title: `🎙️ ${texts.meshVoiceBadge} · ${name}`, body: texts.notifMsgBody };
  return { title: `🔐 VL Chat · ${name}`, body: texts.notifMsgBody };
}

export function groupNotice(groups: MeshGroup[], texts: UiTexts): Notice | null {
  const group = groups.find((g) => num(g.unread_count) > 0);
  return group ? { title: `👥 ${str(group.name)}`, body: texts.notifGroupMsgBody } : null;
}

/** A ringing call from another node that has not been notified yet. */
export function callNotice(call: unknown, myNodeId: string, lastId: string | null, texts: UiTexts): (Notice & { id: string }) | null {
  if (!call || typeof call !== 'object') return null;
  const c = call as Record<string, unknown>;
  const id = str(c.id);
  if (str(c.status) !== 'ringing' || str(c.caller_node_id) === myNodeId || !id || id === lastId) return null;
  return { id, title: `📞 ${texts.meshCallIncomingTitle} · ${str(c.caller_node_name)}`, body: texts.meshCallSub };
}

/** The member set of a group as node ids with their keys, in a form that compares. */
export function memberSignature(g: MeshGroup): string {
  return membersOf(g)
    .map((m) => `${str(m.node_id)}=${str(m.kem_public_key)}`)
    .sort()
    .join('|');
}

/**
 * The selected group after the group list changed: none when it left the list, the listed record
 * when its members (or their keys) differ, else the record held.
 */
export function keepGroup(selected: MeshGroup | null, groups: MeshGroup[]): MeshGroup | null {
  if (!selected) return null;
  const listed = groups.find((g) => str(g.id) === selected.id);
  if (!listed) return null;
  return memberSignature(listed) === memberSignature(selected) ? selected : listed;
}

/** The selected peer stays only while the peer list holds its node. */
export function keepPeer(selected: MeshPeer | null, peers: MeshPeer[]): MeshPeer | null {
  if (!selected) return null;
  return peers.some((p) => str(p.node_id) === selected.node_id) ? selected : null;
}

/** The key a message to the selected peer is encrypted for: the one the current peer list carries. */
export function currentPeerKey(selected: MeshPeer, peers: MeshPeer[]): MeshPeer {
  const listed = peers.find((p) => str(p.node_id) === selected.node_id);
  const key = str(listed?.kem_public_key);
  return key ? { ...selected, kem_public_key: key } : selected;
}
