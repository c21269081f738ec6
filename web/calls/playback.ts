// Playing received call audio: the frames a sender's batch brought, decoded to samples, wiped,
// and handed to the audio context where the schedule puts them.

import { peerLevelFor } from './callLogic';
import { scheduleFrames, type PlaybackClock } from './schedule';

export const CALL_SAMPLE_RATE = 8000;
/** Whose frames carry no sender. */
export const UNKNOWN_SENDER = 'peer';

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
 * Plays the decrypted frames of one sender that arrived together and wipes them. Answers the peer
 * meter's new level (that of the last frame that holds audio), or null when they change nothing
 * (no context, fewer than 2 bytes each). While the speaker is muted the frames move the meter but
 * are not played. Audio the schedule cuts to keep the lead down is never handed to the context.
 */
export function playFrames(
  ctx: PlaybackContext | null,
  clock: PlaybackClock,
  sender: string,
  frames: Uint8Array[],
  speakerMuted: boolean,
): number | null {
  const decoded: Float32Array[] = [];
  for (const bytes of frames) {
    const samples = ctx ? pcmSamples(bytes) : null;
    bytes.fill(0);
    if (samples) decoded.push(samples);
  }
  if (!ctx || decoded.length === 0) return null;
  const level = peerLevelFor(decoded[decoded.length - 1]);
  if (!speakerMuted) {
    const placements = scheduleFrames(clock, sender, ctx.currentTime, decoded.map((s) => s.length / CALL_SAMPLE_RATE));
    decoded.forEach((samples, i) => {
      // Rounded up to whole samples, so a cut frame never reaches into the next one.
      const kept = samples.subarray(Math.ceil(placements[i].cut * CALL_SAMPLE_RATE - 1e-6));
      if (kept.length === 0) return;
      const buffer = ctx.createBuffer(1, kept.length, CALL_SAMPLE_RATE);
      buffer.getChannelData(0).set(kept);
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(ctx.destination);
      source.start(placements[i].start);
    });
  }
  for (const samples of decoded) samples.fill(0);
  return level;
}
