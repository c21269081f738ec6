// What the call overlay draws, top to bottom, on a darkened layer over the whole window.

import { Lock, Mic, MicOff, Phone, PhoneCall, PhoneIncoming, PhoneOff, ShieldCheck, Volume2, VolumeX, type LucideIcon } from 'lucide-react';
import type { CallRecord } from '../api/calls';
import { cx } from '../ui/ui';
import type { UiTexts } from '../i18n';
import type { AudioOutput } from './audioOutputs';
import { callSubtitle, callTitle, isIncoming, linkLine, meterPercent, ringScale, statusLine, type PeerLink } from './callLogic';

export interface CallViewProps {
  call: CallRecord;
  myNodeId: string;
  texts: UiTexts;
  fingerprint: string;
  callSeconds: number;
  ownLevel: number;
  peerLevel: number;
  muted: boolean;
  speakerMuted: boolean;
  answering: boolean;
  /** Whether the others are heard (read while active). */
  link: PeerLink;
  /** Outputs offered; empty where the web view cannot choose one. */
  outputs: AudioOutput[];
  selectedOutput: string;
  onAnswer: () => void;
  onEnd: () => void;
  onToggleMute: () => void;
  onToggleSpeaker: () => void;
  onChooseOutput: (deviceId: string) => void;
}

function Meter({ label, level, testId }: { label: string; level: number; testId: string }) {
  return (
    <div className="flex items-center gap-2 text-xs text-slate-400">
      <span className="w-12 shrink-0 text-right">{label}</span>
      <div className="h-2 flex-1 overflow-hidden rounded-full bg-slate-800" data-testid={testId}>
        <div className="h-full rounded-full bg-emerald-400 transition-[width] duration-150" style={{ width: `${meterPercent(level)}%` }} />
      </div>
    </div>
  );
}

const roundButton = 'inline-flex items-center gap-2 rounded-full px-5 py-3 text-sm font-semibold disabled:opacity-60';

function Toggle(p: { on: boolean; onClick: () => void; testId: string; icon: LucideIcon; label: string }) {
  const Icon = p.icon;
  return (
    <button
      type="button"
      className={cx(roundButton, p.on ? 'bg-amber-600 text-white' : 'border border-slate-700 text-slate-200')}
      aria-pressed={p.on}
      onClick={p.onClick}
      data-testid={p.testId}
    >
      <Icon className="h-4 w-4" aria-hidden />
      {p.label}
    </button>
  );
}

export function CallView(p: CallViewProps) {
  const { call, texts: t } = p;
  const ringing = call.status === 'ringing';
  const active = call.status === 'active';
  const incoming = isIncoming(call, p.myNodeId);
  const subtitle = callSubtitle(call, p.myNodeId, t);
  const trouble = linkLine(p.link, t);
  const Icon = ringing ? PhoneIncoming : PhoneCall;
  return (
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/80 backdrop-blur-sm"
      data-testid="call-overlay"
      data-call-status={call.status}
      data-call-direction={incoming ? 'incoming' : 'outgoing'}
      role="dialog"
      aria-modal="true"
      aria-labelledby="call-title"
    >
      <div className="flex w-full max-w-md flex-col items-center gap-4 rounded-3xl border border-emerald-500/30 bg-slate-950 p-8 text-center shadow-2xl">
        <div className="relative flex h-24 w-24 items-center justify-center">
          <span
            className="absolute inset-0 rounded-full border-2 border-emerald-400/50 transition-transform duration-150"
            style={{ transform: `scale(${ringScale(p.ownLevel, p.peerLevel)})` }}
          />
          <span className="flex h-20 w-20 items-center justify-center rounded-full bg-emerald-500/15 text-emerald-300">
            <Icon className={cx('h-9 w-9', ringing && 'animate-bounce')} aria-hidden />
          </span>
        </div>
        <div className="inline-flex items-center gap-1 rounded-full border border-emerald-500/30 px-3 py-1 text-[10px] font-semibold tracking-wide text-emerald-300">
          <ShieldCheck className="h-3.5 w-3.5" aria-hidden />
          {t.callBadge}
        </div>
        <h2 id="call-title" className="text-xl font-semibold text-slate-100" data-testid="call-title">
          {callTitle(call, p.myNodeId, t)}
        </h2>
        {subtitle && (
          <p className="-mt-3 text-sm text-slate-400" data-testid="call-subtitle">
            {subtitle}
          </p>
        )}
        <p className="text-sm text-emerald-200" data-testid="call-status">
          {statusLine(call, p.myNodeId, p.callSeconds, t)}
        </p>
        {active && (
          // Always there while active, so that a reader announces the line when it appears.
          <p className="-mt-2 min-h-5 text-sm text-amber-300" data-testid="call-link" role="status">
            {trouble}
          </p>
        )}
        <div className="w-full rounded-xl border border-slate-800 bg-slate-900/70 p-3">
          <div className="mb-1 flex items-center justify-center gap-1 text-[11px] text-slate-400">
            <Lock className="h-3 w-3" aria-hidden />
            {t.sasLabel}
          </div>
          <div className="font-mono text-sm tracking-wider text-slate-100" data-testid="call-fingerprint">
            {p.fingerprint}
          </div>
        </div>
        {active && (
          <div className="flex w-full flex-col gap-2">
            <Meter label={`${t.youSender}:`} level={p.ownLevel} testId="call-own-meter" />
            <Meter label="Peer:" level={p.peerLevel} testId="call-peer-meter" />
          </div>
        )}
        {active && p.outputs.length > 1 && (
          <label className="flex w-full items-center gap-2 text-xs text-slate-400">
            {t.audioOutputLabel}
            <select
              className="flex-1 rounded-lg border border-slate-700 bg-slate-900 px-2 py-1 text-slate-200"
              value={p.selectedOutput}
              onChange={(e) => p.onChooseOutput(e.target.value)}
              data-testid="call-output"
            >
              <option value="default">{t.defaultAudioOutput}</option>
              {p.outputs.map((o) => (
                <option key={o.deviceId} value={o.deviceId}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
        )}
        <div className="mt-2 flex flex-wrap items-center justify-center gap-3">
          {ringing && incoming ? (
            <>
              <button type="button" className={cx(roundButton, 'bg-red-600 text-white hover:bg-red-500')} onClick={p.onEnd} data-testid="call-decline">
                <PhoneOff className="h-4 w-4" aria-hidden />
                {t.declineCallBtn}
              </button>
              <button
                type="button"
                className={cx(roundButton, 'bg-emerald-600 text-white hover:bg-emerald-500')}
                onClick={p.onAnswer}
                disabled={p.answering}
                data-testid="call-answer"
              >
                <Phone className="h-4 w-4" aria-hidden />
                {p.answering ? t.connectingCallBtn : t.answerCallBtn}
              </button>
            </>
          ) : (
            <>
              {active && (
                <>
                  <Toggle
                    on={p.muted}
                    onClick={p.onToggleMute}
                    testId="call-mute"
                    icon={p.muted ? MicOff : Mic}
                    label={p.muted ? t.mutedActiveBtn : t.muteBtn}
                  />
                  <Toggle
                    on={p.speakerMuted}
                    onClick={p.onToggleSpeaker}
                    testId="call-speaker"
                    icon={p.speakerMuted ? VolumeX : Volume2}
                    label={p.speakerMuted ? t.speakerMutedBtn : t.speakerOnBtn}
                  />
                </>
              )}
              <button type="button" className={cx(roundButton, 'bg-red-600 text-white hover:bg-red-500')} onClick={p.onEnd} data-testid="call-end">
                <PhoneOff className="h-4 w-4" aria-hidden />
                {t.endCallBtn}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
