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

export function useComposer(gate: ChatGate, lists: ChatLists, conversation: Conversation, texts: UiTexts) {
  const { nodeId } = gate;
  const [composerText, setComposerText] = useState('');
  const [editingMessage, setEditingMessage] = useState<MeshMessage | null>(null);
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

  const editingRef = useRef(editingMessage);
  editingRef.current = editingMessage;
  /** The page's wipe: an edit ends, and text taken from a decrypted message goes; a draft stays. */
  const dropDecrypted = useCallback(() => {
    if (editingRef.current || fromMessage.current) setComposerText('');
    fromMessage.current = false;
    setEditingMessage(null);
  }, []);

  /** The page's wipe when the account or the node changes: nothing typed passes on. */
  const clearDraft = useCallback(() => {
    fromMessage.current = false;
    setEditingMessage(null);
    setComposerText('');
  }, []);

  const runSend = useCallback((send: () => Promise<void>) => sendWithAlert(setSending, texts.coreUnreachable, send), [texts.coreUnreachable]);

  /** The selected peer with the key the current peer list carries for its node. */
  const peerTarget = useCallback(() => (selectedPeer ? currentPeerKey(selectedPeer, peerList) : null), [selectedPeer, peerList]);

  const submitComposer = useCallback(
    async (raw: string) => {
      const text = raw.trim();
      if (!text || !nodeId || (!selectedPeer && !selectedGroup) || sending) return;
      // A reply that lands after a wipe puts nothing back: the wipe has taken the edit, its text
      // and the decrypted texts, and the conversation is not refetched for a locked page.
      const current = sinceNow();
      await runSend(async () => {
        const peer = peerTarget();
        if (editingMessage) {
          const message = selectedGroup
            ? await editGroupChatMessage(selectedGroup, editingMessage.id, nodeId, text)
            : await editChatMessage(editingMessage.id, nodeId, peer!, text);
          if (!current()) return;
          if (message && typeof message === 'object') recordEdit(message, text);
          setEditingMessage(null);
          setComposerText(afterSent(text));
          await refetchConversation();
        } else {
          if (selectedGroup) await sendGroupChatMessage(selectedGroup, nodeId, text);
          else await sendChatMessage(nodeId, peer!, text);
          // A draft that the lock kept and that went out is not offered again.
          setComposerText(afterSent(text));
          if (!current()) return;
          await refetchConversation();
          scrollToEndSoon();
        }
      });
    },
    [nodeId, selectedPeer, selectedGroup, sending, editingMessage, runSend, peerTarget, recordEdit, refetchConversation, scrollToEndSoon, sinceNow],
  );

  const startEdit = useCallback(
    (m: MeshMessage) => {
      const text = decryptedTexts[m.id] ?? '';
      setEditingMessage(m);
      fromMessage.current = text !== '';
      setComposerText(text);
    },
    [decryptedTexts],
  );

  const cancelEdit = useCallback(() => {
    setEditingMessage(null);
    setComposerText('');
  }, []);

  const sendAttachment = useCallback(
    async (files: FileList | File[] | null | undefined) => {
      const file = files?.[0];
      if (!file || !nodeId || (!selectedPeer && !selectedGroup)) return;
      if (file.size > ATTACHMENT_LIMIT) {
        window.alert(withFileLimit(texts.velParcelLimitAlert));
        return;
      }
      // A failed attachment is reported like a failed text.
      await runSend(async () => {
        if (selectedGroup) await sendGroupVelparcelFile(selectedGroup, nodeId, file);
        else await sendVelparcelFile(nodeId, peerTarget()!, file);
        await refetchConversation();
      });
    },
    [nodeId, selectedPeer, selectedGroup, texts.velParcelLimitAlert, runSend, peerTarget, refetchConversation],
  );

  const deleteChatMessage = useCallback(
    async (m: MeshMessage) => {
      if (!nodeId) return;
      if (editingMessage?.id === m.id) cancelEdit();
      try {
        const groupId = str(m.group_id);
        if (groupId) await deleteGroupMessage(groupId, m.id, nodeId);
        else await deleteMessage(m.id, nodeId);
        removeOlder(m.id);
        await refetchConversation();
      } catch (err) {
        window.alert(errorText(err, ['detail'], DELETE_FAILED));
      }
    },
    [nodeId, editingMessage, cancelEdit, removeOlder, refetchConversation],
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
  };
}

export type Composer = ReturnType<typeof useComposer>;
