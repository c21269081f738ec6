// A voice message's bubble: the decrypted audio played from memory, with its waveform for
// seeking, three speeds and the clock; a placeholder while there is nothing to play.

import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { Mic, Pause, Play, ShieldCheck } from 'lucide-react';
import type { MeshMessage } from '../api/mesh';
import { cx } from '../ui/ui';
import { pqcCrypto, type DecryptedFile } from '../crypto/pqcCrypto';
import type { UiTexts } from '../i18n';
import { barHeight, formatClock, knownDuration, nextSpeed, parseVoiceContent, playedBars, waveformOf } from './voiceMessage';

export interface VoiceMessagePlayerProps {
  msg: MeshMessage;
  decryptedRaw: string | undefined;
  mine: boolean;
  texts: UiTexts;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const usable = (d: number) => Number.isFinite(d) && d > 0;
const quiet = (e: MouseEvent) => e.stopPropagation();

export function VoiceMessagePlayer({ msg, decryptedRaw, mine, texts }: VoiceMessagePlayerProps) {
  const content = parseVoiceContent(decryptedRaw);
  const bars = waveformOf(content, msg.metadata);
  const [playing, setPlaying] = useState(false);
  const [current, setCurrent] = useState(0);
  const [elementDuration, setElementDuration] = useState(0);
  const [speed, setSpeed] = useState(1);
  const audio = useRef<HTMLAudioElement | null>(null);
  // The opened audio: wiped when the bubble goes, so object URLs do not pile up until a wipe.
  const file = useRef<DecryptedFile | null>(null);
  const opening = useRef<Promise<HTMLAudioElement | null> | null>(null);
  const alive = useRef(true);
  const speedRef = useRef(speed);
  speedRef.current = speed;

  const duration = usable(elementDuration) ? elementDuration : knownDuration(content, msg.metadata);
  const base64 = text(content?.base64);
  const meta = (msg.metadata ?? {}) as Record<string, unknown>;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      const el = audio.current;
      if (el) {
        el.pause();
        el.removeAttribute('src');
        el.load();
      }
      if (file.current) pqcCrypto.releaseFile(file.current);
      file.current = null;
    };
  }, []);

  /** The audio element, made on the first play or seek from the decrypted bytes. */
  const element = (): Promise<HTMLAudioElement | null> => {
    if (audio.current) return Promise.resolve(audio.current);
    if (!base64) return Promise.resolve(null);
    opening.current ??= (async () => {
      const opened = await pqcCrypto.openVelparcelAttachment(
        base64,
        text(content?.filename) || text(meta.filename) || 'voice.wav',
        text(content?.mimeType) || text(meta.mime_type) || 'audio/wav',
      );
      if (!alive.current) {
        pqcCrypto.releaseFile(opened);
        return null;
      }
      file.current = opened;
      // Going away meanwhile wipes the file, and its object is then never made.
      const url = await opened.objectUrl();
      if (!alive.current) return null;
      const el = new Audio(url);
      el.playbackRate = speedRef.current;
      el.addEventListener('loadedmetadata', () => setElementDuration(el.duration));
      el.addEventListener('timeupdate', () => setCurrent(el.currentTime));
      el.addEventListener('ended', () => {
        setPlaying(false);
        setCurrent(0);
      });
      el.addEventListener('pause', () => setPlaying(false));
      el.addEventListener('play', () => setPlaying(true));
      audio.current = el;
      return el;
    })().catch(() => {
      opening.current = null;
      return null;
    });
    return opening.current;
  };

  const play = (el: HTMLAudioElement) => {
    el.play()?.catch?.(() => undefined);
  };

  const toggle = async () => {
    const el = await element();
    if (!el) return;
    if (playing) el.pause();
    else play(el);
  };

  const seek = async (i: number) => {
    const el = await element();
    if (!el) return;
    const d = usable(el.duration) ? el.duration : duration;
    if (!(d > 0)) return;
    const at = (i / bars.length) * d;
    el.currentTime = at;
    setCurrent(at);
    if (!playing) play(el);
  };

  const changeSpeed = () => {
    const next = nextSpeed(speed);
    setSpeed(next);
    if (audio.current) audio.current.playbackRate = next;
  };

  if (!base64) {
    return (
      <div className="flex items-center gap-2 text-slate-300" data-testid="voice-player" data-state="decrypting">
        <Mic className="h-4 w-4 animate-pulse" aria-hidden />
        <span>{texts.decryptingVoice}</span>
      </div>
    );
  }

  const played = playedBars(current, duration, bars.length);
  const accent = mine ? 'bg-sky-400' : 'bg-emerald-400';
  return (
    <div className="min-w-[16rem]" data-testid="voice-player" data-state={playing ? 'playing' : 'paused'}>
      <div className="flex items-center gap-2">
        <button
          type="button"
          title={playing ? texts.pauseTooltip : texts.playVoiceTooltip}
          onClick={(e) => {
            quiet(e);
            void toggle();
          }}
          data-testid="voice-play"
          className={cx('rounded-full p-2 text-white', mine ? 'bg-sky-600 hover:bg-sky-500' : 'bg-emerald-600 hover:bg-emerald-500')}
        >
          {playing ? <Pause className="h-4 w-4" aria-hidden /> : <Play className="h-4 w-4" aria-hidden />}
        </button>
        <div className="flex h-[26px] flex-1 items-center gap-[2px]" data-testid="voice-waveform">
          {bars.map((value, i) => (
            <span
              key={i}
              onClick={(e) => {
                quiet(e);
                void seek(i);
              }}
              data-testid="voice-bar"
              data-played={i < played ? 'true' : 'false'}
              className={cx('w-1 cursor-pointer rounded-full', i < played ? accent : 'bg-slate-500/40')}
              style={{ height: `${barHeight(value)}px` }}
            />
          ))}
        </div>
        <button
          type="button"
          title={texts.playbackSpeedTooltip}
          onClick={(e) => {
            quiet(e);
            changeSpeed();
          }}
          data-testid="voice-speed"
          className="rounded-md border border-slate-600 px-1.5 py-0.5 font-mono text-[11px] text-slate-200 hover:bg-slate-700"
        >
          {`${speed}x`}
        </button>
      </div>
      <div className="mt-1 flex items-center gap-1 text-[10px] text-slate-400">
        <ShieldCheck className="h-3 w-3" aria-hidden />
        <span>{texts.voiceZeroDiskBadge}</span>
        <span className="ml-auto font-mono" data-testid="voice-time">
          {playing || current > 0 ? `${formatClock(current)} / ${formatClock(duration)}` : formatClock(duration)}
        </span>
      </div>
    </div>
  );
}
