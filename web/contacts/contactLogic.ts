// Contacts without the screen: the best node of a contact, the contact filter, the search
// query and its 250 ms debounce, and which button a directory result offers.

import type { Friendship, UserSearchResult } from '../api/contacts';
import type { MeshPeer } from '../api/mesh';

/** Pause after the last key before the directory is searched. */
export const SEARCH_DEBOUNCE_MS = 250;
/** How long the copy button says the handle was copied. */
export const COPIED_BADGE_MS = 2_000;

const lower = (value: unknown) => (typeof value === 'string' ? value : '').trim().toLowerCase();

/** A nickname as a lookup key: trimmed, one leading "@" removed, in small letters. */
export function nicknameKey(value: unknown): string {
  return lower(value).replace(/^@/, '');
}

/**
 * The contact's best node among the peers: online before the rest, then verified before the
 * rest, then the peer list's own order. A peer belongs to the contact when its owner's e-mail
 * or nickname matches (ignoring blanks around, one leading "@" and letter case).
 */
export function pickContactNode(peers: readonly MeshPeer[], email?: string | null, nickname?: string | null): MeshPeer | null {
  const mail = lower(email);
  const nick = nicknameKey(nickname);
  const rank = (p: MeshPeer) => (p.runtime_status === 'online' ? 0 : 2) + (p.trust_status === 'verified' ? 0 : 1);
  let best: MeshPeer | null = null;
  for (const peer of peers) {
    const mine = (mail && lower(peer.owner_email) === mail) || (nick && nicknameKey(peer.owner_nickname) === nick);
    if (mine && (!best || rank(peer) < rank(best))) best = peer;
  }
  return best;
}

/** The peers that belong to a confirmed contact (same e-mail or nickname, ignoring case). */
export function contactNodes(peers: readonly MeshPeer[], friend: Friendship): MeshPeer[] {
  const mail = (friend.peer_email ?? '').toLowerCase();
  const nick = (friend.peer_nickname ?? '').toLowerCase();
  return peers.filter(
    (p) => (!!mail && (p.owner_email ?? '').toLowerCase() === mail) || (!!nick && (p.owner_nickname ?? '').toLowerCase() === nick),
  );
}

/** The counts shown for a contact: the core's numbers when it gives them, else those of its nodes. */
export function contactCounts(friend: Friendship, nodes: readonly MeshPeer[]): { online: number; verified: number } {
  return {
    online: typeof friend.online_nodes_count === 'number' ? friend.online_nodes_count : nodes.filter((n) => n.runtime_status === 'online').length,
    verified: typeof friend.verified_nodes_count === 'number' ? friend.verified_nodes_count : nodes.length,
  };
}

/** The contacts whose name, nickname or e-mail contains the filter (ignoring case; blank keeps all). */
export function filterContacts(friends: readonly Friendship[], filter: string): Friendship[] {
  const f = filter.trim().toLowerCase();
  if (!f) return [...friends];
  return friends.filter((c) => [c.peer_name, c.peer_nickname, c.peer_email].some((v) => (v ?? '').toLowerCase().includes(f)));
}

/** The directory query of a search text: trimmed, one leading "@" removed. */
export function searchQuery(text: string): string {
  return text.trim().replace(/^@/, '');
}

export type ResultAction = 'chat' | 'accept' | 'withdraw' | 'add';

/** The button a directory result offers for its relationship. */
export function resultAction(result: UserSearchResult): ResultAction {
  switch (result.relationship) {
    case 'friend': return 'chat';
    case 'incoming_pending': return 'accept';
    case 'outgoing_pending': return 'withdraw';
    default: return 'add';
  }
}

/**
 * The open request a result's accept or withdraw acts on, looked up in the given list of open
 * requests: the one with the result's `friendship_id`, else the one with the same nickname or
 * e-mail (ignoring case); null when none matches. The result's own id counts only while the list
 * still holds it: the result is as old as its search, and the request may since have been
 * accepted, when removing it would end the friendship.
 */
export function resultFriendshipId(result: UserSearchResult, requests: readonly Friendship[]): string | null {
  const nick = (result.nickname ?? '').toLowerCase();
  const mail = (result.email ?? '').toLowerCase();
  const match =
    (result.friendship_id ? requests.find((r) => r.friendship_id === result.friendship_id) : undefined) ??
    requests.find(
      (r) =>
        (!!nick && (r.peer_nickname ?? '').toLowerCase() === nick) ||
        (!!mail && (r.peer_email ?? '').toLowerCase() === mail),
    );
  return match?.friendship_id || null;
}

/** The success line after a friend request: the sent text, " @", the nickname and "!". */
export function requestSentLine(sentText: string, replyNickname: unknown, identifier: string): string {
  const nick = typeof replyNickname === 'string' && replyNickname ? replyNickname : identifier.trim().replace(/^@/, '');
  return `${sentText} @${nick}!`;
}

export interface SearchRunnerDeps {
  search: (query: string) => Promise<UserSearchResult[]>;
  setResults: (results: UserSearchResult[]) => void;
  setSearching: (searching: boolean) => void;
  delayMs?: number;
}

/**
 * The directory search behind the dialog's field: each change of the text (or of the dialog's
 * open state) cancels the pending search; a query of at least two characters is searched 250 ms
 * after the last change, and an answer overtaken by a later change is thrown away.
 */
export function createSearchRunner(deps: SearchRunnerDeps) {
  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = async (query: string, mine: number) => {
    let results: UserSearchResult[] = [];
    try {
      results = await deps.search(query);
    } catch {
      results = [];
    }
    if (mine !== generation) return;
    deps.setResults(results);
    deps.setSearching(false);
  };
  return {
    update(open: boolean, text: string) {
      generation += 1;
      clearTimeout(timer);
      const query = searchQuery(text);
      if (!open || query.length < 2) {
        deps.setResults([]);
        deps.setSearching(false);
        return;
      }
      const mine = generation;
      deps.setSearching(true);
      timer = setTimeout(() => void run(query, mine), deps.delayMs ?? SEARCH_DEBOUNCE_MS);
    },
    /**
     * Searches the current text again at once (after a relationship changed); an answer overtaken
     * by a change of the text or by closing is thrown away.
     */
    async refresh(text: string) {
      const query = searchQuery(text);
      if (query.length < 2) return;
      const mine = generation;
      let results: UserSearchResult[] = [];
      try {
        results = await deps.search(query);
      } catch {
        results = [];
      }
      if (mine === generation) deps.setResults(results);
    },
    dispose() {
      generation += 1;
      clearTimeout(timer);
    },
  };
}
