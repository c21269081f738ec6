// The open conversation: its latest page (polled), older pages fetched on demand, the
// decryption pass with its caches, the scroll to the newest message and opening attachments.

import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import {
  getGroupMessage,
  getMessage,
  listGroupMessages,
  listMessages,
  type MeshMessage,
  type MessagePage,
} from '../api/mesh';
import { nextTurn } from '../turns/nextTurn';
import {
  MessageKeysWiped,
  pqcCrypto,
  type DecryptedFile,
  type GroupMessageInput,
  type MeshMessageInput,
  type MessageKeys,
  type MessageToOpen,
} from '../crypto/pqcCrypto';
import type { UiTexts } from '../i18n';
import type { ScopeNow } from '../sender/scope';
import { ciphertextMark } from './ciphertextMark';
import { obj, str } from '../ui/format';
import { chatKeys } from '../api/queryKeys';
import type { ChatGate, ChatLists } from './useChatLists';

const EMPTY_PAGE: MessagePage = { messages: [], hasMore: false };
export const OPEN_ATTACHMENT_FAILED = 'Impossibile aprire allegato Velparcel.';
/** Scroll offset from the top at or under which the history fetches older messages. */
export const OLDER_TRIGGER_PX = 18;

/** An attachment (not a voice message): decrypted only when opened. */
export const isAttachment = (m: MeshMessage) => str(m.message_type) === 'velparcel' && obj(m.metadata).is_voice !== true;
const isMessage = (m: unknown): m is MeshMessage => !!m && typeof m === 'object' && !!str((m as MeshMessage).id);

interface Older {
  messages: MeshMessage[];
  loaded: boolean;
  hasMore: boolean;
}
const NO_OLDER: Older = { messages: [], loaded: false, hasMore: false };

/** A message as the crypto service opens it: 1:1 or group. */
const toOpen = (m: MeshMessage): MessageToOpen =>
  m.group_id ? { message: m as unknown as GroupMessageInput, group: true } : { message: m as unknown as MeshMessageInput, group: false };

/** Opens one message for this node: 1:1 or group. */
function decryptFor(m: MeshMessage, nodeId: string, keys: Pick<MessageKeys, 'decryptMeshMessage' | 'decryptGroupMeshMessage'> = pqcCrypto): Promise<string> {
  const open = toOpen(m);
  return open.group ? keys.decryptGroupMeshMessage(open.message, nodeId) : keys.decryptMeshMessage(open.message, nodeId);
}

/** The pass lets the page run (input, painting, the lock) after this much decryption work. */
const PASS_SLICE_MS = 12;
/** How long the vault's opening waits at most for the pass to hand its messages to the workers. */
export const UNLOCK_PASS_WAIT_MS = 60;

/** Older messages whose ids the latest page does not hold, then the latest page. */
export function joinHistory(older: MeshMessage[], latest: MeshMessage[]): MeshMessage[] {
  const ids = new Set(latest.map((m) => m.id));
  return [...older.filter((m) => !ids.has(m.id)), ...latest];
}

/** `textsScope` is that of the decrypted texts: an attachment opened after a wipe that ended it lands nowhere. */
export function useConversation(gate: ChatGate, lists: ChatLists, texts: UiTexts, onPreview: (file: DecryptedFile) => void, textsScope: ScopeNow) {
  const client = useQueryClient();
  const { signedIn, nodeId, locked, needsPinSetup } = gate;
  const { selectedPeer, selectedGroup } = lists;
  const peerId = selectedPeer?.node_id ?? '';
  const groupId = selectedGroup?.id ?? '';
  const open = signedIn && !!nodeId && !locked && !needsPinSetup;

  /** The latest page of one conversation; each fetch refetches its list, for the unread counts. */
  const latestPage = (key: readonly unknown[], id: string, readPage: () => Promise<MessagePage>, list: readonly unknown[]) => ({
    queryKey: key,
    queryFn: async () => {
      if (!nodeId || !id) return EMPTY_PAGE;
      const page = await readPage();
      void client.refetchQueries({ queryKey: list });
      return page;
    },
    enabled: open && !!id,
    refetchInterval: 3500,
    refetchIntervalInBackground: false,
  });
  const peerQuery = useQuery(
    latestPage(chatKeys.peerMessages(nodeId, peerId), peerId, () => listMessages(nodeId, peerId, { limit: 10 }), chatKeys.peers(nodeId)),
  );
  const groupQuery = useQuery(
    latestPage(chatKeys.groupMessages(nodeId, groupId), groupId, () => listGroupMessages(groupId, nodeId, { limit: 10 }), chatKeys.groups(nodeId)),
  );

  const latest = (groupId ? groupQuery.data : peerId ? peerQuery.data : undefined) ?? EMPTY_PAGE;
  const latestMessages = useMemo(() => (Array.isArray(latest.messages) ? latest.messages.filter(isMessage) : []), [latest.messages]);

  // Older pages, kept for the one selection.
  const selectionKey = groupId ? `group:${groupId}` : peerId ? `peer:${peerId}` : '';
  const selectionRef = useRef(selectionKey);
  selectionRef.current = selectionKey;
  const [older, setOlder] = useState<Older>(NO_OLDER);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const lastScrolledRef = useRef<string | null>(null);
  const [selectionSeen, setSelectionSeen] = useState(selectionKey);
  if (selectionSeen !== selectionKey) {
    setSelectionSeen(selectionKey);
    setOlder(NO_OLDER);
    lastScrolledRef.current = null;
  }

  const conversationMessages = useMemo(() => joinHistory(older.messages, latestMessages), [older.messages, latestMessages]);
  const hasMore = older.loaded ? older.hasMore : !!latest.hasMore;

  const loadOlderMessages = useCallback(async () => {
    if (!nodeId || loadingOlder) return;
    if (!hasMore || conversationMessages.length === 0) return;
    const cursor = str(conversationMessages[0].created_at);
    if (!cursor) return;
    const asked = selectionRef.current;
    setLoadingOlder(true);
    try {
      const page = groupId
        ? await listGroupMessages(groupId, nodeId, { limit: 10, before: cursor })
        : await listMessages(nodeId, peerId, { limit: 10, before: cursor });
      if (selectionRef.current !== asked) return;
      setOlder((now) => {
        const held = new Set(now.messages.map((m) => m.id));
        const fresh = page.messages.filter(isMessage).filter((m) => !held.has(m.id));
        return { messages: [...fresh, ...now.messages], loaded: true, hasMore: page.hasMore };
      });
    } catch {
      // A failed older page is silent; the button stays.
    } finally {
      setLoadingOlder(false);
    }
  }, [nodeId, loadingOlder, hasMore, conversationMessages, groupId, peerId]);

  // Decrypted texts and the mark (length and hash) of the ciphertext each was made from.
  const [decryptedTexts, setDecryptedTexts] = useState<Record<string, string>>({});
  const textsRef = useRef(decryptedTexts);
  textsRef.current = decryptedTexts;
  const ciphertextsRef = useRef<Record<string, string>>({});
  // Attachments whose content stands in the decrypted texts while their preview is open, and the
  // file name each was opened under (kept until the texts are wiped).
  const openedRef = useRef(new Set<string>());
  const [openedNames, setOpenedNames] = useState<Record<string, string>>({});
  const passRef = useRef({ running: false, dropped: false });
  const endRef = useRef<HTMLDivElement | null>(null);

  const scrollToEndSoon = useCallback(() => {
    setTimeout(() => endRef.current?.scrollIntoView({ behavior: 'smooth', block: 'end' }), 80);
  }, []);

  const failureText = useCallback(
    (m: MeshMessage) => (m.group_id ? texts.encryptedGroupOtherNode : texts.encryptedForOtherNode),
    [texts.encryptedForOtherNode, texts.encryptedGroupOtherNode],
  );

  // The decryption pass: each message once per ciphertext; attachments wait until opened. One
  // pass runs at a time; what arrives meanwhile is taken by the next pass, which the merge of
  // this one's texts (a new render) starts. A pass that the cache's wipe overtook is dropped, and
  // so is one whose decryption key the memory wipe took (the next pass starts afresh). The key
  // record is read and decoded once per pass, not once per message. On crypto workers all
  // messages go out at once, each worker taking its share.
  const [, setPassEnded] = useState(0);
  /** Starts a pass; it resolves once the messages are with the workers. Null when nothing is to do. */
  const startPass = useCallback(
    (messages: MeshMessage[], node: string): Promise<void> | null => {
      if (passRef.current.running || messages.length === 0) return null;
      const todo = messages.filter((m) => !isAttachment(m) && !(m.id in textsRef.current && ciphertextsRef.current[m.id] === ciphertextMark(m)));
      if (todo.length === 0) return null;
      const pass = { running: true, dropped: false };
      passRef.current = pass;
      const lastId = messages[messages.length - 1].id;
      let handedOut = () => {};
      const out = new Promise<void>((resolve) => (handedOut = resolve));
      void (async () => {
        const made: Record<string, string> = {};
        performance.mark('velmora-chat-pass:start');
        const keys = await pqcCrypto.openMessageKeys().catch(() => null);
        performance.mark('velmora-chat-pass:keys');
        const record = (m: MeshMessage, result: string | Error) => {
          if (result instanceof MessageKeysWiped) pass.dropped = true;
          if (pass.dropped) return;
          made[m.id] = typeof result === 'string' ? result : failureText(m);
          ciphertextsRef.current[m.id] = ciphertextMark(m);
        };
        try {
          if (!keys) {
            todo.forEach((m) => record(m, new Error('no key record')));
          } else if (keys.decryptMany) {
            const opening = keys.decryptMany(todo.map(toOpen), node);
            handedOut();
            const results = await opening.catch((err: Error) => todo.map(() => err));
            todo.forEach((m, i) => record(m, results[i]));
          } else {
            handedOut();
            let sliceStart = performance.now();
            for (const m of todo) {
              if (pass.dropped) break;
              record(m, await decryptFor(m, node, keys).catch((err: Error) => err));
              if (performance.now() - sliceStart >= PASS_SLICE_MS) {
                await nextTurn();
                sliceStart = performance.now();
              }
            }
          }
        } finally {
          keys?.close();
          handedOut();
        }
        pass.running = false;
        performance.mark('velmora-chat-pass:decrypted');
        if (pass.dropped) {
          setPassEnded((n) => n + 1);
          return;
        }
        // Rendered at once: no other render may come between the pass's end and its texts.
        flushSync(() => setDecryptedTexts((now) => ({ ...now, ...made })));
        if (lastScrolledRef.current !== lastId) {
          lastScrolledRef.current = lastId;
          scrollToEndSoon();
        }
      })();
      return out;
    },
    [failureText, scrollToEndSoon],
  );
  // A layout effect: the pass starts with the messages on the page, and the key record is read
  // while the web view paints them. Signed out, nothing is decrypted, whatever is still held.
  useLayoutEffect(() => {
    if (signedIn && nodeId && !locked) startPass(conversationMessages, nodeId);
  });

  // What the last render held, for the pass that starts as the vault opens.
  const opening = signedIn && !!nodeId && !needsPinSetup ? nodeId : '';
  const heldRef = useRef({ messages: conversationMessages, nodeId: opening });
  heldRef.current = { messages: conversationMessages, nodeId: opening };
  /**
   * Called as the vault opens, before the screens behind it render: the pass over the open
   * conversation starts now, so its messages are decrypted while the page renders and paints
   * them. Resolves once they are with the workers, after `UNLOCK_PASS_WAIT_MS` at the latest.
   */
  const passBeforeUnlock = useCallback(async () => {
    performance.mark('velmora-chat-pass:unlock');
    const { messages, nodeId: node } = heldRef.current;
    const started = node ? startPass(messages, node) : null;
    if (started) await Promise.race([started, new Promise((resolve) => setTimeout(resolve, UNLOCK_PASS_WAIT_MS))]);
  }, [startPass]);

  /**
   * A mark of this moment: the check it returns holds while no wipe dropped the decrypted texts
   * (a change of node does), so what follows work started now may still put its result in place.
   */
  const sinceNow = useCallback(() => {
    const scope = textsScope();
    return () => !scope.ended;
  }, [textsScope]);

  const clearDecryptedTexts = useCallback(() => {
    passRef.current.dropped = true;
    ciphertextsRef.current = {};
    openedRef.current.clear();
    setDecryptedTexts({});
    setOpenedNames({});
  }, []);

  /** Takes opened attachments' contents out of the decrypted texts. */
  const dropContents = useCallback((ids: string[]) => {
    if (!ids.length) return;
    for (const id of ids) {
      openedRef.current.delete(id);
      delete ciphertextsRef.current[id];
    }
    setDecryptedTexts((now) => {
      const kept = { ...now };
      for (const id of ids) delete kept[id];
      return kept;
    });
  }, []);

  /** The preview closed: the contents of the attachments opened go from the decrypted texts. */
  const dropOpenedAttachments = useCallback(() => dropContents([...openedRef.current]), [dropContents]);

  /** An own edit: its text is known, so it is not decrypted again (see `sinceNow` for a late one). */
  const recordEdit = useCallback((message: MeshMessage, text: string) => {
    ciphertextsRef.current[message.id] = ciphertextMark(message);
    setDecryptedTexts((now) => ({ ...now, [message.id]: text }));
    setOlder((now) => ({ ...now, messages: now.messages.map((m) => (m.id === message.id ? message : m)) }));
  }, []);

  const removeOlder = useCallback((id: string) => {
    setOlder((now) => ({ ...now, messages: now.messages.filter((m) => m.id !== id) }));
  }, []);

  /** Refetches the open conversation's latest page and its list, and waits for both. */
  const refetchConversation = useCallback(async () => {
    if (!nodeId) return;
    const page = groupId ? chatKeys.groupMessages(nodeId, groupId) : chatKeys.peerMessages(nodeId, peerId);
    const listKey = groupId ? chatKeys.groups(nodeId) : chatKeys.peers(nodeId);
    await Promise.all([client.refetchQueries({ queryKey: page }), client.refetchQueries({ queryKey: listKey })]);
  }, [client, nodeId, groupId, peerId]);

  const openAttachment = useCallback(
    async (m: MeshMessage) => {
      if (!nodeId) return;
      const within = textsScope();
      const current = () => !within.ended;
      try {
        let content: Record<string, unknown> | null = null;
        const cached = textsRef.current[m.id];
        if (cached !== undefined) {
          try {
            const parsed = obj(JSON.parse(cached));
            if (typeof parsed.base64 === 'string') content = parsed;
          } catch {
            content = null;
          }
        }
        if (!content) {
          const full = str(m.ciphertext)
            ? m
            : m.group_id
              ? await getGroupMessage(str(m.group_id), m.id, nodeId, within)
              : await getMessage(m.id, nodeId, within);
          if (!isMessage(full)) throw new Error('no message');
          const plain = await decryptFor(full, nodeId);
          if (!current()) return;
          ciphertextsRef.current[m.id] = ciphertextMark(full);
          openedRef.current.add(m.id);
          setDecryptedTexts((now) => ({ ...now, [m.id]: plain }));
          content = obj(JSON.parse(plain));
        }
        const meta = obj(m.metadata);
        const filename = str(content.filename) || str(meta.filename) || 'velparcel.pdf';
        const mimeType = str(content.mimeType) || str(meta.mime_type) || 'application/octet-stream';
        const file = await pqcCrypto.openVelparcelAttachment(str(content.base64), filename, mimeType);
        if (!current()) {
          pqcCrypto.releaseFile(file);
          dropContents([m.id]);
          return;
        }
        openedRef.current.add(m.id);
        setOpenedNames((now) => ({ ...now, [m.id]: file.filename }));
        onPreview(file);
      } catch {
        if (current()) window.alert(OPEN_ATTACHMENT_FAILED);
      }
    },
    [nodeId, onPreview, dropContents, textsScope],
  );

  return {
    conversationMessages,
    hasMore,
    loadingOlder,
    loadOlderMessages,
    decryptedTexts,
    openedNames,
    clearDecryptedTexts,
    sinceNow,
    dropOpenedAttachments,
    passBeforeUnlock,
    recordEdit,
    removeOlder,
    refetchConversation,
    openAttachment,
    scrollToEndSoon,
    endRef,
    selectionKey,
  };
}

export type Conversation = ReturnType<typeof useConversation>;
