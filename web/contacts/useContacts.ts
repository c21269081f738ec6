// The App's contact state: the friends poll, the contacts dialog's fields, the directory search
// and the actions on friend requests, chats and calls with a contact's best node.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import {
  acceptFriendRequest,
  listFriends,
  removeFriendship,
  searchUsers,
  sendFriendRequest,
  type FriendList,
  type UserSearchResult,
} from '../api/contacts';
import type { MeshPeer } from '../api/mesh';
import type { UiTexts } from '../i18n';
import type { ScopeNow } from '../sender/scope';
import { errorText, DETAIL_ONLY } from '../ui/errorText';
import { succeeded } from '../ui/bestEffort';
import { COPIED_BADGE_MS, createSearchRunner, pickContactNode, requestSentLine, resultFriendshipId, searchQuery } from './contactLogic';

export const FRIENDS_POLL_MS = 8_000;
export const EMPTY_FRIEND_LIST: FriendList = { friends: [], incoming_requests: [], outgoing_requests: [] };

export type FriendsTab = 'contacts' | 'received' | 'sent';

export interface ContactsOptions {
  texts: UiTexts;
  hasSession: boolean;
  nodeId: string;
  /** The peer list (this node left out), in the core's order. */
  peers: readonly MeshPeer[];
  /** A call is being started or is held: no second call. */
  callBusy: boolean;
  /** Selects the node's direct chat and shows the chat section. */
  onOpenChat: (node: MeshPeer) => void;
  /** Starts a call with the node; absent until calls are part of this build. */
  onCall?: (node: MeshPeer) => Promise<void>;
  /** The scope of the result line: friend requests and answers whose outcome the dialog shows. */
  resultScope: ScopeNow;
}

export function useContacts(o: ContactsOptions) {
  const queryClient = useQueryClient();
  const friendsQuery = useQuery({
    queryKey: ['friends'],
    queryFn: listFriends,
    refetchInterval: FRIENDS_POLL_MS,
    refetchIntervalInBackground: true,
    enabled: o.hasSession,
  });
  const friendList = friendsQuery.data ?? EMPTY_FRIEND_LIST;

  const [friendsDialogOpen, setFriendsDialogOpen] = useState(false);
  const [friendsTab, setFriendsTab] = useState<FriendsTab>('contacts');
  const [searchText, setSearchText] = useState('');
  const [results, setResults] = useState<UserSearchResult[]>([]);
  const [searching, setSearching] = useState(false);
  const [contactFilter, setContactFilter] = useState('');
  const [success, setSuccess] = useState('');
  const [error, setError] = useState('');
  const [handleCopied, setHandleCopied] = useState(false);

  const runner = useMemo(() => createSearchRunner({ search: searchUsers, setResults, setSearching }), []);
  useEffect(() => () => runner.dispose(), [runner]);
  useEffect(() => runner.update(friendsDialogOpen, searchText), [runner, friendsDialogOpen, searchText]);

  const latest = useRef(o);
  latest.current = o;
  const searchNow = useRef(searchText);
  searchNow.current = searchText;

  const reloadFriends = useCallback(() => queryClient.refetchQueries({ queryKey: ['friends'] }), [queryClient]);
  const reloadFriendsAndPeers = useCallback(
    () => Promise.all([reloadFriends(), queryClient.refetchQueries({ queryKey: ['mesh-peers'] })]),
    [queryClient, reloadFriends],
  );

  const sendContactRequest = useCallback(
    async (identifier: string, fromSearchForm: boolean) => {
      const id = identifier.trim();
      if (!id) return;
      setError('');
      setSuccess('');
      try {
        const reply = await sendFriendRequest(id, latest.current.resultScope());
        setSuccess(requestSentLine(latest.current.texts.friendReqSent, reply?.peer_nickname, id));
        if (fromSearchForm) {
          setSearchText('');
          setResults([]);
        } else {
          await runner.refresh(searchNow.current);
        }
        await reloadFriends();
      } catch (err) {
        setError(errorText(err, DETAIL_ONLY, 'Error', latest.current.texts.coreUnreachable));
      }
    },
    [runner, reloadFriends],
  );

  // Actions on a friendship report no refusal: the next poll shows the truth.
  const acceptRequest = useCallback(
    async (friendshipId: string, thenSearch = false, within = latest.current.resultScope()) => {
      if (!(await succeeded(() => acceptFriendRequest(friendshipId, within)))) return;
      await reloadFriendsAndPeers();
      if (thenSearch) await runner.refresh(searchNow.current);
    },
    [reloadFriendsAndPeers, runner],
  );

  /** Declines, withdraws or (with `andPeers`) removes a contact. */
  const removeRequest = useCallback(
    async (friendshipId: string, opts: { thenSearch?: boolean; andPeers?: boolean } = {}, within = latest.current.resultScope()) => {
      if (!(await succeeded(() => removeFriendship(friendshipId, within)))) return;
      await (opts.andPeers ? reloadFriendsAndPeers() : reloadFriends());
      if (opts.thenSearch) await runner.refresh(searchNow.current);
    },
    [reloadFriends, reloadFriendsAndPeers, runner],
  );

  /**
   * Accepts or withdraws the request behind a search result. The result is as old as its search,
   * so the friend list is fetched again and only a request still open in it is acted on (a
   * withdrawal of a request accepted meanwhile would end the friendship on both sides). When the
   * fetch shows a change, the results follow it (below).
   */
  const answerResult = useCallback(
    async (result: UserSearchResult, action: 'accept' | 'withdraw') => {
      const within = latest.current.resultScope();
      const now = await within.held(queryClient.fetchQuery({ queryKey: ['friends'], queryFn: listFriends, staleTime: 0 }).catch(() => null));
      const id = now && resultFriendshipId(result, action === 'accept' ? now.incoming_requests : now.outgoing_requests);
      if (!id) return;
      if (action === 'accept') await acceptRequest(id, true, within);
      else await removeRequest(id, { thenSearch: true }, within);
    },
    [queryClient, acceptRequest, removeRequest],
  );

  // A relationship changed on either side (a request accepted, declined or withdrawn): the open
  // dialog's results search again, so that no row offers what no longer holds.
  const friendsData = friendsQuery.data;
  const dialogOpen = useRef(friendsDialogOpen);
  dialogOpen.current = friendsDialogOpen;
  useEffect(() => {
    if (friendsData && dialogOpen.current) void runner.refresh(searchNow.current);
  }, [friendsData, runner]);

  const openChatWithContact = useCallback((email?: string, nickname?: string) => {
    const node = pickContactNode(latest.current.peers, email, nickname);
    if (!node) {
      setError(latest.current.texts.noActiveNodeForContact);
      return;
    }
    setError('');
    latest.current.onOpenChat(node);
    setFriendsDialogOpen(false);
  }, []);

  const callContact = useCallback(async (email?: string, nickname?: string) => {
    const now = latest.current;
    if (!now.nodeId || now.callBusy || !now.onCall) return;
    const node = pickContactNode(now.peers, email, nickname);
    if (!node) {
      setError(now.texts.noActiveNodeForContact);
      return;
    }
    setError('');
    now.onOpenChat(node);
    setFriendsDialogOpen(false);
    await now.onCall(node);
  }, []);

  const copyHandle = useCallback(async (nickname: string) => {
    try {
      await navigator.clipboard.writeText(`@${nickname}`);
    } catch {
      return;
    }
    setHandleCopied(true);
    setTimeout(() => setHandleCopied(false), COPIED_BADGE_MS);
  }, []);

  /** The page's wipe: the dialog closes and its fields are emptied. */
  const emptyDialog = useCallback(() => {
    setFriendsDialogOpen(false);
    setSearchText('');
    setResults([]);
    setContactFilter('');
  }, []);

  /** The page's wipe, once the result line's scope has ended: the line is emptied. */
  const emptyResultLine = useCallback(() => {
    setSuccess('');
    setError('');
  }, []);

  return {
    friendList,
    friendsDialogOpen,
    /** Opens the dialog; `clearLines` empties the success and error lines first (the chat screen's button). */
    openFriendsDialog: (clearLines = false) => {
      if (clearLines) {
        setSuccess('');
        setError('');
      }
      setFriendsDialogOpen(true);
    },
    closeFriendsDialog: () => setFriendsDialogOpen(false),
    emptyDialog,
    emptyResultLine,
    friendsTab,
    setFriendsTab,
    searchText,
    setSearchText,
    query: searchQuery(searchText),
    clearSearch: () => {
      setSearchText('');
      setResults([]);
    },
    results,
    searching,
    contactFilter,
    setContactFilter,
    success,
    error,
    handleCopied,
    copyHandle,
    sendContactRequest,
    acceptRequest,
    removeRequest,
    answerResult,
    openChatWithContact,
    callContact,
    callAvailable: !!o.onCall,
    callBusy: o.callBusy,
    peers: o.peers,
  };
}

export type Contacts = ReturnType<typeof useContacts>;
