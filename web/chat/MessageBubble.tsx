// One message of the history: sender, time, the edit and delete buttons of own messages, and
// the body (a voice message, an attachment row, or the decrypted text).

import { memo, type ReactNode } from 'react';
import { FileKey2, Pencil, Trash2, TriangleAlert } from 'lucide-react';
import type { MeshMessage } from '../api/mesh';
import { isVoiceMessage } from '../shown';
import { cx } from '../ui/ui';
import type { UiTexts } from '../i18n';
import { obj, str } from '../ui/format';

/** Draws a voice message's bubble; voice messages bring their own player. */
export type VoiceBubble = (props: { msg: MeshMessage; decryptedRaw: string | undefined; mine: boolean; texts: UiTexts }) => ReactNode;

// One formatter for every bubble: making one per call (what toLocaleTimeString does) is what a
// history's render spends most on.
const timeFormat = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });

function localTime(created: unknown): string {
  const at = new Date(str(created));
  return Number.isNaN(at.getTime()) ? '' : timeFormat.format(at);
}

export interface BubbleProps {
  msg: MeshMessage;
  mine: boolean;
  inGroup: boolean;
  text: string | undefined;
  /** An attachment's file name inside its encrypted content, once opened. */
  openedName?: string;
  texts: UiTexts;
  onOpenAttachment: (m: MeshMessage) => void;
  onEdit: (m: MeshMessage) => void;
  onDelete: (m: MeshMessage) => void;
  voiceBubble?: VoiceBubble;
}

export const MessageBubble = memo(function MessageBubble({ msg, mine, inGroup, text, openedName, texts: t, onOpenAttachment, onEdit, onDelete, voiceBubble }: BubbleProps) {
  const meta = obj(msg.metadata);
  const type = str(msg.message_type);
  const voice = isVoiceMessage(msg, text);
  const attachment = !voice && type === 'velparcel';
  let body: ReactNode;
  if (voice) {
    body = voiceBubble ? voiceBubble({ msg, decryptedRaw: text, mine, texts: t }) : <span className="text-slate-300">🎙️ {t.meshVoiceBadge}</span>;
  } else if (attachment) {
    // The clear name is the sender's claim; once opened, the name inside the content is what
    // was opened, and a clear name that differs stays in sight with a warning.
    const clearName = str(meta.filename);
    const differs = !!openedName && !!clearName && clearName !== openedName;
    body = (
      <div className="flex items-center gap-2">
        <FileKey2 className="h-5 w-5 text-sky-300" aria-hidden />
        <div>
          <div className="font-medium" data-testid="attachment-name">📦 {openedName || clearName || t.velParcelAttachment}</div>
          {differs && (
            <div className="flex items-center gap-1 text-[11px] text-amber-300" data-testid="attachment-name-differs">
              <TriangleAlert className="h-3 w-3 shrink-0" aria-hidden />
              <span className="line-through">{clearName}</span>
            </div>
          )}
          <div className="text-[11px] text-slate-400">{t.clickToDecryptRam}</div>
        </div>
      </div>
    );
  } else {
    body = <span className="whitespace-pre-wrap break-words" data-testid="message-text">{text ?? t.decryptingMsg}</span>;
  }
  return (
    <div className={cx('flex', mine ? 'justify-end' : 'justify-start')}>
      <div
        data-testid="message"
        data-id={msg.id}
        onClick={attachment ? () => onOpenAttachment(msg) : undefined}
        className={cx(
          'max-w-[75%] rounded-2xl px-4 py-2 text-sm',
          mine ? (inGroup ? 'bg-emerald-600/25 text-emerald-50' : 'bg-sky-600/25 text-sky-50') : 'bg-slate-800 text-slate-100',
          attachment && 'cursor-pointer hover:ring-1 hover:ring-sky-400/50',
        )}
      >
        <div className="mb-1 flex items-center gap-2 text-[11px] text-slate-400">
          <span className="font-medium">{mine ? t.youSender : str(msg.sender_node_name)}</span>
          <span>
            {localTime(msg.created_at)}
            {meta.edited === true && <span data-testid="edited-tag"> · {t.editedTag}</span>}
          </span>
          {mine && (
            <span className="ml-auto flex gap-1" onClick={(e) => e.stopPropagation()}>
              {type === 'chat' && (
                <button type="button" title={t.editMsgTooltip} data-testid="edit-message" onClick={() => onEdit(msg)} className="hover:text-slate-100">
                  <Pencil className="h-3 w-3" aria-hidden />
                </button>
              )}
              <button type="button" title={t.deleteMsgTooltip} data-testid="delete-message" onClick={() => onDelete(msg)} className="hover:text-red-300">
                <Trash2 className="h-3 w-3" aria-hidden />
              </button>
            </span>
          )}
        </div>
        {body}
      </div>
    </div>
  );
});
