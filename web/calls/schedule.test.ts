import { describe, expect, it } from 'vitest';
import { allowanceFor, EXCESS_ARRIVALS, MAX_ALLOWANCE_S, newPlaybackClock, PLAYBACK_LEAD_S, scheduleFrames, SMALL_EXCESS_S, TURN_S } from './schedule';

/** One frame on its way: when the core has it, and how long it plays. */
interface Sent {
  arrive: number;
  duration: number;
}

interface Scenario {
  /** Frames the sender sends, each with its arrival at the core. */
  frames: Sent[];
  /** Times the receiver's process stood still, as [from, to): it takes no turn then. */
  receiverStalls?: [number, number][];
  /** The disturbance is over by then: from a few frames later the lead must be back. */
  settledAt: number;
}

const CALL_S = 30;

/**
 * A sender that captures 240 ms and sends it every turn. `clock` > 1 runs its clock fast; while
 * it stalls it sends nothing, and its first turn after that sends all it captured meanwhile.
 */
function sender(
  opts: { clock?: number; stall?: [number, number]; late?: { index: number; by: number }[]; jitter?: (i: number) => number; every?: number } = {},
): Sent[] {
  const rate = opts.clock ?? 1;
  const out: Sent[] = [];
  let sentTurn = 0;
  for (let i = 1; (i * TURN_S) / rate < CALL_S; i++) {
    const sentAt = (i * TURN_S) / rate + 0.013;
    if (opts.stall && sentAt >= opts.stall[0] && sentAt < opts.stall[1]) continue;
    // A sender whose requests take longer than a turn runs only every `every`-th tick.
    if (i % (opts.every ?? 1) !== 0) continue;
    const duration = (i - sentTurn) * TURN_S;
    sentTurn = i;
    const late = opts.late?.find((l) => l.index === i)?.by ?? 0;
    out.push({ arrive: sentAt + late + (opts.jitter?.(i) ?? 0), duration });
  }
  return out;
}

/** A seeded random number in 0..1 (the same each run). */
function seeded(seed: number) {
  let s = seed;
  return () => {
    s = (s * 1103515245 + 12345) % 2 ** 31;
    return s / 2 ** 31;
  };
}

/** Runs the receiver's turns over a scenario; what it played, and its lead at each arrival. */
function run(sc: Scenario) {
  const clock = newPlaybackClock(0);
  const played: { start: number; end: number }[] = [];
  const arrivals: { at: number; lead: number; allowance: number }[] = [];
  let cut = 0;
  let last = -Infinity;
  const stalls = sc.receiverStalls ?? [];
  const turns: number[] = stalls.map(([, to]) => to);
  for (let t = 0.1; t < CALL_S + 3; t += TURN_S) if (!stalls.some(([from, to]) => t >= from && t < to)) turns.push(t);
  for (const now of turns.sort((x, y) => x - y)) {
    const batch = sc.frames.filter((f) => f.arrive > last && f.arrive <= now).sort((x, y) => x.arrive - y.arrive);
    last = now;
    if (batch.length === 0) continue;
    const queued = clock.senderPlayTimes.get('bob');
    // The allowance the last arrival left: the queue was cut to it then.
    const allowance = allowanceFor(clock, 'bob');
    const placements = scheduleFrames(clock, 'bob', now, batch.map((f) => f.duration));
    arrivals.push({ at: now, lead: (queued ?? now) - (now + PLAYBACK_LEAD_S), allowance });
    placements.forEach((p, i) => {
      cut += p.cut;
      if (batch[i].duration - p.cut > 1e-9) played.push({ start: p.start, end: p.start + batch[i].duration - p.cut });
    });
  }
  return { clock, played, arrivals, cut };
}

const stall = (from: number, seconds: number): [number, number] => [from, from + seconds];

const cases: [string, Scenario][] = [
  ['no disturbance', { frames: sender(), settledAt: 0 }],
  ...[0.25, 0.5, 1, 2].map((s): [string, Scenario] => [`the receiver stalls ${s} s`, { frames: sender(), receiverStalls: [stall(10, s)], settledAt: 10 + s }]),
  ...[0.25, 0.5, 1, 2].map((s): [string, Scenario] => [`the sender stalls ${s} s`, { frames: sender({ stall: stall(10, s) }), settledAt: 10 + s }]),
  ['three 1 s stalls of the receiver in a row', { frames: sender(), receiverStalls: [stall(8, 1), stall(11, 1), stall(14, 1)], settledAt: 15 }],
  ['late frames (one 0.4 s, one 0.9 s)', { frames: sender({ late: [{ index: 30, by: 0.4 }, { index: 60, by: 0.9 }] }), settledAt: 16 }],
  ['out-of-order frames (each pair swapped)', { frames: sender({ late: [40, 42, 44, 46].map((index) => ({ index, by: 0.3 })) }), settledAt: 12 }],
  ['a sender clock 1% fast', { frames: sender({ clock: 1.01 }), settledAt: 0 }],
  ['a sender clock 1% slow', { frames: sender({ clock: 0.99 }), settledAt: 0 }],
  ['random arrival jitter up to 100 ms', { frames: sender({ jitter: (() => { const r = seeded(7); return () => 0.1 * r(); })() }), settledAt: 0 }],
  ['a sender that manages only every other turn', { frames: sender({ every: 2 }), settledAt: 0 }],
];

describe('the playback lead', () => {
  it.each(cases)('%s: comes back within the allowance within a few frames, and one sender never overlaps itself', (_name, sc) => {
    const { played, arrivals, clock, cut } = run(sc);
    for (let i = 1; i < played.length; i++) expect(played[i].start).toBeGreaterThanOrEqual(played[i - 1].end - 1e-9);
    const settled = arrivals.filter((a) => a.at >= sc.settledAt + (EXCESS_ARRIVALS + 4) * TURN_S);
    expect(settled.length).toBeGreaterThan(20);
    // Never more than a small excess past the allowance, and that not for long: within every
    // run of a few arrivals the queue came back to the allowance at least once.
    for (const a of settled) expect(a.lead).toBeLessThanOrEqual(a.allowance + SMALL_EXCESS_S + 1e-9);
    for (let i = 0; i + EXCESS_ARRIVALS <= settled.length; i++) {
      const window = settled.slice(i, i + EXCESS_ARRIVALS);
      // (Give or take a lasting excess too small to cut, and the allowance following the jitter.)
      expect(Math.min(...window.map((a) => a.lead - a.allowance))).toBeLessThanOrEqual(0.08);
    }
    for (const a of arrivals) expect(a.allowance).toBeLessThanOrEqual(MAX_ALLOWANCE_S);
    expect(clock.droppedSeconds).toBeCloseTo(cut, 9);
  });

  it('without a disturbance drops nothing and keeps the lead near its least', () => {
    const { arrivals, clock } = run({ frames: sender(), settledAt: 0 });
    expect(clock.droppedSeconds).toBe(0);
    expect(Math.max(...arrivals.slice(1).map((a) => a.lead))).toBeLessThan(0.01);
  });

  it('after stalls drops what the stall queued up, instead of keeping it for the rest of the call', () => {
    const { arrivals, clock } = run({ frames: sender(), receiverStalls: [stall(10, 2)], settledAt: 12 });
    // Two seconds came in one batch; what plays of it ends within one turn and the allowance.
    expect(clock.droppedSeconds).toBeGreaterThan(1.5);
    expect(arrivals.at(-1)!.lead).toBeLessThan(0.05);
  });

  it.each([2, 3])('a sender that manages only one turn in %i loses nothing once its pace is known', (every) => {
    const { clock, played } = run({ frames: sender({ every }), settledAt: 0 });
    // Less than one of its frames, dropped while its pace was not known yet.
    expect(clock.droppedSeconds).toBeLessThan(every * TURN_S);
    // From the third second on, what it sent plays without a gap.
    const late = played.filter((p) => p.start > 3);
    for (let i = 1; i < late.length; i++) expect(late[i].start - late[i - 1].end).toBeLessThan(0.05);
  });

  /**
   * How many arrivals after the third second cut some audio (each is heard as a click), with the
   * receiver's replies coming up to `spread` seconds after its turns, as a loaded page's do.
   */
  const cutsAfterStart = (frames: Sent[], spread: number) => {
    const clock = newPlaybackClock(0);
    const late = seeded(5);
    let cuts = 0;
    let last = -Infinity;
    for (let turn = 0.1; turn < CALL_S + 3; turn += TURN_S) {
      const now = turn + spread * late();
      const batch = frames.filter((f) => f.arrive > last && f.arrive <= now);
      last = now;
      if (batch.length === 0) continue;
      const placed = scheduleFrames(clock, 'bob', now, batch.map((f) => f.duration));
      if (now > 3 && placed.some((p) => p.cut > 0)) cuts += 1;
    }
    return cuts;
  };
  /** From frame `from` on, the sender's turns come `by` seconds later: that frame holds that much more. */
  const movedLater = (from: number, by: number) =>
    sender().map((f, i) => (i < from ? f : { arrive: f.arrive + by, duration: f.duration + (i === from ? by : 0) }));

  it.each([
    ['replies that come up to 30 ms late', sender(), 0.03, 0],
    ['replies that come up to 60 ms late', sender(), 0.06, 0],
    ['a sender whose turns move 50 ms later once', movedLater(40, 0.05), 0.03, 1],
    ['a sender clock 0.5% fast', sender({ clock: 1.005 }), 0.03, 4],
  ] as [string, Sent[], number, number][])('%s: cut now and then, not at every arrival', (_name, frames, spread, most) => {
    expect(cutsAfterStart(frames, spread)).toBeLessThanOrEqual(most);
  });

  it('shrinks the allowance from one turn to the measured jitter', () => {
    const { arrivals } = run({ frames: sender(), settledAt: 0 });
    expect(arrivals[1].allowance).toBeCloseTo(MAX_ALLOWANCE_S);
    expect(arrivals.at(-1)!.allowance).toBeLessThan(0.03);
  });
});

describe('a batch', () => {
  it('plays two frames decoded at the same moment back to back, the first 80 ms after the loop began', () => {
    const clock = newPlaybackClock(10);
    expect(scheduleFrames(clock, 'bob', 10, [0.24, 0.24])).toEqual([
      { start: 10.08, cut: 0 },
      { start: expect.closeTo(10.32, 9), cut: 0 },
    ]);
  });

  it('starts a late frame 30 ms after it is decoded', () => {
    const clock = newPlaybackClock(0);
    scheduleFrames(clock, 'bob', 0, [0.24]);
    expect(scheduleFrames(clock, 'bob', 5, [0.24])[0].start).toBeCloseTo(5.03);
    expect(clock.nextPlayTime).toBeCloseTo(5.27);
  });

  it('that runs too far ahead is cut from its oldest audio: whole frames first, then the start of one', () => {
    const clock = newPlaybackClock(0);
    scheduleFrames(clock, 'bob', 0, [0.24]); // 0.08..0.32, allowance one turn
    const placed = scheduleFrames(clock, 'bob', 0.1, [0.24, 0.24, 0.24, 0.24]);
    // All but the small excess at once.
    const latestEnd = 0.1 + PLAYBACK_LEAD_S + allowanceFor(clock, 'bob') + TURN_S + SMALL_EXCESS_S;
    expect(placed[0]).toEqual({ start: 0.32, cut: 0.24 });
    expect(placed.at(-1)!.cut).toBe(0);
    expect(clock.senderPlayTimes.get('bob')).toBeCloseTo(latestEnd, 9);
    expect(clock.droppedSeconds).toBeCloseTo(0.32 + 0.96 - latestEnd, 9);
  });

  it('starts a new sender after the last frame scheduled for anyone, then each sender in its own line', () => {
    const clock = newPlaybackClock(0);
    scheduleFrames(clock, 'bob', 0, [0.24]); // 0.08..0.32
    expect(scheduleFrames(clock, 'carol', 0, [0.24])[0].start).toBeCloseTo(0.32);
    expect(scheduleFrames(clock, 'bob', 0.01, [0.24])[0].start).toBeCloseTo(0.32);
    expect(scheduleFrames(clock, 'carol', 0.01, [0.24])[0].start).toBeCloseTo(0.56);
  });
});
