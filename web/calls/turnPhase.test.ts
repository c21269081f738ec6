import { describe, expect, it } from 'vitest';
import { CALM_TURNS, FIRST_AT_ONCE_MS, KEPT_OPEN_MS, orderOf, SEARCH_LIMIT_MS, STEP_MS, TARGET_MS, TurnPhase, type Order } from './turnPhase';

describe('the order a reply shows', () => {
  it.each([
    ['the caller\'s newest frame is the core\'s newest', true, 41, 41, 'early'],
    ['a frame came after the caller\'s newest: this side\'s own', true, 41, 42, 'late'],
    ['nothing sent: the newest after the caller\'s is not ours', false, 41, 42, 'unknown'],
    ['a core that does not number its replies', true, 41, undefined, 'unknown'],
    ['no frames', true, 0, 42, 'unknown'],
  ] as [string, boolean, number, unknown, Order][])('%s: %s', (_, sent, newest, last, order) => {
    expect(orderOf(sent, newest, last)).toBe(order);
  });
});

describe('moving the answering side\'s turns', () => {
  const late = (n: number, took = 8): [number, boolean, Order][] => Array(n).fill([took, true, 'late']);
  const early = (n: number, took: number): [number, boolean, Order][] => Array(n).fill([took, true, 'early']);
  const still = (n: number) => Array(n).fill(0);
  it.each([
    ['a reply without frames', [[150, false, 'early']], [0]],
    ['a request that took a turn or more: the page was held up', [[1000, true, 'early']], [0]],
    ['long requests whose order is unknown: maybe the network', Array(4).fill([150, true, 'unknown']), still(4)],
    ['early and kept open twice: later, by the lesser wait, to the target', [[130, true, 'early'], [120, true, 'early']], [0, 120 - FIRST_AT_ONCE_MS - TARGET_MS]],
    ['kept open once among short ones: the jitter of one request', [[130, true, 'early'], ...early(3, 20), [130, true, 'early'], ...early(1, 20)], still(6)],
    ['late: a step earlier each turn', late(3), [-STEP_MS, -STEP_MS, -STEP_MS]],
    [
      'late, then early: no later again for a while, then once to the target by the middle wait',
      [...late(2), ...early(CALM_TURNS - 1, 8 + 60), [8 + 200, true, 'early'], ...early(3, 8 + TARGET_MS)],
      [-STEP_MS, -STEP_MS, ...still(CALM_TURNS - 1), 60 - TARGET_MS, ...still(3)],
    ],
    ['landed at the target after a search: no move at all', [...late(1), ...early(CALM_TURNS + 3, 8 + TARGET_MS)], [-STEP_MS, ...still(CALM_TURNS + 3)]],
    [
      'what an exchange takes is learnt from requests answered at once: slow ones are not a wait',
      [...late(1, 40), ...early(CALM_TURNS, 40 + TARGET_MS), ...early(2, 40 + 90)],
      [-STEP_MS, ...still(CALM_TURNS + 1), 90 - TARGET_MS],
    ],
    ['in place: nothing moves however long the call', early(200, FIRST_AT_ONCE_MS + 12), still(200)],
  ] as [string, [number, boolean, Order][], number[]][])('%s', (_, replies, moves) => {
    const phase = new TurnPhase();
    expect(replies.map(([took, frames, order]) => phase.afterReply(took, frames, order))).toEqual(moves);
  });

  it('gives up after searching a whole turn, until a reply shows it early after all', () => {
    const phase = new TurnPhase();
    const moves = late(60).map(([took, frames, order]) => phase.afterReply(took, frames, order));
    expect(moves.reduce((a, b) => a + b, 0)).toBe(-SEARCH_LIMIT_MS);
    expect(moves.slice(-20)).toEqual(still(20));
    expect(phase.afterReply(8 + 100, true, 'early')).toBe(0);
    expect(phase.afterReply(8, true, 'late')).toBe(-STEP_MS);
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
    replyOrder: Order;
    delivered: number;
    moves: { at: number; ms: number }[];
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
    replyOrder: 'unknown',
    delivered: 0,
    moves: [],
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
    // Frames are numbered in the order they reach the core; the reply names the newest.
    to.replyOrder = orderOf(true, Math.max(0, ...pending.map((f) => frames.indexOf(f) + 1)), frames.length);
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
        const move = s.phase?.afterReply(t - s.turnStart, s.replyHasFrames, s.replyOrder) ?? 0;
        if (move !== 0) {
          s.nextTick = Math.max(s.nextTick + move, t + 1);
          s.moves.push({ at: t, ms: move });
        }
      }
      if (t >= s.nextTick) {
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
    const { relays, callee } = simulate({ calleeOffset, stall, holdMs: 180, follow: true, ms: 20_000, seed: calleeOffset + 1 });
    const disturbedFor = (after: number) => (at: number) => at < after || (!!stall && at > stall.from - 240 && at < stall.from + stall.ms + after);
    const disturbed = disturbedFor(2500);
    const settled = relays.filter((r) => !disturbed(r.postedAt));
    for (const dir of ['caller->callee', 'callee->caller'] as const) {
      const waits = settled.filter((r) => r.dir === dir).map((r) => r.waited);
      expect(waits.length).toBeGreaterThan(40);
      // In place, the callee's request goes out less than a step before the caller's frame (give
      // or take the requests' own jitter).
      expect(median(waits)).toBeLessThanOrEqual(STEP_MS + 10);
      expect(worst(waits)).toBeLessThanOrEqual(KEPT_OPEN_MS + STEP_MS);
    }
    // Each move is heard at the caller's side as a gap or a cut: after a search at most one more,
    // once the turns have stayed early a while, and none once the turns are in place.
    const settling = disturbedFor(2500 + CALM_TURNS * 240 + 500);
    expect(callee.moves.filter((m) => !settling(m.at))).toEqual([]);
    expect(callee.moves.filter((m) => !disturbed(m.at)).length).toBeLessThanOrEqual(stall ? 2 : 1);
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
