// The composer of the open conversation: sending and editing texts, attachments up to 200 MiB,
// deleting own messages.

import { useCallback, useEffect, useRef, useState } from 'react';
import {
  deleteGroupMessage,
  deleteMessage,
  editChatMessage,
  editGroupChatMessage,
  sendChatMessage,
  sendGroupChatMessage,
  sendGroupVelparcelFile,
  sendVelparcelFile,
  type MeshMessage,
} from '../api/mesh';
import { errorText } from '../ui/errorText';
import type { UiTexts } from '../i18n';
import { str, withFileLimit } from '../ui/format';
import { currentPeerKey } from './listLogic';
import type { ScopeNow } from '../sender/scope';
import type { ChatGate, ChatLists } from './useChatLists';
import type { Conversation } from './useConversation';

/** The largest attachment sent: 200 MiB. */
export const ATTACHMENT_LIMIT = 209_715_200;
export const SEND_FAILED = 'Errore invio/modifica messaggio PQC.';

/**
 * Runs one send with `sending` on; a failure (text, attachment or voice) is alerted alike, and
 * one that got no reply says the core cannot be reached (`noReply`).
 */
export async function sendWithAlert(setSending: (on: boolean) => void, noReply: string, send: () => Promise<void>) {
  setSending(true);
  try {
    await send();
  } catch (err) {
    window.alert(errorText(err, ['detail', 'own'], SEND_FAILED, noReply));
  } finally {
    setSending(false);
  }
}

/** The composer after a send: emptied only when it still holds the text that went out. */
export const afterSent = (sent: string) => (now: string) => (now.trim() === sent ? '' : now);
export const DELETE_FAILED = 'Impossibile eliminare il messaggio.';

export function useComposer(gate: ChatGate, lists: ChatLists, conversation: Conversation, texts: UiTexts, scopes: { texts: ScopeNow; edits: ScopeNow; sends: ScopeNow }) {
  const { nodeId } = gate;
  const [composerText, setComposerText] = useState('');
  const [editingMessage, setEditingState] = useState<MeshMessage | null>(null);
  // The edit as of now, for a reply that lands after another edit was chosen.
  const editingRef = useRef<MeshMessage | null>(null);
  const setEditingMessage = useCallback((m: MeshMessage | null) => {
    editingRef.current = m;
    setEditingState(m);
  }, []);
  // Whether the send under way is an edit: a wipe that ends edits lets go of its busy mark.
  const savingEdit = useRef(false);
  const [sending, setSending] = useState(false);
  const [recordingVoice, setRecordingVoice] = useState(false);
  const { selectedPeer, selectedGroup, peerList } = lists;
  const { recordEdit, removeOlder, refetchConversation, scrollToEndSoon, decryptedTexts, selectionKey, sinceNow } = conversation;

  // Whether the composer's text began as a decrypted message (an edit): it stays so, edited or
  // not and after the edit has ended, until the composer is emptied, and the wipe takes it.
  const fromMessage = useRef(false);
  useEffect(() => {
    if (composerText === '') fromMessage.current = false;
  }, [composerText]);

  // Another conversation cancels the edit; the typed text stays.
  const firstSelection = useRef(true);
  useEffect(() => {
    if (firstSelection.current) {
      firstSelection.current = false;
      return;
    }
    setEditingMessage(null);
  }, [selectionKey]);

  /**
   * The page's wipe: an edit ends, and text taken from a decrypted message goes; a draft stays.
   * An edit being saved lands nowhere (its scope has ended) and gives up the busy mark.
   */
  const dropDecrypted = useCallback(() => {
    if (editingRef.current || fromMessage.current) setComposerText('');
    fromMessage.current = false;
    setEditingMessage(null);
    if (savingEdit.current) {
      savingEdit.current = false;
      setSending(false);
    }
  }, []);

  /** The page's wipe when the account or the node changes: nothing typed passes on. */
  const clearDraft = useCallback(() => {
    fromMessage.current = false;
    setEditingMessage(null);
    setComposerText('');
  }, []);

  /** The page's wipe, once the sends' scope has ended: the send under way lands nowhere. */
  const dropSends = useCallback(() => {
    savingEdit.current = false;
    setSending(false);
  }, []);

  const runSend = useCallback((send: () => Promise<void>) => sendWithAlert(setSending, texts.coreUnreachable, send), [texts.coreUnreachable]);

  /** The selected peer with the key the current peer list carries for its node. */
  const peerTarget = useCallback(() => (selectedPeer ? currentPeerKey(selectedPeer, peerList) : null), [selectedPeer, peerList]);

  const submitComposer = useCallback(
    async (raw: string) => {
      const text = raw.trim();
      if (!text || !nodeId || (!selectedPeer && !selectedGroup) || sending) return;
      // An edit's reply after a wipe lands nowhere (the edit's scope has ended); a message's
      // reply after a lock still empties the draft it sent, but the conversation is not refetched
      // for a locked page.
      const current = sinceNow();
      const edited = editingMessage;
      await runSend(async () => {
        const peer = peerTarget();
        if (edited) {
          const within = scopes.edits();
          savingEdit.current = true;
          let message: MeshMessage;
          try {
            message = selectedGroup
              ? await editGroupChatMessage(selectedGroup, edited.id, nodeId, text, within)
              : await editChatMessage(edited.id, nodeId, peer!, text, within);
          } finally {
            savingEdit.current = false;
          }
          if (message && typeof message === 'object') recordEdit(message, text);
          // Only the edit this reply answers ends: one chosen meanwhile stays, with its text.
          if (editingRef.current?.id === edited.id) {
            setEditingMessage(null);
            setComposerText(afterSent(text));
          }
          await refetchConversation();
        } else {
          const within = scopes.sends();
          if (selectedGroup) await sendGroupChatMessage(selectedGroup, nodeId, text, within);
          else await sendChatMessage(nodeId, peer!, text, within);
          // A draft that the lock kept and that went out is not offered again.
          setComposerText(afterSent(text));
          if (!current()) return;
          await refetchConversation();
          scrollToEndSoon();
        }
      });
    },
    [nodeId, selectedPeer, selectedGroup, sending, editingMessage, runSend, peerTarget, recordEdit, refetchConversation, scrollToEndSoon, sinceNow, scopes, setEditingMessage],
  );

  const startEdit = useCallback(
    (m: MeshMessage) => {
      const text = decryptedTexts[m.id] ?? '';
      setEditingMessage(m);
      fromMessage.current = text !== '';
      setComposerText(text);
    },
    [decryptedTexts, setEditingMessage],
  );

  const cancelEdit = useCallback(() => {
    setEditingMessage(null);
    setComposerText('');
  }, [setEditingMessage]);

  const sendAttachment = useCallback(
    async (files: FileList | File[] | null | undefined) => {
      const file = files?.[0];
      if (!file || !nodeId || (!selectedPeer && !selectedGroup)) return;
      if (file.size > ATTACHMENT_LIMIT) {
        window.alert(withFileLimit(texts.velParcelLimitAlert));
        return;
      }
      // A failed attachment is reported like a failed text.
      const within = scopes.sends();
      await runSend(async () => {
        if (selectedGroup) await sendGroupVelparcelFile(selectedGroup, nodeId, file, within);
        else await sendVelparcelFile(nodeId, peerTarget()!, file, within);
        await refetchConversation();
      });
    },
    [nodeId, selectedPeer, selectedGroup, texts.velParcelLimitAlert, runSend, peerTarget, refetchConversation, scopes],
  );

  /** Deletes an own message, in the scope of the conversation shown: after a wipe nothing of it lands. */
  const deleteChatMessage = useCallback(
    async (m: MeshMessage) => {
      if (!nodeId) return;
      if (editingMessage?.id === m.id) cancelEdit();
      const within = scopes.texts();
      try {
        const groupId = str(m.group_id);
        if (groupId) await deleteGroupMessage(groupId, m.id, nodeId, within);
        else await deleteMessage(m.id, nodeId, within);
        removeOlder(m.id);
        await refetchConversation();
      } catch (err) {
        window.alert(errorText(err, ['detail'], DELETE_FAILED, texts.coreUnreachable));
      }
    },
    [nodeId, editingMessage, cancelEdit, removeOlder, refetchConversation, scopes, texts.coreUnreachable],
  );

  return {
    composerText,
    setComposerText,
    editingMessage,
    sending,
    setSending,
    recordingVoice,
    setRecordingVoice,
    submitComposer,
    startEdit,
    cancelEdit,
    sendAttachment,
    deleteChatMessage,
    dropDecrypted,
    clearDraft,
    dropSends,
  };
}

export type Composer = ReturnType<typeof useComposer>;
