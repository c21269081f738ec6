// The composer under the history: the edit banner, the attachment button, a place for the voice
// recorder, the text field and the send button.

import { useRef, type ReactNode } from 'react';
import { Paperclip, PenLine, SendHorizontal, X } from 'lucide-react';
import { str, withFileLimit } from '../ui/format';
import type { Chat } from './useChat';

export function Composer({ chat, recorder }: { chat: Chat; recorder?: ReactNode }) {
  const { texts: t, composer, lists } = chat;
  const picker = useRef<HTMLInputElement | null>(null);
  const group = lists.selectedGroup;
  const placeholder = group ? `${t.writeGroupMessagePrefix} "${str(group.name)}" (Multi-KEM-768)...` : t.writeMessage;
  return (
    <div className="border-t border-slate-800 bg-slate-950/60 px-4 py-3">
      {composer.editingMessage && (
        <div className="mb-2 flex items-center gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 px-3 py-1.5 text-xs text-amber-200" data-testid="editing-banner">
          <PenLine className="h-3.5 w-3.5" aria-hidden />
          <span className="flex-1">{t.editingMsgBanner}</span>
          <button type="button" onClick={composer.cancelEdit} aria-label="close" className="hover:text-white">
            <X className="h-3.5 w-3.5" aria-hidden />
          </button>
        </div>
      )}
      <form
        className="flex items-center gap-2"
        data-testid="composer"
        onSubmit={(e) => {
          e.preventDefault();
          void composer.submitComposer(composer.composerText);
        }}
      >
        {!composer.recordingVoice && !composer.editingMessage && (
          <>
            <button type="button" title={withFileLimit(t.sendVelparcelTooltip)} onClick={() => picker.current?.click()} className="rounded-lg p-2 text-slate-400 hover:bg-slate-800 hover:text-slate-100">
              <Paperclip className="h-5 w-5" aria-hidden />
            </button>
            <input
              ref={picker}
              type="file"
              hidden
              data-testid="attachment-input"
              onChange={(e) => {
                const files = e.target.files ? Array.from(e.target.files) : [];
                e.target.value = '';
                void composer.sendAttachment(files);
              }}
            />
          </>
        )}
        {recorder}
        {!composer.recordingVoice && (
          <>
            <input
              value={composer.composerText}
              onChange={(e) => composer.setComposerText(e.target.value)}
              placeholder={placeholder}
              data-testid="composer-input"
              className="flex-1 rounded-lg border border-slate-800 bg-slate-900 px-3 py-2 text-sm text-slate-100 outline-none focus:border-sky-500/60"
            />
            <button
              type="submit"
              disabled={composer.sending || !composer.composerText.trim()}
              data-testid="send-button"
              className="rounded-lg bg-sky-600 p-2 text-white transition hover:bg-sky-500 disabled:cursor-not-allowed disabled:opacity-40"
            >
              <SendHorizontal className="h-5 w-5" aria-hidden />
            </button>
          </>
        )}
      </form>
    </div>
  );
}
