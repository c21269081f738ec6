// How a voice message's bubble reads it: the judgement from a message and its
// decrypted text, the clock, the waveform and the played share of it.

import { record } from '../shown';

/** A recording stops by itself after this many seconds. */
export const MAX_RECORDING_SECONDS = 60;
/** The largest WAV sent as a voice message: 2 MiB (exactly that size passes). */
export const VOICE_SIZE_LIMIT = 2 * 1024 * 1024;
/** Bar heights in pixels for a value of 1. */
export const BAR_PIXELS = 26;

/** Bars shown for a voice message that carries no waveform. */
export const defaultWaveform: readonly number[] = [
  0.2, 0.35, 0.5, 0.7, 0.45, 0.85, 0.6, 0.4, 0.75, 0.95, 0.55, 0.3, 0.65, 0.8, 0.5, 0.4, 0.9, 0.7,
  0.35, 0.6, 0.75, 0.5, 0.4, 0.65, 0.85, 0.55, 0.35, 0.7, 0.6, 0.45, 0.8, 0.5, 0.35, 0.45, 0.3, 0.2,
];

export { isVoiceMessage, parseVoiceContent } from '../shown';

/** Seconds as m:ss; "0:00" for anything that is not a finite, non-negative number. */
export function formatClock(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/** How many bars the player draws: as many as a recording's waveform has. */
export const WAVEFORM_BARS = defaultWaveform.length;

const level = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * A sender's waveform of any length as the bars drawn: each bar takes the highest value of its
 * share of the waveform; a shorter one is stretched.
 */
export function resampleWaveform(values: readonly unknown[], bars = WAVEFORM_BARS): number[] {
  const out: number[] = [];
  for (let i = 0; i < bars; i += 1) {
    const from = Math.floor((i * values.length) / bars);
    const to = Math.max(from + 1, Math.floor(((i + 1) * values.length) / bars));
    let high = level(values[from]);
    for (let j = from + 1; j < to; j += 1) high = Math.max(high, level(values[j]));
    out.push(high);
  }
  return out;
}

/** The bars: the content's waveform, else the metadata's, when not empty; else the default one. */
export function waveformOf(content: Record<string, unknown> | null, metadata: unknown): readonly number[] {
  for (const candidate of [content?.waveform, record(metadata).waveform]) {
    if (Array.isArray(candidate) && candidate.length > 0) return resampleWaveform(candidate);
  }
  return defaultWaveform;
}

/** A bar's height in pixels; a sender's value is held to 0..1, so no bar outgrows the row. */
export function barHeight(value: number): number {
  return Math.max(4, Math.round(Math.min(1, Math.max(0, value)) * BAR_PIXELS));
}

/** The known duration: the metadata's, replaced by the content's when that is above 0. */
export function knownDuration(content: Record<string, unknown> | null, metadata: unknown): number {
  const fromContent = content?.durationSec;
  if (typeof fromContent === 'number' && Number.isFinite(fromContent) && fromContent > 0) return fromContent;
  const fromMeta = record(metadata).duration_sec;
  return typeof fromMeta === 'number' && Number.isFinite(fromMeta) ? fromMeta : 0;
}

/** How many of n bars count as played at a time within a duration. */
export function playedBars(current: number, duration: number, n: number): number {
  const p = duration > 0 ? Math.min(1, current / duration) : 0;
  return Math.round(p * n);
}

/** The next playback speed: 1, 1.5, 2, then 1 again. */
export function nextSpeed(speed: number): number {
  return speed === 1 ? 1.5 : speed === 1.5 ? 2 : 1;
}
