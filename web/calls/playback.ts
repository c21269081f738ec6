// Playing received call audio: each sender's frames back to back in arrival order, a new sender
// after the last frame scheduled for anyone, always at least 30 ms ahead of the audio clock.

import { peerLevelFor } from './callLogic';

export const CALL_SAMPLE_RATE = 8000;
/** The least time between decoding a frame and its start. */
export const PLAYBACK_LEAD_S = 0.03;
/** The first frame starts no earlier than this after the loop began. */
export const FIRST_FRAME_DELAY_S = 0.08;
/** Whose frames carry no sender. */
export const UNKNOWN_SENDER = 'peer';

export interface PlaybackClock {
  /** The end of the last frame scheduled for anyone (or the loop's start + 80 ms). */
  nextPlayTime: number;
  /** Sender node id to the end of its last scheduled frame. */
  senderPlayTimes: Map<string, number>;
}

export function newPlaybackClock(now: number): PlaybackClock {
  return { nextPlayTime: now + FIRST_FRAME_DELAY_S, senderPlayTimes: new Map() };
}

/** Where a frame of `duration` seconds from `sender` starts, decoded at `now`; moves the clock on. */
export function scheduleFrame(clock: PlaybackClock, sender: string, now: number, duration: number): number {
  const after = clock.senderPlayTimes.get(sender) ?? clock.nextPlayTime;
  const start = Math.max(now + PLAYBACK_LEAD_S, after);
  const end = start + duration;
  clock.senderPlayTimes.set(sender, end);
  clock.nextPlayTime = end;
  return start;
}

/** Signed 16-bit little-endian PCM as samples in -1..1; null for fewer than 2 bytes. */
export function pcmSamples(bytes: Uint8Array): Float32Array | null {
  const n = Math.floor(bytes.length / 2);
  if (n < 1) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, n * 2);
  const samples = new Float32Array(n);
  for (let k = 0; k < n; k++) samples[k] = view.getInt16(2 * k, true) / 32768;
  return samples;
}

/** The parts of a Web Audio context that playback uses. */
export interface PlaybackContext {
  readonly currentTime: number;
  readonly destination: AudioNode;
  createBuffer(channels: number, length: number, sampleRate: number): AudioBuffer;
  createBufferSource(): AudioBufferSourceNode;
}

/**
 * Plays one decrypted frame for a sender and wipes it. Answers the peer meter's new level, or
 * null when the frame changes nothing (no context, fewer than 2 bytes). While the speaker is
 * muted the frame moves the meter but is not played.
 */
export function playFrame(
  ctx: PlaybackContext | null,
  clock: PlaybackClock,
  sender: string,
  bytes: Uint8Array,
  speakerMuted: boolean,
): number | null {
  const samples = ctx ? pcmSamples(bytes) : null;
  bytes.fill(0);
  if (!ctx || !samples) return null;
  const level = peerLevelFor(samples);
  if (!speakerMuted) {
    const buffer = ctx.createBuffer(1, samples.length, CALL_SAMPLE_RATE);
    buffer.getChannelData(0).set(samples);
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(ctx.destination);
    source.start(scheduleFrame(clock, sender, ctx.currentTime, samples.length / CALL_SAMPLE_RATE));
  }
  samples.fill(0);
  return level;
}
