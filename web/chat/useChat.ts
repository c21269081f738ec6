// The chat feature as the App wires it: lists and polls, the open conversation, the composer
// and groups, with the hooks through which the App's wipe reaches them.

import { useCallback } from 'react';
import type { ConfirmRequest } from '../ui/ConfirmDialog';
import type { DecryptedFile } from '../crypto/pqcCrypto';
import type { UiTexts } from '../i18n';
import type { ScopeNow } from '../sender/scope';
import { isOnline } from './listLogic';
import { useChatLists, type ChatGate } from './useChatLists';
import { useComposer } from './useComposer';
import { useConversation } from './useConversation';
import { useGroups } from './useGroups';

/** The scopes of the chat's work, each taken when a piece of it starts. */
export interface ChatScopes {
  /** Opening attachments and deleting messages: what lands in the conversation shown. */
  texts: ScopeNow;
  /** Saving an edit. */
  edits: ScopeNow;
  /** Sending messages, attachments and voice messages. */
  sends: ScopeNow;
  /** Creating a group from the new-group dialog. */
  groups: ScopeNow;
}

export interface ChatWiring extends ChatGate {
  texts: UiTexts;
  onPreview: (file: DecryptedFile) => void;
  askConfirm: (request: ConfirmRequest) => void;
  scopes: ChatScopes;
}

export function useChat({ texts, onPreview, askConfirm, scopes, ...gate }: ChatWiring) {
  const lists = useChatLists(gate, texts);
  const conversation = useConversation(gate, lists, texts, onPreview, scopes.texts);
  const composer = useComposer(gate, lists, conversation, texts, scopes);
  const groups = useGroups(gate.nodeId, lists, texts, askConfirm, scopes.groups);
  const { deselectPeer, selectGroup } = lists;
  const { dropOpenedAttachments } = conversation;

  /** The page's wipe when the node is forgotten: no conversation of the old node stays selected. */
  const dropSelection = useCallback(() => {
    deselectPeer();
    selectGroup(null);
  }, [deselectPeer, selectGroup]);

  const homeFigures = {
    online: lists.peerList.filter(isOnline).length,
    peers: lists.peerList.length,
    unread: lists.unreadTotal,
    friends: Array.isArray(lists.friendList.friends) ? lists.friendList.friends.length : 0,
    incoming: lists.incomingRequests,
  };

  return { texts, scopes, homeFigures, nodeId: gate.nodeId, lists, conversation, composer, groups, unreadTotal: lists.unreadTotal, dropSelection, previewClosed: dropOpenedAttachments };
}

export type Chat = ReturnType<typeof useChat>;
