// The voice send of the open conversation: the recording is checked against the 2 MiB limit,
// encrypted for the selected peer or group and sent, in the scope the recording stopped in; the
// conversation is then refreshed.

import { useCallback } from 'react';
import { sendGroupVoiceMessage, sendVoiceMessage, type VoiceRecordingInput } from '../api/mesh';
import { currentPeerKey } from '../chat/listLogic';
import { sendWithAlert } from '../chat/useComposer';
import type { Chat } from '../chat/useChat';
import { VOICE_SIZE_LIMIT } from '../voice/voiceMessage';
import type { Scope } from '../sender/scope';

export function useVoiceSend(chat: Chat) {
  const { nodeId, texts, lists, composer, conversation } = chat;
  const { selectedPeer, selectedGroup, peerList } = lists;
  const { sending, setSending } = composer;
  const { refetchConversation, scrollToEndSoon } = conversation;

  const sendVoiceRecording = useCallback(
    async (recording: VoiceRecordingInput, within: Scope) => {
      if (!nodeId || (!selectedPeer && !selectedGroup) || sending) return;
      if (recording.bytes.length > VOICE_SIZE_LIMIT) {
        window.alert(texts.voiceSizeLimitAlert);
        return;
      }
      await sendWithAlert(setSending, texts.coreUnreachable, async () => {
        if (selectedGroup) await sendGroupVoiceMessage(selectedGroup, nodeId, recording, within);
        else await sendVoiceMessage(nodeId, currentPeerKey(selectedPeer!, peerList), recording, within);
        await refetchConversation();
        scrollToEndSoon();
      });
    },
    [nodeId, selectedPeer, selectedGroup, peerList, sending, setSending, texts.voiceSizeLimitAlert, texts.coreUnreachable, refetchConversation, scrollToEndSoon],
  );

  return { sendVoiceRecording };
}
