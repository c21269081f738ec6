// The chat section: the list column beside the open conversation.

import type { ReactNode } from 'react';
import { ChatList } from './ChatList';
import { ConversationPane, type CallSlot } from './ConversationPane';
import type { VoiceBubble } from './MessageBubble';
import type { Chat } from './useChat';

export interface ChatScreenProps {
  chat: Chat;
  onOpenFriends?: () => void;
  /** The call button of the conversation header (shown when given). */
  call?: CallSlot;
  /** The voice message bubble and the recorder in the composer. */
  voiceBubble?: VoiceBubble;
  recorder?: ReactNode;
}

export function ChatScreen({ chat, onOpenFriends, call, voiceBubble, recorder }: ChatScreenProps) {
  return (
    <div className="flex h-full" data-testid="chat-screen">
      <ChatList chat={chat} onOpenFriends={onOpenFriends} />
      <ConversationPane chat={chat} call={call} voiceBubble={voiceBubble} recorder={recorder} />
    </div>
  );
}
