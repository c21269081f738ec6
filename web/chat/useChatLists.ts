// The chat's polled lists (peers, groups, friends, the active call), the selection of the open
// conversation, search, filter and pins, the unread totals with the document title, and the
// native notifications raised when unread messages rise or a call rings.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useQueries, useQueryClient } from '@tanstack/react-query';
import { getActiveCall } from '../api/calls';
import { listFriends, type FriendList } from '../api/contacts';
import { listGroups, listPeers, type MeshGroup, type MeshPeer } from '../api/mesh';
import { chatKeys } from '../api/queryKeys';
import { invokeNative } from '../bridge/nativeBridge';
import type { UiTexts } from '../i18n';
import { PINNED_CHATS_KEY, parseStoredList, readSetting, toggleInList, writeSetting } from '../bridge/settings';
import { str } from '../ui/format';
import { fireAndForget } from '../ui/bestEffort';
import {
  callNotice,
  directList,
  directNotice,
  documentTitle,
  friendLookup,
  groupNotice,
  groupsList,
  keepGroup,
  keepPeer,
  unreadSum,
  type ChatFilter,
  type Notice,
} from './listLogic';

export interface ChatGate {
  signedIn: boolean;
  nodeId: string;
  locked: boolean;
  needsPinSetup: boolean;
}

const EMPTY_FRIENDS: FriendList = { friends: [], incoming_requests: [], outgoing_requests: [] };
const NO_PEERS: MeshPeer[] = [];

/** Entries that are records with a text id; anything else a reply may hold is dropped. */
function records<T>(items: unknown, id: 'node_id' | 'id'): T[] {
  return (Array.isArray(items) ? items : []).filter((x) => x && typeof x === 'object' && str((x as Record<string, unknown>)[id])) as T[];
}

/** One row of the chat's poll table. */
const poll = <T,>(queryKey: readonly unknown[], queryFn: () => Promise<T>, everyMs: number, enabled: boolean) => ({
  queryKey,
  queryFn,
  enabled,
  refetchInterval: everyMs,
  refetchIntervalInBackground: true,
});

function notify(notice: Notice) {
  fireAndForget(() => invokeNative('send_native_notification', { title: notice.title, body: notice.body }));
}

/** Every query is invalidated when the window gains focus or the page's visibility changes. */
function useFocusInvalidation() {
  const client = useQueryClient();
  useEffect(() => {
    const invalidate = () => void client.invalidateQueries();
    window.addEventListener('focus', invalidate);
    document.addEventListener('visibilitychange', invalidate);
    return () => {
      window.removeEventListener('focus', invalidate);
      document.removeEventListener('visibilitychange', invalidate);
    };
  }, [client]);
}

export function useChatLists(gate: ChatGate, texts: UiTexts) {
  const { signedIn, nodeId, locked, needsPinSetup } = gate;
  const lists = signedIn && !!nodeId && !needsPinSetup;
  useFocusInvalidation();

  // The list without this node: its own entry changes with each of its heartbeats, which would
  // otherwise draw the page again every 15 s for nothing that is shown.
  const otherPeers = useCallback(
    (data: MeshPeer[]) => records<MeshPeer>(data, 'node_id').filter((p) => p.node_id !== nodeId),
    [nodeId],
  );
  // The four polls, also while the page is in the background: what each asks, how often, and
  // whether it waits for the lists (this node enrolled, no PIN set-up) or only for the session.
  const [peersQuery, groupsQuery, friendsQuery, callQuery] = useQueries({
    queries: [
      { ...poll(chatKeys.peers(nodeId), () => listPeers(nodeId), 4000, lists), select: otherPeers },
      poll(chatKeys.groups(nodeId), () => listGroups(nodeId), 5000, lists),
      poll(chatKeys.friends, listFriends, 8000, signedIn),
      poll(chatKeys.activeCall(nodeId), () => getActiveCall(nodeId), 2500, lists),
    ],
  });

  const peerList = peersQuery.data ?? NO_PEERS;
  const groupList = useMemo(() => records<MeshGroup>(groupsQuery.data, 'id'), [groupsQuery.data]);
  const friendList = friendsQuery.data ?? EMPTY_FRIENDS;
  const friends = useMemo(() => friendLookup(friendList.friends), [friendList.friends]);
  const incomingRequests = Array.isArray(friendList.incoming_requests) ? friendList.incoming_requests.length : 0;

  // Selection, search, filter and pins.
  const [selectedPeer, setSelectedPeer] = useState<MeshPeer | null>(null);
  const [selectedGroup, setSelectedGroup] = useState<MeshGroup | null>(null);
  const [chatSearch, setChatSearch] = useState('');
  const [chatFilter, setChatFilter] = useState<ChatFilter>('all');
  const [pinnedChats, setPinnedChats] = useState<string[]>(() =>
    parseStoredList(readSetting(PINNED_CHATS_KEY)).filter((k) => typeof k === 'string'),
  );

  const selectPeer = useCallback((peer: MeshPeer | null) => {
    setSelectedGroup(null);
    setSelectedPeer(peer);
  }, []);
  const selectGroup = useCallback((group: MeshGroup | null) => {
    setSelectedPeer(null);
    setSelectedGroup(group);
  }, []);
  const deselectPeer = useCallback(() => setSelectedPeer(null), []);
  const deselectGroup = useCallback((id: string) => setSelectedGroup((held) => (held?.id === id ? null : held)), []);
  const togglePinnedChat = useCallback((key: string) => {
    setPinnedChats((now) => {
      const next = toggleInList(now, key);
      writeSetting(PINNED_CHATS_KEY, JSON.stringify(next));
      return next;
    });
  }, []);

  // Selection upkeep: a peer or group that left its list is deselected; a group whose member set
  // changed is replaced by its listed record, so the next message reaches the members of now.
  useEffect(() => {
    if (!peersQuery.data) return;
    setSelectedPeer((held) => keepPeer(held, peerList));
  }, [peerList, peersQuery.data, selectedPeer]);
  useEffect(() => {
    if (!groupsQuery.data) return;
    setSelectedGroup((held) => keepGroup(held, groupList));
  }, [groupList, groupsQuery.data]);

  const listInput = { search: chatSearch, filter: chatFilter, pinned: pinnedChats, friends, myNodeId: nodeId };
  const directRows = directList(peerList, listInput);
  const groupRows = groupsList(groupList, listInput);

  const directTotal = unreadSum(peerList);
  const groupTotal = unreadSum(groupList);
  const unreadTotal = directTotal + groupTotal;

  useEffect(() => {
    document.title = documentTitle(unreadTotal);
  }, [unreadTotal]);

  // Notifications, evaluated after every render.
  const previous = useRef<{ direct: number | null; group: number | null; callId: string | null }>({ direct: null, group: null, callId: null });
  const textsRef = useRef(texts);
  textsRef.current = texts;
  useEffect(() => {
    const seen = previous.current;
    const t = textsRef.current;
    if (seen.direct !== null && directTotal > seen.direct) {
      const n = directNotice(peerList, t);
      if (n) notify(n);
    }
    seen.direct = directTotal;
    if (seen.group !== null && groupTotal > seen.group) {
      const n = groupNotice(groupList, t);
      if (n) notify(n);
    }
    seen.group = groupTotal;
    const call = callNotice(callQuery.data, nodeId, seen.callId, t);
    if (call) {
      seen.callId = call.id;
      notify(call);
    }
  });

  return {
    peerList,
    groupList,
    friends,
    friendList,
    incomingRequests,
    selectedPeer,
    selectedGroup,
    selectPeer,
    selectGroup,
    deselectGroup,
    deselectPeer,
    chatSearch,
    setChatSearch,
    chatFilter,
    setChatFilter,
    pinnedChats,
    togglePinnedChat,
    directRows,
    groupRows,
    unreadTotal,
    locked,
  };
}

export type ChatLists = ReturnType<typeof useChatLists>;
