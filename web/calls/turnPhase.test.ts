import { describe, expect, it } from 'vitest';
import { AT_ONCE_MS, KEPT_OPEN_MS, PROBE_EVERY, QUICK_TO_SEARCH, SEARCH_LIMIT_MS, STEP_MS, TARGET_MS, TurnPhase } from './turnPhase';

describe('moving the answering side’s turns', () => {
  /** Past the call's first search: its turns were put in place once. */
  const settled = () => {
    const phase = new TurnPhase();
    phase.afterReply(KEPT_OPEN_MS + 10, true);
    return phase;
  };
  const quick = (n: number): [number, boolean][] => Array(n).fill([5, true]);
  const little = (n: number): [number, boolean][] => Array(n).fill([AT_ONCE_MS + 5, true]);
  const still = (n: number) => Array(n).fill(0);
  it.each([
    ['a reply without frames', [[300, false]], [0]],
    ['a request kept open: later, to the target', [[120, true]], [120 - TARGET_MS]],
    ['a request that took a turn or more: the page was held up', [[1000, true]], [0]],
    ['a few quick replies among others: nothing', [...quick(QUICK_TO_SEARCH - 1), ...little(1)], still(QUICK_TO_SEARCH)],
    ['mostly quick replies: a search, a step each turn', [...quick(QUICK_TO_SEARCH), ...little(2)], [...still(QUICK_TO_SEARCH - 1), -STEP_MS, -STEP_MS, -STEP_MS]],
    [
      'a search ends only where a request is kept open, and the turns go there',
      [...quick(QUICK_TO_SEARCH), [AT_ONCE_MS + 10, true], [STEP_MS + 30, true], ...little(1)],
      [...still(QUICK_TO_SEARCH - 1), -STEP_MS, -STEP_MS, 30 + STEP_MS - TARGET_MS, 0],
    ],
    ['in place: a probe now and then all the same', little(PROBE_EVERY), [...still(PROBE_EVERY - 1), -STEP_MS]],
  ] as [string, [number, boolean][], number[]][])('%s', (_, replies, moves) => {
    const phase = settled();
    expect(replies.map(([took, frames]) => phase.afterReply(took, frames))).toEqual(moves);
  });

  it.each([
    ['the call’s first frames', () => new TurnPhase()],
    ['frames again after none', () => (p => (p.afterReply(180, false), p))(settled())],
    ['a page held up', () => (p => (p.heldUp(), p))(settled())],
  ] as [string, () => TurnPhase][])('%s: a search at once', (_, made) => {
    expect(made().afterReply(AT_ONCE_MS + 5, true)).toBe(-STEP_MS);
  });

  it('gives up after searching a whole turn, until a request is kept open after all', () => {
    const phase = settled();
    const moves = Array.from({ length: 60 }, () => phase.afterReply(4, true));
    expect(moves.reduce((a, b) => a + b, 0)).toBe(-SEARCH_LIMIT_MS);
    expect(moves.slice(-20)).toEqual(still(20));
    expect(phase.afterReply(100, true)).toBe(100 - TARGET_MS);
    expect(quick(QUICK_TO_SEARCH).map(([took]) => phase.afterReply(took, true)).at(-1)).toBe(-STEP_MS);
  });
});

/**
 * Two media loops and a core that keeps a request with nothing new open for up to `holdMs`, in
 * steps of 1 ms: each loop ticks every 240 ms (the callee's ticks moved by TurnPhase), a turn's
 * request reaches the core after `up` ms and its reply the page `down` ms after the core answers.
 * A stalled page neither ticks nor reads replies; its first tick after the stall restarts the count.
 */
function simulate(opts: { calleeOffset: number; holdMs: number; follow: boolean; stall?: { who: 'caller' | 'callee'; from: number; ms: number }; ms: number; seed: number }) {
  let seed = opts.seed;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  const jitter = () => 3 + Math.floor(rand() * 8);
  type Side = {
    name: 'caller' | 'callee';
    nextTick: number;
    busy: boolean;
    turnStart: number;
    arriveAt: number;
    waitingUntil: number;
    replyAt: number;
    replyHasFrames: boolean;
    delivered: number;
    ticks: number[];
    phase: TurnPhase | null;
  };
  const side = (name: Side['name'], first: number, follow: boolean): Side => ({
    name,
    nextTick: first,
    busy: false,
    turnStart: -1,
    arriveAt: -1,
    waitingUntil: -1,
    replyAt: -1,
    replyHasFrames: false,
    delivered: 0,
    ticks: [],
    phase: follow ? new TurnPhase() : null,
  });
  const caller = side('caller', 240, false);
  const callee = side('callee', 240 + opts.calleeOffset, opts.follow);
  const frames: { from: Side['name']; at: number }[] = [];
  const relays: { dir: 'caller->callee' | 'callee->caller'; postedAt: number; waited: number }[] = [];
  const deliver = (to: Side, now: number) => {
    const pending = frames.slice(to.delivered).filter((f) => f.from !== to.name);
    for (const f of pending) relays.push({ dir: f.from === 'caller' ? 'caller->callee' : 'callee->caller', postedAt: f.at, waited: now - f.at });
    to.delivered = frames.length;
    to.replyAt = now + jitter();
    to.replyHasFrames = pending.length > 0;
    to.waitingUntil = -1;
  };
  const hasNew = (s: Side) => frames.slice(s.delivered).some((f) => f.from !== s.name);
  const stalled = (s: Side, t: number) => !!opts.stall && opts.stall.who === s.name && t >= opts.stall.from && t < opts.stall.from + opts.stall.ms;

  for (let t = 0; t < opts.ms; t++) {
    for (const s of [caller, callee]) {
      const other = s === caller ? callee : caller;
      // The core's side runs whatever the page does.
      if (t === s.arriveAt) {
        frames.push({ from: s.name, at: t });
        if (other.waitingUntil >= 0) deliver(other, t);
        if (hasNew(s) || opts.holdMs === 0) deliver(s, t);
        else s.waitingUntil = t + opts.holdMs;
      }
      if (t === s.waitingUntil) deliver(s, t);
      if (stalled(s, t)) continue;
      if (s.replyAt >= 0 && t >= s.replyAt) {
        s.replyAt = -1;
        s.busy = false;
        const move = s.phase?.afterReply(t - s.turnStart, s.replyHasFrames) ?? 0;
        if (move !== 0) s.nextTick = Math.max(s.nextTick + move, t + 1);
      }
      if (t >= s.nextTick) {
        if (s.nextTick + 240 <= t) s.phase?.heldUp();
        s.nextTick = s.nextTick + 240 > t ? s.nextTick + 240 : t + 240;
        if (!s.busy) {
          s.busy = true;
          s.turnStart = t;
          s.ticks.push(t);
          s.arriveAt = t + jitter();
        }
      }
    }
  }
  return { relays, caller, callee };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const worst = (xs: number[]) => Math.max(...xs);

describe('two loops through a core that keeps requests open', () => {
  const offsets = [0, 20, 60, 100, 120, 140, 180, 220, 235];
  const stalls = [undefined, { who: 'callee' as const, from: 8000, ms: 1000 }, { who: 'caller' as const, from: 8000, ms: 1000 }];
  const cases = offsets.flatMap((calleeOffset) => stalls.map((stall) => ({ calleeOffset, stall })));

  it.each(cases)('callee $calleeOffset ms after the caller, stall $stall: both directions wait little, from 2.5 s after any disturbance', ({ calleeOffset, stall }) => {
    const { relays } = simulate({ calleeOffset, stall, holdMs: 180, follow: true, ms: 20_000, seed: calleeOffset + 1 });
    const settled = relays.filter((r) => r.postedAt > 2500 && !(stall && r.postedAt > stall.from - 240 && r.postedAt < stall.from + stall.ms + 2500));
    for (const dir of ['caller->callee', 'callee->caller'] as const) {
      const waits = settled.filter((r) => r.dir === dir).map((r) => r.waited);
      expect(waits.length).toBeGreaterThan(40);
      // A probe now and then costs one frame a step's worth of wait; the rest wait a few ms.
      expect(median(waits)).toBeLessThanOrEqual(TARGET_MS + 5);
      expect(worst(waits)).toBeLessThanOrEqual(KEPT_OPEN_MS + STEP_MS);
    }
  });

  it('without following, a direction waits as long as the turns lie apart', () => {
    const { relays } = simulate({ calleeOffset: 200, holdMs: 180, follow: false, ms: 10_000, seed: 3 });
    const waits = relays.filter((r) => r.postedAt > 2500 && r.dir === 'caller->callee').map((r) => r.waited);
    expect(median(waits)).toBeGreaterThan(150);
  });

  it('with a core that answers at once, the answering side soon keeps its turns every 240 ms', () => {
    const { caller, callee } = simulate({ calleeOffset: 100, holdMs: 0, follow: true, ms: 30_000, seed: 5 });
    const late = (ticks: number[]) => ticks.filter((t) => t > 10_000).length;
    expect(Math.abs(late(callee.ticks) - late(caller.ticks))).toBeLessThanOrEqual(1);
  });
});
