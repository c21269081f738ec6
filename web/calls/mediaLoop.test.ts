import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CallMediaReply } from '../api/calls';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { randomBytes } from '../crypto/randomBytes';
import { fetchFailed } from '../sender/sender';
import { SILENT_AFTER_MS, UNREACHABLE_AFTER_MS, type PeerLink } from './callLogic';
import { CallKeyHolder } from './callKey';
import { CaptureGate } from './captureGate';
import { CallMediaLoop, withoutOldest, type CallAudioContext, type MediaLoopDeps } from './mediaLoop';

/** A frame's clear PCM in these tests: `n` samples of one value, carried in the ciphertext text. */
const clear = (value: number, n = 4) => {
  const bytes = new Uint8Array(n * 2);
  for (let i = 0; i < n; i++) new DataView(bytes.buffer).setInt16(2 * i, value, true);
  return bytes;
};

function harness(over: Partial<MediaLoopDeps> = {}, key: () => Uint8Array = () => randomBytes(32)) {
  const fingerprints: string[] = [];
  const released: Uint8Array[] = [];
  const keys = new CallKeyHolder(
    (k) => {
      k.fill(0);
      released.push(k);
    },
    (fp) => fingerprints.push(fp),
  );
  const gate = new CaptureGate();
  const clock = { now: 0 };
  const sent: { afterSeq: number; nonce?: string; ciphertext?: string }[] = [];
  const replies: (CallMediaReply | Error | Promise<CallMediaReply>)[] = [];
  const started: { at: number; length: number }[] = [];
  const ctx = {
    currentTime: 0,
    destination: {} as AudioNode,
    createBuffer: (_c: number, length: number) => ({ length, getChannelData: () => new Float32Array(length) }) as unknown as AudioBuffer,
    createBufferSource: () => {
      const s = { buffer: null as AudioBuffer | null, connect: () => undefined, start: (at: number) => started.push({ at, length: s.buffer!.length }) };
      return s as unknown as AudioBufferSourceNode;
    },
    close: vi.fn(async () => undefined),
  } satisfies CallAudioContext;
  const levels = { own: [] as number[], peer: 0.15 };
  const state = { muted: false, speakerMuted: false };
  const native = {
    start: vi.fn(async (): Promise<unknown> => null),
    pull: vi.fn(async () => ({ pcm_base64: 'UENN', rms_level: 0.5 })),
    cancel: vi.fn(async (): Promise<unknown> => null),
  };
  const onEnded = vi.fn();
  const links: PeerLink[] = [];
  const deps: MediaLoopDeps = {
    callId: 'c1',
    nodeId: 'me',
    answeredAt: null,
    keys,
    deriveKey: async () => {
      if (!keys.offer(key())) throw new Error('refused');
    },
    gate,
    native,
    seal: (_k, pcm) => ({ nonce: 'n', ciphertext: `sealed:${pcm}` }),
    open: (_k, _nonce, ciphertext) => {
      if (ciphertext === 'bad') throw new Error('tag mismatch');
      return clear(Number(ciphertext));
    },
    sync: async (_id, _node, afterSeq, nonce, ciphertext) => {
      sent.push(nonce ? { afterSeq, nonce, ciphertext } : { afterSeq });
      const next = replies.shift() ?? { status: 'active', frames: [] };
      if (next instanceof Error) throw next;
      return next;
    },
    createContext: () => ctx,
    selectedOutput: () => 'default',
    muted: () => state.muted,
    speakerMuted: () => state.speakerMuted,
    peerLevel: () => levels.peer,
    setPeerLevel: (l) => {
      levels.peer = l;
    },
    setOwnLevel: (l) => levels.own.push(l),
    setCallSeconds: () => undefined,
    setLink: (link) => links.push(link),
    onEnded,
    now: () => clock.now,
    ...over,
  };
  const loop = new CallMediaLoop(deps);
  return { loop, keys, gate, clock, sent, replies, started, ctx, levels, state, native, onEnded, fingerprints, released, links };
}

const frame = (seq: number, value: number | 'bad', sender = 'bob') => ({ seq, sender_node_id: sender, nonce: 'n', ciphertext: String(value) });

afterEach(() => {
  vi.useRealTimers();
});

describe('a turn', () => {
  it('plays frames of seq 7 and 5 after lastSeq 6 and leaves lastSeq at 7 for the next request', async () => {
    const h = harness();
    h.loop.start();
    h.loop.lastSeq = 6;
    h.replies.push({ status: 'active', frames: [frame(7, 1000), frame(5, 2000)] });
    await h.loop.tick();
    await h.loop.tick();
    expect(h.started).toHaveLength(2);
    expect(h.loop.lastSeq).toBe(7);
    expect(h.sent.map((s) => s.afterSeq)).toEqual([6, 7]);
    h.loop.stop();
  });

  it('plays only each sender\'s newest frame of the first answer: a late start hears the present, not the backlog', async () => {
    const opened: string[] = [];
    const h = harness({ open: (_k, _n, ciphertext) => (opened.push(ciphertext), clear(Number(ciphertext))) });
    h.loop.start();
    const backlog = Array.from({ length: 40 }, (_, i) => frame(i + 1, 1000 + i, i % 2 ? 'bob' : 'carol'));
    h.replies.push({ status: 'active', frames: backlog }, { status: 'active', frames: [frame(41, 5000), frame(42, 6000)] });
    await h.loop.tick();
    // Carol's newest is seq 39, Bob's seq 40; nothing older is even opened.
    expect(opened).toEqual(['1038', '1039']);
    expect(h.started).toHaveLength(2);
    expect(h.loop.lastSeq).toBe(40);
    // From then on every frame plays.
    await h.loop.tick();
    expect(opened.slice(2)).toEqual(['5000', '6000']);
    expect(h.sent.map((s) => s.afterSeq)).toEqual([0, 40]);
    h.loop.stop();
  });

  it('skips a frame that does not open, after lastSeq has moved past it', async () => {
    const h = harness();
    h.loop.start();
    h.loop.lastSeq = 2;
    h.replies.push({ status: 'active', frames: [frame(3, 'bad'), frame(4, 1000)] });
    await h.loop.tick();
    expect(h.started).toHaveLength(1);
    expect(h.loop.lastSeq).toBe(4);
    h.loop.stop();
  });

  it('sends the pulled audio sealed; while muted it still pulls but sends nothing and shows 0.12', async () => {
    const h = harness();
    h.loop.start();
    await h.loop.tick();
    h.state.muted = true;
    await h.loop.tick();
    expect(h.native.pull).toHaveBeenCalledTimes(2);
    expect(h.sent).toEqual([{ afterSeq: 0, nonce: 'n', ciphertext: 'sealed:UENN' }, { afterSeq: 0 }]);
    expect(h.levels.own).toEqual([0.5, 0.12]);
    h.loop.stop();
  });

  it('with the speaker muted decrypts and moves the peer meter but plays nothing', async () => {
    const h = harness();
    h.loop.start();
    h.state.speakerMuted = true;
    h.replies.push({ status: 'active', frames: [frame(1, 16384)] });
    await h.loop.tick();
    expect(h.started).toEqual([]);
    expect(h.levels.peer).toBe(1);
    h.loop.stop();
  });

  it('lets the peer meter fall in turns without frames', async () => {
    const h = harness();
    h.levels.peer = 1;
    h.loop.start();
    for (let i = 0; i < 3; i++) await h.loop.tick();
    expect(h.levels.peer).toBe(0.421875);
    h.loop.stop();
  });

  it('ends the call on a reply "ended"; a failed request plays nothing and lowers the peer meter', async () => {
    const h = harness();
    h.levels.peer = 1;
    h.loop.start();
    h.loop.lastSeq = 2;
    h.replies.push(new Error('offline'), { status: 'ended', frames: [frame(9, 1000)] });
    await h.loop.tick();
    expect(h.onEnded).not.toHaveBeenCalled();
    expect(h.levels.peer).toBe(0.75);
    await h.loop.tick();
    expect(h.onEnded).toHaveBeenCalledTimes(1);
    expect(h.sent.map((s) => s.afterSeq)).toEqual([2, 2]);
    expect(h.started).toEqual([]);
    h.loop.stop();
  });

  it('never overlaps: a tick while a turn waits is lost, not queued', async () => {
    const h = harness();
    h.loop.start();
    let answer!: (r: CallMediaReply) => void;
    h.replies.push(new Promise((resolve) => (answer = resolve)));
    const first = h.loop.tick();
    await vi.waitFor(() => expect(h.sent).toHaveLength(1));
    expect(h.loop.tick()).toBeNull();
    answer({ status: 'active', frames: [] });
    await first;
    await h.loop.tick();
    expect(h.sent).toHaveLength(2);
    h.loop.stop();
  });
});

/** A request that got no reply at all, as the request layer reports it. */
const noReply = fetchFailed;
/** A reply of the core that refuses the request. */
const refused = () => Object.assign(new Error('refused'), { coreReply: 'status', response: { status: 503, data: {} } });

describe('whether the others are heard', () => {
  it('turns "silent" a few seconds after the last frame of the others, and "heard" with the next', async () => {
    vi.useFakeTimers({ now: 0 });
    const h = harness();
    h.levels.peer = 1;
    h.loop.start();
    await vi.advanceTimersByTimeAsync(480);
    h.replies.push({ status: 'active', frames: [frame(1, 16384)] });
    await vi.advanceTimersByTimeAsync(240);
    expect(h.levels.peer).toBe(1);
    // Heard at 720 ms: still heard until SILENT_AFTER_MS later, then silent.
    await vi.advanceTimersByTimeAsync(SILENT_AFTER_MS - 500);
    expect(h.links).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.links).toEqual(['silent']);
    expect(h.levels.peer).toBe(0.15);
    h.replies.push({ status: 'active', frames: [frame(2, 16384)] });
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.links).toEqual(['silent', 'heard']);
    h.loop.stop();
  });

  it.each<[string, () => Promise<CallMediaReply>, PeerLink]>([
    ['fail at once without a reply', () => Promise.reject(noReply()), 'unreachable'],
    ['hang without a reply', () => new Promise<CallMediaReply>(() => undefined), 'unreachable'],
    // The core answers, only not with frames: it can be reached, the others are not heard.
    ['are refused by the core', () => Promise.reject(refused()), 'silent'],
  ])('media requests that %s: the line says so within a few seconds, and the peer meter drops', async (_name, reply, expected) => {
    vi.useFakeTimers({ now: 0 });
    const h = harness({ sync: reply });
    h.levels.peer = 1;
    h.loop.start();
    await vi.advanceTimersByTimeAsync(Math.min(SILENT_AFTER_MS, UNREACHABLE_AFTER_MS) - 500);
    expect(h.links).toEqual([]);
    await vi.advanceTimersByTimeAsync(Math.max(SILENT_AFTER_MS, UNREACHABLE_AFTER_MS) + 500);
    expect(h.links).toEqual([expected]);
    expect(h.levels.peer).toBe(0.15);
    h.loop.stop();
  });

  it('once the core answers again, the line goes', async () => {
    vi.useFakeTimers({ now: 0 });
    let down = true;
    const h = harness({ sync: async () => (down ? Promise.reject(noReply()) : { status: 'active', frames: [frame(1, 16384)] }) });
    h.loop.start();
    await vi.advanceTimersByTimeAsync(UNREACHABLE_AFTER_MS + 500);
    expect(h.links).toEqual(['unreachable']);
    down = false;
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.links).toEqual(['unreachable', 'heard']);
    h.loop.stop();
  });
});

describe('the call key', () => {
  it.each<[string, () => Uint8Array]>([
    ['all zero', () => new Uint8Array(32)],
    ['16 bytes', () => randomBytes(16)],
  ])('a key that is %s is refused: no fingerprint, no request, no frame', async (_name, key) => {
    const h = harness({}, key);
    h.loop.start();
    await h.loop.tick();
    await h.loop.tick();
    expect(h.fingerprints).toEqual([]);
    expect(h.sent).toEqual([]);
    expect(h.released).toHaveLength(2);
    h.loop.stop();
  });

  it('is derived once, shown, and wiped and dropped when the loop stops', async () => {
    const h = harness();
    h.loop.start();
    await h.loop.tick();
    await h.loop.tick();
    expect(h.fingerprints).toHaveLength(1);
    const held = h.keys.key!;
    h.loop.stop();
    expect(h.released).toEqual([held]);
    expect(held.every((b) => b === 0)).toBe(true);
    expect(h.native.cancel).toHaveBeenCalled();
    expect(h.ctx.close).toHaveBeenCalled();
    expect(h.loop.tick()).toBeNull();
  });
});

describe('capture', () => {
  it('is asked at the start, then every 2.5 s until one start succeeds, then never again', async () => {
    const h = harness();
    h.native.start.mockRejectedValueOnce('Nessun microfono rilevato sul sistema.').mockRejectedValueOnce('again');
    h.loop.start();
    for (const at of [240, 2400, 2500, 4000, 5000, 5240, 9000, 20000]) {
      h.clock.now = at;
      await h.loop.tick();
    }
    // Start (fails), 2500 (fails), 5000 (succeeds), nothing after.
    expect(h.native.start).toHaveBeenCalledTimes(3);
    expect(h.gate.isStarted).toBe(true);
    h.loop.stop();
  });

  it('stopped by the window going away, it is not asked while away and comes back through the retry once the window is back', async () => {
    const h = harness();
    h.loop.start();
    await vi.waitFor(() => expect(h.gate.isStarted).toBe(true));
    h.gate.windowAway();
    for (const at of [3000, 6000, 9000]) {
      h.clock.now = at;
      await h.loop.tick();
    }
    expect(h.native.start).toHaveBeenCalledTimes(1);
    h.gate.windowBack();
    h.clock.now = 9240;
    await h.loop.tick();
    expect(h.native.start).toHaveBeenCalledTimes(2);
    expect(h.gate.isStarted).toBe(true);
    h.clock.now = 20000;
    await h.loop.tick();
    expect(h.native.start).toHaveBeenCalledTimes(2);
    h.loop.stop();
  });

  it('a start that completes after the window went away is cancelled at once', async () => {
    const h = harness();
    let done!: () => void;
    h.native.start.mockImplementationOnce(() => new Promise((resolve) => (done = () => resolve(null))));
    h.loop.start();
    h.gate.windowAway();
    done();
    await vi.waitFor(() => expect(h.native.cancel).toHaveBeenCalledTimes(1));
    expect(h.gate.isStarted).toBe(false);
    h.loop.stop();
  });

  it('a call that became active while the window was away waits for it before capturing', async () => {
    const h = harness();
    h.gate.windowAway();
    h.loop.start();
    h.clock.now = 5000;
    await h.loop.tick();
    expect(h.native.start).not.toHaveBeenCalled();
    h.gate.windowBack();
    await h.loop.tick();
    expect(h.native.start).toHaveBeenCalledTimes(1);
    h.loop.stop();
  });
});

describe('timers', () => {
  it('runs a turn every 240 ms and the clock every 500 ms from the answer time', async () => {
    vi.useFakeTimers({ now: Date.parse('2026-01-01T10:01:05Z') });
    const seconds: number[] = [];
    const h = harness({ answeredAt: '2026-01-01T10:00:00Z', setCallSeconds: (s) => seconds.push(s) });
    h.loop.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.sent).toHaveLength(4);
    expect(seconds).toEqual([65, 66]);
    h.loop.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.sent).toHaveLength(4);
  });
  it.each([
    // The core keeps two requests running open 100 ms for the caller's frame: the turns move later
    // to leave only a little of that wait.
    ['the answering side of a 1:1 call', true, [240, 480, 720, 1035]],
    ['the caller', false, [240, 480, 720, 960]],
  ])('%s: when turns run', async (_, followCaller, expected) => {
    vi.useFakeTimers({ now: 0 });
    const asked: number[] = [];
    // Each pull brings 250 ms of audio (8 kHz, 16 bits).
    const pcm = bytesToBase64(new Uint8Array(4000).fill(7));
    const sentBytes: number[] = [];
    const h = harness({
      followCaller,
      native: { start: async () => undefined, pull: async () => ({ pcm_base64: pcm, rms_level: 0.5 }), cancel: async () => undefined },
      sync: async (_call, _node, _after, _nonce, ciphertext) => {
        asked.push(Date.now());
        sentBytes.push(base64ToBytes(ciphertext!.slice('sealed:'.length)).length);
        // The second and third are kept open until the caller's frame comes, the newest.
        const n = asked.length;
        if (n === 2 || n === 3) await new Promise((r) => setTimeout(r, 100));
        return { status: 'active', frames: [frame(n, 1)], last_seq: n };
      },
    });
    h.loop.start();
    await vi.advanceTimersByTimeAsync(1100);
    h.loop.stop();
    expect(asked).toEqual(expected);
    // The turn that came later by 75 ms leaves that much of its oldest audio out (600 samples), so
    // the move adds no delay at the other side.
    expect(sentBytes).toEqual(followCaller ? [4000, 4000, 4000, 4000 - 1200] : [4000, 4000, 4000, 4000]);
  });

  it.each([
    ['nothing to leave out', 4000, 0, 4000],
    ['65 ms of 250', 4000, 65, 4000 - 1040],
    ['more than the frame holds', 400, 65, 0],
    ['less than one sample', 4000, 0.1, 4000],
  ])('a frame without its oldest audio: %s', (_, size, ms, kept) => {
    expect(base64ToBytes(withoutOldest(bytesToBase64(new Uint8Array(size)), ms)).length).toBe(kept);
  });
});
