// The content of a voice message as the chat reads it: whether a message is one, judged by its
// type and clear metadata or by its decrypted content, and that content's JSON object.

/** What the judgement reads of a chat message: its type and its clear metadata. */
export interface TypedMessage {
  message_type: string;
  metadata?: object | null;
}

export const record = (value: unknown): Record<string, unknown> =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
const isAudioType = (value: unknown) => typeof value === 'string' && value.startsWith('audio/');

/** The decrypted content of a voice message: its JSON object, or null. */
export function parseVoiceContent(decrypted: string | null | undefined): Record<string, unknown> | null {
  if (typeof decrypted !== 'string' || !decrypted.startsWith('{')) return null;
  try {
    const parsed = JSON.parse(decrypted);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

/** Whether a message is a voice message: by its type or clear metadata, else by its decrypted content. */
export function isVoiceMessage(message: TypedMessage, decrypted?: string | null): boolean {
  const meta = record(message.metadata);
  if (message.message_type === 'voice' || meta.is_voice === true || isAudioType(meta.mime_type)) return true;
  const content = parseVoiceContent(decrypted);
  return !!content && (content.isVoice === true || isAudioType(content.mimeType));
}
