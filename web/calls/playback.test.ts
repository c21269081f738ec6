import { describe, expect, it } from 'vitest';
import { newPlaybackClock, pcmSamples, playFrame, scheduleFrame, type PlaybackContext } from './playback';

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

describe('scheduling frames', () => {
  it('plays two frames of one sender decoded at the same moment back to back, the first 80 ms after the start', () => {
    const clock = newPlaybackClock(10);
    const a = scheduleFrame(clock, 'bob', 10, 0.24);
    const b = scheduleFrame(clock, 'bob', 10, 0.24);
    expect(a).toBeCloseTo(10.08);
    expect(b).toBeCloseTo(10.32);
  });

  it('keeps 30 ms of lead: a late frame starts 30 ms after it is decoded', () => {
    const clock = newPlaybackClock(0);
    scheduleFrame(clock, 'bob', 0, 0.24);
    expect(scheduleFrame(clock, 'bob', 5, 0.24)).toBeCloseTo(5.03);
    expect(clock.nextPlayTime).toBeCloseTo(5.27);
  });

  it('starts a new sender after the last frame scheduled for anyone, then each sender in its own line', () => {
    const clock = newPlaybackClock(0);
    scheduleFrame(clock, 'bob', 0, 0.24); // 0.08..0.32
    expect(scheduleFrame(clock, 'carol', 0, 0.24)).toBeCloseTo(0.32);
    // Two speakers at once are mixed, each continuing its own line.
    expect(scheduleFrame(clock, 'bob', 0, 0.24)).toBeCloseTo(0.32);
    expect(scheduleFrame(clock, 'carol', 0, 0.24)).toBeCloseTo(0.56);
  });
});

describe('playing a frame', () => {
  it('plays 1,920 samples at 8,000 Hz for 0.24 s and wipes the bytes', () => {
    const { ctx, started } = fakeContext(2);
    const clock = newPlaybackClock(2);
    const bytes = pcm(1920, 16384);
    const level = playFrame(ctx, clock, 'bob', bytes, false);
    expect(started).toEqual([{ start: 2.08, length: 1920, rate: 8000, first: 0.5 }]);
    expect(clock.senderPlayTimes.get('bob')).toBeCloseTo(2.32);
    expect(level).toBe(1);
    expect(bytes.every((b) => b === 0)).toBe(true);
  });

  it('ignores a 1-byte frame (no meter change) and anything without a context, still wiping it', () => {
    const { ctx, started } = fakeContext();
    const one = Uint8Array.of(7);
    expect(playFrame(ctx, newPlaybackClock(0), 'bob', one, false)).toBeNull();
    const bytes = pcm(10);
    expect(playFrame(null, newPlaybackClock(0), 'bob', bytes, false)).toBeNull();
    expect(started).toEqual([]);
    expect([...one, ...bytes].every((b) => b === 0)).toBe(true);
  });

  it('with the speaker muted moves the meter but plays nothing and leaves the schedule', () => {
    const { ctx, started } = fakeContext();
    const clock = newPlaybackClock(0);
    expect(playFrame(ctx, clock, 'bob', pcm(1920, 1000), true)).toBeCloseTo((1000 / 32768) * 6.5);
    expect(started).toEqual([]);
    expect(clock.senderPlayTimes.size).toBe(0);
  });

  it('reads signed little-endian samples; an odd last byte is dropped', () => {
    const bytes = Uint8Array.of(0x00, 0x80, 0xff, 0x7f, 0x01);
    expect(Array.from(pcmSamples(bytes)!)).toEqual([-1, 32767 / 32768]);
  });
});
