// The voice feature in the chat: the recorder bar wired to the open conversation's composer, and
// the voice message bubble of the history.

import type { Chat } from '../chat/useChat';
import type { VoiceBubble } from '../chat/MessageBubble';
import { useVoiceSend } from './useVoiceSend';
import { VoiceMessagePlayer } from '../voice/VoiceMessagePlayer';
import { VoiceRecorderBar } from '../voice/VoiceRecorderBar';

export function ChatVoiceRecorder({ chat }: { chat: Chat }) {
  const { composer } = chat;
  const { sendVoiceRecording } = useVoiceSend(chat);
  return (
    <VoiceRecorderBar
      texts={chat.texts}
      disabled={composer.sending}
      sending={composer.sending}
      onSendVoice={sendVoiceRecording}
      onDictateText={(text) => composer.setComposerText((now) => (now ? `${now} ${text}` : text))}
      onDictateAndSend={composer.submitComposer}
      onRecordingChange={composer.setRecordingVoice}
    />
  );
}

/** The history's voice message bubble. */
export const voiceBubble: VoiceBubble = (props) => <VoiceMessagePlayer {...props} />;
