// The voice send of the open conversation: the recording is checked against the 2 MiB limit,
// encrypted for the selected peer or group and sent; the conversation is then refreshed.

import { useCallback } from 'react';
import { sendGroupVoiceMessage, sendVoiceMessage, type VoiceRecordingInput } from '../api/mesh';
import { currentPeerKey } from '../chat/listLogic';
import { sendWithAlert } from '../chat/useComposer';
import type { Chat } from '../chat/useChat';
import { VOICE_SIZE_LIMIT } from '../voice/voiceMessage';

export function useVoiceSend(chat: Chat) {
  const { nodeId, texts, lists, composer, conversation, scopes } = chat;
  const { selectedPeer, selectedGroup, peerList } = lists;
  const { sending, setSending } = composer;
  const { refetchConversation, scrollToEndSoon } = conversation;

  const sendVoiceRecording = useCallback(
    async (recording: VoiceRecordingInput) => {
      if (!nodeId || (!selectedPeer && !selectedGroup) || sending) return;
      if (recording.bytes.length > VOICE_SIZE_LIMIT) {
        window.alert(texts.voiceSizeLimitAlert);
        return;
      }
      const within = scopes.sends();
      await sendWithAlert(setSending, texts.coreUnreachable, async () => {
        if (selectedGroup) await sendGroupVoiceMessage(selectedGroup, nodeId, recording, within);
        else await sendVoiceMessage(nodeId, currentPeerKey(selectedPeer!, peerList), recording, within);
        await refetchConversation();
        scrollToEndSoon();
      });
    },
    [nodeId, selectedPeer, selectedGroup, peerList, sending, setSending, scopes, texts.voiceSizeLimitAlert, texts.coreUnreachable, refetchConversation, scrollToEndSoon],
  );

  return { sendVoiceRecording };
}
