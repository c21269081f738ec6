// The voice feature in the chat: the recorder bar wired to the open conversation's composer, and
// the voice message bubble of the history.

import type { Chat } from '../chat/useChat';
import type { VoiceBubble } from '../chat/MessageBubble';
import type { ScopeNow } from '../sender/scope';
import { useVoiceSend } from './useVoiceSend';
import { VoiceMessagePlayer } from '../voice/VoiceMessagePlayer';
import { VoiceRecorderBar } from '../voice/VoiceRecorderBar';
import type { VoiceRecorderHooks } from '../voice/useVoiceRecorder';

/** The recorder's hooks into the open conversation's composer; `transcriptionScope` is that of a dictation being transcribed. */
export function useChatRecorderHooks(chat: Chat, transcriptionScope: ScopeNow): VoiceRecorderHooks {
  const { composer } = chat;
  const { sendVoiceRecording } = useVoiceSend(chat);
  return {
    disabled: composer.sending,
    sending: composer.sending,
    onSendVoice: sendVoiceRecording,
    onDictateText: (text) => composer.setComposerText((now) => (now ? `${now} ${text}` : text)),
    onDictateAndSend: composer.submitComposer,
    onRecordingChange: composer.setRecordingVoice,
    transcriptionScope,
    sendScope: chat.scopes.sends,
  };
}

export function ChatVoiceRecorder({ chat, transcriptionScope }: { chat: Chat; transcriptionScope: ScopeNow }) {
  return <VoiceRecorderBar texts={chat.texts} {...useChatRecorderHooks(chat, transcriptionScope)} />;
}

/** The history's voice message bubble. */
export const voiceBubble: VoiceBubble = (props) => <VoiceMessagePlayer {...props} />;
