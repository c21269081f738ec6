// Contacts: the friend list, directory search and friend requests.

import type { Scope } from '../sender/scope';
import { ApiClient, NO_BODY, apiPath } from './client';
import { listWithCleanNames, withCleanNames } from './shownNames';

export interface Friendship {
  friendship_id: string;
  peer_name?: string;
  peer_nickname?: string;
  peer_email?: string;
  online_nodes_count?: number;
  verified_nodes_count?: number;
}

export interface FriendList {
  friends: Friendship[];
  incoming_requests: Friendship[];
  outgoing_requests: Friendship[];
}

export interface UserSearchResult {
  user_id?: string;
  id?: string;
  email?: string;
  full_name?: string;
  name?: string;
  nickname?: string;
  relationship?: string;
  friendship_id?: string;
  same_org?: boolean;
  verified_nodes_count?: number;
  online_nodes_count?: number;
}

/** A list field of a reply, or an empty list when it is absent or not a list. */
export function listField<T>(body: unknown, field: string): T[] {
  const value = (body as Record<string, unknown> | null | undefined)?.[field];
  return Array.isArray(value) ? (value as T[]) : [];
}

const FRIEND_NAMES = ['peer_name', 'peer_nickname', 'peer_email'];
const RESULT_NAMES = ['full_name', 'name', 'nickname', 'email'];

export async function listFriends(): Promise<FriendList> {
  const { data } = await ApiClient.get('/api/friends/list');
  const list = (field: string) => listWithCleanNames(listField<Friendship>(data, field), FRIEND_NAMES);
  return {
    friends: list('friends'),
    incoming_requests: list('incoming_requests'),
    outgoing_requests: list('outgoing_requests'),
  };
}

/** Searches the directory; a blank query answers an empty list without asking the core. */
export async function searchUsers(query: string): Promise<UserSearchResult[]> {
  const q = query.trim();
  if (!q) return [];
  const { data } = await ApiClient.get('/api/friends/search', { params: { q } });
  return listWithCleanNames(listField<UserSearchResult>(data, 'results'), RESULT_NAMES);
}

export async function sendFriendRequest(nickname: string, within?: Scope): Promise<{ peer_nickname?: string }> {
  const { data } = await ApiClient.post('/api/friends/request', { nickname: nickname.trim() }, { scope: within });
  return withCleanNames(data, ['peer_nickname']);
}

export async function acceptFriendRequest(friendshipId: string, within?: Scope): Promise<unknown> {
  const { data } = await ApiClient.post(apiPath`/api/friends/${friendshipId}/accept`, undefined, { ...NO_BODY, scope: within });
  return data;
}

/** Removes a contact, declines a received request or withdraws a sent one. */
export async function removeFriendship(friendshipId: string, within?: Scope): Promise<unknown> {
  const { data } = await ApiClient.delete(apiPath`/api/friends/${friendshipId}`, { scope: within });
  return data;
}
