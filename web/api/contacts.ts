// Contacts: the friend list, directory search and friend requests.

import { ApiClient, NO_BODY, apiPath } from './client';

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

export async function listFriends(): Promise<FriendList> {
  const { data } = await ApiClient.get('/api/friends/list');
  return {
    friends: listField(data, 'friends'),
    incoming_requests: listField(data, 'incoming_requests'),
    outgoing_requests: listField(data, 'outgoing_requests'),
  };
}

/** Searches the directory; a blank query answers an empty list without asking the core. */
export async function searchUsers(query: string): Promise<UserSearchResult[]> {
  const q = query.trim();
  if (!q) return [];
  const { data } = await ApiClient.get('/api/friends/search', { params: { q } });
  return listField(data, 'results');
}

export async function sendFriendRequest(nickname: string): Promise<{ peer_nickname?: string }> {
  const { data } = await ApiClient.post('/api/friends/request', { nickname: nickname.trim() });
  return data;
}

export async function acceptFriendRequest(friendshipId: string): Promise<unknown> {
  const { data } = await ApiClient.post(apiPath`/api/friends/${friendshipId}/accept`, undefined, NO_BODY);
  return data;
}

/** Removes a contact, declines a received request or withdraws a sent one. */
export async function removeFriendship(friendshipId: string): Promise<unknown> {
  const { data } = await ApiClient.delete(apiPath`/api/friends/${friendshipId}`);
  return data;
}
