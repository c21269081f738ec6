import { describe, expect, it } from 'vitest';
import { pcmSamples, playFrames, type PlaybackContext } from './playback';
import { newPlaybackClock } from './schedule';

/** A stand-in audio context: records each started buffer with its start time and length. */
function fakeContext(at = 0) {
  const started: { start: number; length: number; rate: number; first: number }[] = [];
  const ctx = {
    currentTime: at,
    destination: {} as AudioNode,
    createBuffer(_channels: number, length: number, rate: number) {
      const data = new Float32Array(length);
      return { length, rate, getChannelData: () => data } as unknown as AudioBuffer;
    },
    createBufferSource() {
      const source = {
        buffer: null as null | { length: number; rate: number; getChannelData: () => Float32Array },
        connect: () => undefined,
        start: (when: number) => started.push({ start: when, length: source.buffer!.length, rate: source.buffer!.rate, first: source.buffer!.getChannelData()[0] }),
      };
      return source as unknown as AudioBufferSourceNode;
    },
  };
  return { ctx: ctx as PlaybackContext & { currentTime: number }, started };
}

/** `n` samples of one 16-bit value, little-endian. */
const pcm = (n: number, value = 1000) => {
  const bytes = new Uint8Array(n * 2);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < n; i++) view.setInt16(2 * i, value, true);
  return bytes;
};

describe('playing frames', () => {
  it('plays 1,920 samples at 8,000 Hz for 0.24 s and wipes the bytes', () => {
    const { ctx, started } = fakeContext(2);
    const clock = newPlaybackClock(2);
    const bytes = pcm(1920, 16384);
    const level = playFrames(ctx, clock, 'bob', [bytes], false);
    expect(started).toEqual([{ start: 2.08, length: 1920, rate: 8000, first: 0.5 }]);
    expect(clock.senderPlayTimes.get('bob')).toBeCloseTo(2.32);
    expect(level).toBe(1);
    expect(bytes.every((b) => b === 0)).toBe(true);
  });

  it('ignores a 1-byte frame (no meter change) and anything without a context, still wiping it', () => {
    const { ctx, started } = fakeContext();
    const one = Uint8Array.of(7);
    expect(playFrames(ctx, newPlaybackClock(0), 'bob', [one], false)).toBeNull();
    const bytes = pcm(10);
    expect(playFrames(null, newPlaybackClock(0), 'bob', [bytes], false)).toBeNull();
    expect(started).toEqual([]);
    expect([...one, ...bytes].every((b) => b === 0)).toBe(true);
  });

  it('with the speaker muted moves the meter but plays nothing and leaves the schedule', () => {
    const { ctx, started } = fakeContext();
    const clock = newPlaybackClock(0);
    expect(playFrames(ctx, clock, 'bob', [pcm(1920, 1000)], true)).toBeCloseTo((1000 / 32768) * 6.5);
    expect(started).toEqual([]);
    expect(clock.senderPlayTimes.size).toBe(0);
  });

  it('hands the audio context only what the schedule keeps: the newest samples, back to back', () => {
    const { ctx, started } = fakeContext(0);
    const clock = newPlaybackClock(0);
    playFrames(ctx, clock, 'bob', [pcm(1920, 1000)], false); // 0.08..0.32
    ctx.currentTime = 0.24;
    const frames = [pcm(1920, 2000), pcm(1920, 3000), pcm(1920, 4000)];
    expect(playFrames(ctx, clock, 'bob', frames, false)).toBeCloseTo((4000 / 32768) * 6.5);
    // On time, so the allowance falls to 0.21 s: the queue may reach 0.27 + 0.21 + 0.24 = 0.72,
    // and for now 0.1 s more. From 0.32, 0.72 s of audio runs 0.22 s past that: the oldest frame
    // loses its first 0.22 s (1760 samples).
    expect(started.map((s) => [s.first * 32768, s.length])).toEqual([[1000, 1920], [2000, 160], [3000, 1920], [4000, 1920]]);
    expect(started[1].start).toBeCloseTo(0.32);
    expect(started[2].start).toBeCloseTo(0.34);
    expect(clock.droppedSeconds).toBeCloseTo(0.22);
    expect(frames.every((f) => f.every((b) => b === 0))).toBe(true);
  });

  it('reads signed little-endian samples; an odd last byte is dropped', () => {
    const bytes = Uint8Array.of(0x00, 0x80, 0xff, 0x7f, 0x01);
    expect(Array.from(pcmSamples(bytes)!)).toEqual([-1, 32767 / 32768]);
  });
});
