// @vitest-environment jsdom
// The contacts dialog with its App state hook, the core's contact endpoints replaced.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { FriendList, Friendship } from '../api/contacts';
import type { MeshPeer } from '../api/mesh';
import { it as italian } from '../i18n/it';

const api = vi.hoisted(() => ({
  listFriends: vi.fn(),
  searchUsers: vi.fn(),
  sendFriendRequest: vi.fn(),
  acceptFriendRequest: vi.fn(),
  removeFriendship: vi.fn(),
}));
vi.mock('../api/contacts', () => api);

import { Scope } from '../sender/scope';
import { FriendsDialog } from './FriendsDialog';

const LIVE = new Scope();
import { FRIENDS_POLL_MS, useContacts } from './useContacts';

const friend = (n: number): Friendship => ({ friendship_id: `f${n}`, peer_name: `Friend ${n}`, peer_nickname: `friend${n}`, peer_email: `f${n}@example.org` });
const lists = (over: Partial<FriendList>): FriendList => ({ friends: [], incoming_requests: [], outgoing_requests: [], ...over });

function Harness({ peers, callBusy = false, onOpenChat, onCall }: { peers: MeshPeer[]; callBusy?: boolean; onOpenChat: (n: MeshPeer) => void; onCall?: (n: MeshPeer) => Promise<void> }) {
  const c = useContacts({ texts: italian, hasSession: true, nodeId: 'me', peers, callBusy, onOpenChat, onCall, resultScope: () => LIVE });
  return (
    <>
      <button type="button" onClick={() => c.openFriendsDialog()}>open</button>
      <FriendsDialog contacts={c} texts={italian} nickname="me" />
    </>
  );
}

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

async function mount(friendList: FriendList, peers: MeshPeer[] = [], extra: { callBusy?: boolean; onCall?: (n: MeshPeer) => Promise<void> } = {}) {
  api.listFriends.mockResolvedValue(friendList);
  const onOpenChat = vi.fn();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <Harness peers={peers} onOpenChat={onOpenChat} {...extra} />
    </QueryClientProvider>,
  );
  await flush();
  fireEvent.click(screen.getByText('open'));
  await flush();
  return { onOpenChat };
}

const type = async (text: string) => {
  fireEvent.change(screen.getByPlaceholderText(italian.friendsSearchPlaceholder), { target: { value: text } });
  await flush();
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetAllMocks();
  api.searchUsers.mockResolvedValue([]);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('FriendsDialog', () => {
  it('shows the contact filter only with more than two contacts', async () => {
    await mount(lists({ friends: [friend(1), friend(2)] }));
    expect(screen.queryByPlaceholderText(italian.filterContactsPlaceholder)).toBeNull();
    cleanup();
    await mount(lists({ friends: [friend(1), friend(2), friend(3)] }));
    fireEvent.change(screen.getByPlaceholderText(italian.filterContactsPlaceholder), { target: { value: 'FRIEND 2' } });
    expect(screen.getAllByTestId('contact-row').map((r) => r.textContent)).toEqual([expect.stringContaining('@friend2')]);
  });

  it('closing and reopening keeps the text and the tab, and searches again', async () => {
    await mount(lists({}));
    fireEvent.click(screen.getByTestId('tab-sent'));
    await type('@ad');
    await act(() => vi.advanceTimersByTimeAsync(250));
    expect(api.searchUsers).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByTestId('friends-close'));
    await flush();
    fireEvent.click(screen.getByText('open'));
    await act(() => vi.advanceTimersByTimeAsync(250));
    expect((screen.getByPlaceholderText(italian.friendsSearchPlaceholder) as HTMLInputElement).value).toBe('@ad');
    expect(screen.getByText(italian.noOutgoingReqs)).toBeTruthy();
    expect(api.searchUsers).toHaveBeenCalledTimes(2);
    expect(api.searchUsers).toHaveBeenLastCalledWith('ad');
  });

  it('sends a typed "@nickname" as typed and shows one "@" in the success line', async () => {
    api.sendFriendRequest.mockResolvedValue({});
    await mount(lists({}));
    await type('@dora');
    fireEvent.submit(screen.getByTestId('friend-search-form'));
    await flush();
    expect(api.sendFriendRequest).toHaveBeenCalledWith('@dora', LIVE);
    expect(screen.getByTestId('friends-success').textContent).toBe('Richiesta inviata a @dora!');
    expect((screen.getByPlaceholderText(italian.friendsSearchPlaceholder) as HTMLInputElement).value).toBe('');

    api.sendFriendRequest.mockRejectedValue({ response: { data: { detail: 'Utente non trovato.' } } });
    await type('@nobody');
    fireEvent.submit(screen.getByTestId('friend-search-form'));
    await flush();
    expect(screen.getByTestId('friends-error').textContent).toBe('Utente non trovato.');
    expect(screen.queryByTestId('friends-success')).toBeNull();
  });

  it('accepts an incoming result without its own id through the matching request; without a match it does nothing', async () => {
    api.acceptFriendRequest.mockResolvedValue({});
    api.searchUsers.mockResolvedValue([
      { user_id: 'u1', nickname: 'Dora', email: 'dora@example.org', relationship: 'incoming_pending' },
      { user_id: 'u2', nickname: 'eve', email: 'eve@example.org', relationship: 'incoming_pending' },
    ]);
    await mount(lists({ incoming_requests: [{ friendship_id: 'f-dora', peer_nickname: 'dora', peer_email: 'x@example.org' }] }));
    await type('do');
    await act(() => vi.advanceTimersByTimeAsync(250));
    const [dora, eve] = screen.getAllByTestId('result-accept');
    fireEvent.click(eve);
    await flush();
    expect(api.acceptFriendRequest).not.toHaveBeenCalled();
    fireEvent.click(dora);
    await flush();
    expect(api.acceptFriendRequest).toHaveBeenCalledWith('f-dora', LIVE);
    expect(api.searchUsers).toHaveBeenCalledTimes(2);
  });

  describe('a search row older than the friend list', () => {
    const bea: Friendship = { friendship_id: 'f-bea', peer_name: 'Bea', peer_nickname: 'bea', peer_email: 'bea@example.org' };
    const row = (relationship: string) => ({ user_id: 'u-bea', nickname: 'bea', email: 'bea@example.org', relationship, friendship_id: 'f-bea' });
    const shownAction = () => screen.getByTestId('search-result').querySelector('button')?.dataset.testid;

    /** A's dialog shows "In attesa · Annulla" for the request to Bea; then Bea answers (or not). */
    async function pendingRow() {
      api.searchUsers.mockResolvedValue([row('outgoing_pending')]);
      await mount(lists({ outgoing_requests: [bea] }));
      await type('bea');
      await act(() => vi.advanceTimersByTimeAsync(250));
      expect(shownAction()).toBe('result-withdraw');
    }

    it.each<[string, FriendList, string, string[]]>([
      ['accepted meanwhile: nothing is removed, the row turns into the chat', lists({ friends: [bea] }), 'friend', []],
      ['still pending: the request is withdrawn', lists({ outgoing_requests: [bea] }), 'none', ['f-bea']],
    ])('%s', async (_name, atClick, relationshipAfter, removed) => {
      api.removeFriendship.mockResolvedValue({});
      await pendingRow();
      // The change is not polled yet: only the click's own look at the list can know it.
      api.listFriends.mockResolvedValue(atClick);
      api.searchUsers.mockResolvedValue([row(relationshipAfter)]);
      fireEvent.click(screen.getByTestId('result-withdraw'));
      await flush();
      expect(api.removeFriendship.mock.calls.map(([id]) => id)).toEqual(removed);
      expect(shownAction()).toBe(relationshipAfter === 'friend' ? 'result-chat' : 'result-add');
    });

    it('a change brought by the friends poll searches again, without a click', async () => {
      await pendingRow();
      api.listFriends.mockResolvedValue(lists({ friends: [bea] }));
      api.searchUsers.mockResolvedValue([row('friend')]);
      const searches = api.searchUsers.mock.calls.length;
      await act(() => vi.advanceTimersByTimeAsync(FRIENDS_POLL_MS));
      expect(api.searchUsers.mock.calls.length).toBe(searches + 1);
      expect(shownAction()).toBe('result-chat');
      expect(api.removeFriendship).not.toHaveBeenCalled();
    });
  });

  it('opens the chat with the best node, or says the contact has none; the call waits while a call is held', async () => {
    const peers: MeshPeer[] = [
      { node_id: 'n-off', owner_nickname: 'friend1', runtime_status: 'offline', trust_status: 'verified' },
      { node_id: 'n-on', owner_email: 'F1@example.org', runtime_status: 'online', trust_status: 'pending' },
    ];
    const onCall = vi.fn(async () => undefined);
    const { onOpenChat } = await mount(lists({ friends: [friend(1), friend(2)] }), peers, { callBusy: true, onCall });
    const [chat1, chat2] = screen.getAllByTestId('contact-chat') as HTMLButtonElement[];
    const [call1] = screen.getAllByTestId('contact-call') as HTMLButtonElement[];
    expect(chat2.disabled).toBe(true);
    expect(chat2.title).toBe(italian.noActiveNodeForContact);
    expect(call1.disabled).toBe(true);
    expect(screen.getAllByTestId('contact-row')[0].textContent).toContain('1 online · 2 verificati');

    fireEvent.click(chat1);
    await flush();
    expect(onOpenChat).toHaveBeenCalledWith(peers[1]);
    expect(screen.queryByTestId('friends-dialog')).toBeNull();
    expect(onCall).not.toHaveBeenCalled();
  });
  it('calls a contact: the best node is picked, its chat opened, the dialog closed, then the call started for that node', async () => {
    const peers: MeshPeer[] = [
      { node_id: 'n-off', owner_nickname: 'friend1', runtime_status: 'offline', trust_status: 'verified' },
      { node_id: 'n-on', owner_email: 'F1@example.org', runtime_status: 'online', trust_status: 'pending' },
    ];
    const order: string[] = [];
    const onCall = vi.fn(async (n: MeshPeer) => void order.push(`call ${n.node_id}`));
    const { onOpenChat } = await mount(lists({ friends: [friend(1)] }), peers, { onCall });
    onOpenChat.mockImplementation((n: MeshPeer) => void order.push(`chat ${n.node_id}`));
    const [call] = screen.getAllByTestId('contact-call') as HTMLButtonElement[];
    expect(call.disabled).toBe(false);
    fireEvent.click(call);
    await flush();
    expect(order).toEqual(['chat n-on', 'call n-on']);
    expect(screen.queryByTestId('friends-dialog')).toBeNull();
  });
});
