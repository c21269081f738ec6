import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { identityAfterBeat, onlyBeatTimeChanged, startHeartbeatLoop } from './heartbeat';
import { armLockTriggers, type LockReason } from './lockTriggers';

const refusal = (status: number) => Object.assign(new Error('status ' + status), { response: { status, data: {} } });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('heartbeat loop', () => {
  function loop(beat: () => Promise<unknown>, current = () => true) {
    const alive = vi.fn();
    const refused = vi.fn();
    const stop = startHeartbeatLoop({
      nodeId: 'n1', beat: beat as never, isCurrent: current, onAlive: alive, onRefused: refused,
    });
    return { alive, refused, stop };
  }

  it('beats at once and then every 15 s, without waiting for slow beats', async () => {
    const beat = vi.fn(() => new Promise<never>(() => undefined));
    const { stop } = loop(beat);
    expect(beat).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(beat).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(beat).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(beat).toHaveBeenCalledTimes(4);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(beat).toHaveBeenCalledTimes(4);
  });

  it.each([[400, 1], [403, 1], [404, 1], [500, 0], [401, 0], [null, 0]])(
    'a failure with status %j forgets the node %i time(s)',
    async (status, times) => {
      const err = status === null ? new Error('timeout of 25000ms exceeded') : refusal(status);
      const { alive, refused, stop } = loop(() => Promise.reject(err));
      await vi.advanceTimersByTimeAsync(0);
      expect(refused).toHaveBeenCalledTimes(times);
      expect(alive).not.toHaveBeenCalled();
      stop();
    },
  );

  it('drops a reply that arrives after the loop stopped or the identity went', async () => {
    let resolve!: (v: unknown) => void;
    const stopped = loop(() => new Promise((r) => (resolve = r)));
    stopped.stop();
    resolve({ trust_status: 'verified' });
    await vi.advanceTimersByTimeAsync(0);
    expect(stopped.alive).not.toHaveBeenCalled();

    let reject!: (e: unknown) => void;
    let current = true;
    const forgotten = loop(() => new Promise((_r, j) => (reject = j)), () => current);
    current = false;
    reject(refusal(403));
    await vi.advanceTimersByTimeAsync(0);
    expect(forgotten.refused).not.toHaveBeenCalled();
    forgotten.stop();
  });

  it('stores the trust status the core answered', () => {
    const held = { id: 'n1', trustStatus: 'verified', lastHeartbeatAt: 'old' };
    const now = new Date('2026-01-02T03:04:05.678Z');
    expect(identityAfterBeat(held, { trust_status: 'pending' }, now)).toEqual({
      id: 'n1', trustStatus: 'pending', lastHeartbeatAt: '2026-01-02T03:04:05.678Z',
    });
    expect(identityAfterBeat({ ...held, trustStatus: 'pending' }, { trust_status: 'verified' }, now).trustStatus).toBe('verified');
    expect(identityAfterBeat(held, {}, now).trustStatus).toBe('verified');
    expect(identityAfterBeat(held, { trust_status: 'revoked' }, now).trustStatus).toBe('pending');
  });

  it.each([
    ['only the beat time', { lastHeartbeatAt: 'new' }, true],
    ['the trust status', { lastHeartbeatAt: 'new', trustStatus: 'pending' }, false],
    ['the name', { name: 'Other' }, false],
    ['a field that was absent', { ownerId: 'u1' }, false],
  ])('a beat that changes %s redraws: %s is %j', (_what, change, same) => {
    const held = { id: 'n1', name: 'Desk', trustStatus: 'verified', lastHeartbeatAt: 'old' };
    expect(onlyBeatTimeChanged(held, { ...held, ...change })).toBe(same);
  });
});

describe('lock triggers', () => {
  function setup(over: Partial<Parameters<typeof armLockTriggers>[0]> = {}) {
    const win = new EventTarget();
    const doc = Object.assign(new EventTarget(), { visibilityState: 'visible' });
    const reasons: LockReason[] = [];
    const disarm = armLockTriggers({
      win, doc, callHeld: false, idleArmed: true, idleMs: 60_000, onLock: (r) => reasons.push(r), ...over,
    });
    const key = (init: KeyboardEventInit) => {
      const ev = new Event('keydown', { cancelable: true });
      Object.assign(ev, init);
      win.dispatchEvent(ev);
      return ev;
    };
    const hide = () => {
      doc.visibilityState = 'hidden';
      doc.dispatchEvent(new Event('visibilitychange'));
    };
    return { win, doc, reasons, disarm, key, hide };
  }

  it('locks on Ctrl/Cmd+L and suppresses the key, also during a call', () => {
    const t = setup({ callHeld: true, idleArmed: false });
    const ev = t.key({ key: 'L', metaKey: true });
    t.key({ key: 'l', ctrlKey: true });
    t.key({ key: 'l' });
    t.key({ key: 'k', ctrlKey: true });
    expect(t.reasons).toEqual(['shortcut', 'shortcut']);
    expect(ev.defaultPrevented).toBe(true);
    t.disarm();
  });

  it('locks when the page is hidden, except during a call', () => {
    const t = setup();
    t.hide();
    expect(t.reasons).toEqual(['hidden']);
    t.disarm();
    const c = setup({ callHeld: true });
    c.hide();
    expect(c.reasons).toEqual([]);
    c.disarm();
  });

  it('locks after the idle time, and activity starts the wait again', async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(59_000);
    t.win.dispatchEvent(new Event('mousemove'));
    await vi.advanceTimersByTimeAsync(59_000);
    expect(t.reasons).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(t.reasons).toEqual(['idle']);
    t.disarm();
  });

  it('runs no idle timer when not armed, and none after disarming', async () => {
    const t = setup({ idleArmed: false });
    t.win.dispatchEvent(new Event('wheel'));
    await vi.advanceTimersByTimeAsync(600_000);
    const u = setup();
    u.disarm();
    u.hide();
    await vi.advanceTimersByTimeAsync(600_000);
    expect([...t.reasons, ...u.reasons]).toEqual([]);
    t.disarm();
  });

  it('locks on the native event unless a call is held, and releases late subscriptions', async () => {
    let deliver!: () => void;
    const off = vi.fn();
    const t = setup({ listenNative: async (h) => ((deliver = h), off) });
    await vi.advanceTimersByTimeAsync(0);
    deliver();
    expect(t.reasons).toEqual(['native']);
    t.disarm();
    await vi.advanceTimersByTimeAsync(0);
    expect(off).toHaveBeenCalledTimes(1);

    let finish!: (u: () => void) => void;
    const lateOff = vi.fn();
    const late = setup({ listenNative: () => new Promise((r) => (finish = r)) });
    late.disarm();
    finish(lateOff);
    await vi.advanceTimersByTimeAsync(0);
    expect(lateOff).toHaveBeenCalledTimes(1);

    const inCall = setup({ callHeld: true, listenNative: async (h) => ((deliver = h), () => undefined) });
    await vi.advanceTimersByTimeAsync(0);
    deliver();
    expect(inCall.reasons).toEqual([]);
    inCall.disarm();
  });

  it('ignores a failing subscription', async () => {
    const t = setup({ idleArmed: false, listenNative: () => Promise.reject(new Error('no shell')) });
    await vi.advanceTimersByTimeAsync(0);
    t.key({ key: 'l', ctrlKey: true });
    expect(t.reasons).toEqual(['shortcut']);
    t.disarm();
  });
});
