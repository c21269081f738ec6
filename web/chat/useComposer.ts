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
import type { ChatLists } from './useChatLists';
import type { Conversation } from './useConversation';

/** The largest attachment sent: 200 MiB. */
export const ATTACHMENT_LIMIT = 209_715_200;
export const SEND_FAILED = 'Errore invio/modifica messaggio PQC.';

/** Runs one send with `sending` on; a failure (text, attachment or voice) is alerted alike. */
export async function sendWithAlert(setSending: (on: boolean) => void, send: () => Promise<void>) {
  setSending(true);
  try {
    await send();
  } catch (err) {
    window.alert(errorText(err, ['detail', 'own'], SEND_FAILED));
  } finally {
    setSending(false);
  }
}
export const DELETE_FAILED = 'Impossibile eliminare il messaggio.';

export function useComposer(nodeId: string, lists: ChatLists, conversation: Conversation, texts: UiTexts) {
  const [composerText, setComposerText] = useState('');
  const [editingMessage, setEditingMessage] = useState<MeshMessage | null>(null);
  const [sending, setSending] = useState(false);
  const [recordingVoice, setRecordingVoice] = useState(false);
  const { selectedPeer, selectedGroup, peerList } = lists;
  const { recordEdit, removeOlder, refetchConversation, scrollToEndSoon, decryptedTexts, selectionKey } = conversation;

  // Another conversation cancels the edit; the typed text stays.
  const firstSelection = useRef(true);
  useEffect(() => {
    if (firstSelection.current) {
      firstSelection.current = false;
      return;
    }
    setEditingMessage(null);
  }, [selectionKey]);

  /** The selected peer with the key the current peer list carries for its node. */
  const peerTarget = useCallback(() => (selectedPeer ? currentPeerKey(selectedPeer, peerList) : null), [selectedPeer, peerList]);

  const submitComposer = useCallback(
    async (raw: string) => {
      const text = raw.trim();
      if (!text || !nodeId || (!selectedPeer && !selectedGroup) || sending) return;
      await sendWithAlert(setSending, async () => {
        const peer = peerTarget();
        if (editingMessage) {
          const message = selectedGroup
            ? await editGroupChatMessage(selectedGroup, editingMessage.id, nodeId, text)
            : await editChatMessage(editingMessage.id, nodeId, peer!, text);
          if (message && typeof message === 'object') recordEdit(message, text);
          setEditingMessage(null);
          setComposerText('');
          await refetchConversation();
        } else {
          if (selectedGroup) await sendGroupChatMessage(selectedGroup, nodeId, text);
          else await sendChatMessage(nodeId, peer!, text);
          setComposerText('');
          await refetchConversation();
          scrollToEndSoon();
        }
      });
    },
    [nodeId, selectedPeer, selectedGroup, sending, editingMessage, peerTarget, recordEdit, refetchConversation, scrollToEndSoon],
  );

  const startEdit = useCallback(
    (m: MeshMessage) => {
      setEditingMessage(m);
      setComposerText(decryptedTexts[m.id] ?? '');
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
      await sendWithAlert(setSending, async () => {
        if (selectedGroup) await sendGroupVelparcelFile(selectedGroup, nodeId, file);
        else await sendVelparcelFile(nodeId, peerTarget()!, file);
        await refetchConversation();
      });
    },
    [nodeId, selectedPeer, selectedGroup, texts.velParcelLimitAlert, peerTarget, refetchConversation],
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
  };
}

export type Composer = ReturnType<typeof useComposer>;
