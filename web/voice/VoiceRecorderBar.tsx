// The recorder bar in the composer: idle, the microphone and dictation buttons (and the last
// error); recording, a tinted strip with the clock, the live meter, cancel and the send or
// dictation buttons.

import type { ReactNode } from 'react';
import { LoaderCircle, MessageSquare, Mic, Send, Sparkles, Square, Trash2 } from 'lucide-react';
import { cx } from '../ui/ui';
import type { UiTexts } from '../i18n';
import { useVoiceRecorder, type VoiceRecorderHooks } from './useVoiceRecorder';
import { barHeight, formatClock } from './voiceMessage';

export const DICTATE_TOOLTIP = 'Dettatura Vocale (Parla e trascrivi in testo)';

export interface VoiceRecorderBarProps extends VoiceRecorderHooks {
  texts: UiTexts;
}

function DictateButton({ onClick, testId, solid, children }: { onClick: () => void; testId: string; solid: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={onClick}
      data-testid={testId}
      className={cx(
        'inline-flex items-center gap-1 rounded-lg px-2 py-1 text-xs',
        solid ? 'bg-sky-600 text-white hover:bg-sky-500' : 'border border-sky-500/40 text-sky-200 hover:bg-sky-500/15',
      )}
    >
      {children}
    </button>
  );
}

export function VoiceRecorderBar({ texts: t, ...hooks }: VoiceRecorderBarProps) {
  const r = useVoiceRecorder(hooks, t);
  const busy = !!hooks.sending || r.transcribing;
  const idleDisabled = !!hooks.disabled || busy;
  const canDictate = !!(hooks.onDictateText || hooks.onDictateAndSend);

  if (!r.recorderMode) {
    return (
      <div className="flex min-w-0 items-center gap-1" data-testid="voice-recorder" data-state="idle">
        <button
          type="button"
          title={t.voiceRecordTooltip}
          disabled={idleDisabled}
          onClick={() => void r.start('voice')}
          data-testid="voice-record"
          className="rounded-lg p-2 text-slate-400 hover:bg-slate-800 hover:text-emerald-300 disabled:cursor-not-allowed disabled:opacity-40"
        >
          {busy ? <LoaderCircle className="h-5 w-5 animate-spin" aria-hidden /> : <Mic className="h-5 w-5" aria-hidden />}
        </button>
        {canDictate && (
          <button
            type="button"
            title={DICTATE_TOOLTIP}
            disabled={idleDisabled}
            onClick={() => void r.start('dictate')}
            data-testid="voice-dictate"
            className="rounded-lg p-2 text-slate-400 hover:bg-slate-800 hover:text-sky-300 disabled:cursor-not-allowed disabled:opacity-40"
          >
            <Sparkles className="h-5 w-5" aria-hidden />
          </button>
        )}
        {r.recorderError && (
          <span className="max-w-[16rem] truncate text-xs text-red-400" title={r.recorderError} data-testid="voice-error">
            {r.recorderError}
          </span>
        )}
      </div>
    );
  }

  const dictating = r.recorderMode === 'dictate';
  return (
    <div
      className={cx(
        'flex flex-1 items-center gap-3 rounded-lg border px-3 py-1.5',
        dictating ? 'border-sky-500/40 bg-sky-500/10' : 'border-emerald-500/40 bg-emerald-500/10',
      )}
      data-testid="voice-recorder"
      data-state={r.recorderMode}
    >
      <span className={cx('h-2.5 w-2.5 animate-pulse rounded-full', dictating ? 'bg-sky-400' : 'bg-red-500')} />
      <span className="font-mono text-xs text-slate-200" data-testid="voice-clock">
        {dictating ? `Dettatura ${formatClock(r.recordSeconds)}` : formatClock(r.recordSeconds)}
      </span>
      <div className="flex h-[26px] flex-1 items-center gap-[2px]" data-testid="voice-meter">
        {r.levelBars.map((level, i) => (
          <span key={i} className={cx('w-1 rounded-full', dictating ? 'bg-sky-400' : 'bg-emerald-400')} style={{ height: `${barHeight(level)}px` }} />
        ))}
      </div>
      <button type="button" title={t.cancelVoiceTooltip} onClick={r.cancel} data-testid="voice-cancel" className="rounded-lg p-1.5 text-slate-400 hover:text-red-300">
        <Trash2 className="h-4 w-4" aria-hidden />
      </button>
      {dictating ? (
        <>
          <DictateButton onClick={() => void r.dictate(false)} testId="voice-dictate-insert" solid={false}>
            <MessageSquare className="h-3.5 w-3.5" aria-hidden />
            Inserisci testo
          </DictateButton>
          <DictateButton onClick={() => void r.dictate(true)} testId="voice-dictate-send" solid>
            <Send className="h-3.5 w-3.5" aria-hidden />
            Detta e Invia
          </DictateButton>
        </>
      ) : (
        <button
          type="button"
          title={t.sendVoiceTooltip}
          onClick={() => void r.stopAndSend()}
          data-testid="voice-send"
          className="inline-flex items-center gap-1 rounded-lg bg-emerald-600 px-2 py-1 text-xs text-white hover:bg-emerald-500"
        >
          <Square className="h-3 w-3" aria-hidden />
          <Send className="h-3.5 w-3.5" aria-hidden />
          {t.sendVoiceBtn}
        </button>
      )}
    </div>
  );
}
