// The media loop of an active call: every 240 ms one turn takes the microphone audio captured
// since the last turn, seals it under the call key, exchanges it with the core in one request and
// plays what the others sent. Turns never overlap and never queue: a tick that comes while a turn
// is still waiting is lost, so a slow core lowers the turn rate instead of piling up requests.
// The answering side of a one-to-one call may move its ticks against the caller's (turnPhase.ts).

import type { CallMediaReply } from '../api/calls';
import { gotNoReply } from '../api/reachability';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { fireAndForget } from '../ui/bestEffort';
import type { CallFrame } from '../crypto/pqcCrypto';
import { clockBase, clockSeconds, decayPeerLevel, LEVEL_FLOOR, ownLevelFor, peerLink, TURN_MS, type PeerLink } from './callLogic';
import type { CallKeyHolder } from './callKey';
import type { CaptureGate } from './captureGate';
import { CALL_SAMPLE_RATE, playFrames, UNKNOWN_SENDER, type PlaybackContext } from './playback';
import { newPlaybackClock, type PlaybackClock } from './schedule';
import { orderOf, TurnPhase } from './turnPhase';

export const CLOCK_MS = 500;
/** The least time between two lines of the page's log about dropped audio. */
const DROP_LOG_MS = 5000;

/** What `voice_call_pull_chunk` answers. */
export interface VoiceChunk {
  pcm_base64?: string;
  rms_level?: number;
}

/** A playback context that may be closed and, where the web view allows, sent to a device. */
export interface CallAudioContext extends PlaybackContext {
  close(): Promise<void>;
  resume?(): Promise<void>;
  setSinkId?(deviceId: string): Promise<void>;
}

export interface MediaLoopDeps {
  callId: string;
  nodeId: string;
  /** The answer time of the call record (the clock's base). */
  answeredAt: unknown;
  keys: CallKeyHolder;
  /** Derives the call key from the call record and offers it to `keys`; rejects on failure. */
  deriveKey(): Promise<void>;
  gate: CaptureGate;
  native: {
    start(): Promise<unknown>;
    pull(): Promise<VoiceChunk | null>;
    cancel(): Promise<unknown>;
  };
  seal(key: Uint8Array, pcmBase64: string): CallFrame;
  open(key: Uint8Array, nonce: string, ciphertext: string): Uint8Array;
  sync(callId: string, nodeId: string, afterSeq: number, nonce?: string, ciphertext?: string): Promise<CallMediaReply>;
  /** A new playback context, or null where the web view has none. */
  createContext(): CallAudioContext | null;
  /** The chosen output device id, or "default". */
  selectedOutput(): string;
  muted(): boolean;
  speakerMuted(): boolean;
  peerLevel(): number;
  setPeerLevel(level: number): void;
  setOwnLevel(level: number): void;
  setCallSeconds(seconds: number): void;
  /** Whether the others are heard; told when it changes (the loop starts with them heard). */
  setLink(link: PeerLink): void;
  onEnded(): void;
  now(): number;
  /** The answering side of a one-to-one call: its turns are timed against the caller's. */
  followCaller?: boolean;
}

/** Directs a context to an output device: the empty id for "default"; failures are ignored. */
export function directOutput(ctx: CallAudioContext | null, deviceId: string): void {
  if (!ctx || typeof ctx.setSinkId !== 'function') return;
  fireAndForget(() => ctx.setSinkId!(deviceId === 'default' ? '' : deviceId));
}

/** The turns' clock: milliseconds that never jump with the wall clock. */
const monotonic = () => performance.now();

export class CallMediaLoop {
  /** The highest frame sequence number seen. */
  lastSeq = 0;
  /** Frames of the backlog that the first answer skipped, and what the log last said. */
  private backlogSkipped = 0;
  private logged = { at: 0, dropped: 0, skipped: 0 };
  private busy = false;
  private stopped = false;
  private ctx: CallAudioContext | null = null;
  private clock: PlaybackClock | null = null;
  private timers: ReturnType<typeof setInterval>[] = [];
  private turnTimer: ReturnType<typeof setTimeout> | null = null;
  /** When the next tick is due (`monotonic`). */
  private nextTickAt = 0;
  /** Audio to leave out of the start of the next frame, since its tick came later (ms). */
  private trimNextMs = 0;
  private readonly phase: TurnPhase | null;
  /** When a frame of the others last opened, or the loop began (`monotonic`). */
  private heardAt = 0;
  /** When the first media request since the last reply went out; null while the last one was answered. */
  private unansweredSince: number | null = null;
  private link: PeerLink = 'heard';

  constructor(private readonly d: MediaLoopDeps) {
    this.phase = d.followCaller ? new TurnPhase() : null;
  }

  /** Starts playback, capture, the clock and the turns. */
  start(): void {
    const d = this.d;
    try {
      this.ctx = d.createContext();
    } catch {
      this.ctx = null;
    }
    const ctx = this.ctx;
    if (ctx) {
      this.clock = newPlaybackClock(ctx.currentTime);
      if (d.selectedOutput() !== 'default') directOutput(ctx, d.selectedOutput());
      // A context made outside a user gesture may start suspended.
      if (typeof ctx.resume === 'function') fireAndForget(() => ctx.resume!());
    }
    d.gate.resetForLoop();
    if (d.gate.attempt(d.now())) {
      d.native.start().then(
        () => this.startSucceeded(),
        () => undefined,
      );
    }
    const base = clockBase(d.answeredAt, Date.now());
    this.heardAt = monotonic();
    this.timers.push(
      setInterval(() => {
        d.setCallSeconds(clockSeconds(base, Date.now()));
        this.checkLink();
      }, CLOCK_MS),
    );
    this.scheduleTick(monotonic() + TURN_MS);
  }

  /**
   * Ticks every TURN_MS. A tick that fires a whole turn late (the page was held up) starts the
   * count anew from then: missed ticks are not made up.
   */
  private scheduleTick(at: number): void {
    if (this.stopped) return;
    this.nextTickAt = at;
    this.turnTimer = setTimeout(() => {
      this.turnTimer = null;
      const now = monotonic();
      const next = this.nextTickAt + TURN_MS;
      this.scheduleTick(next > now ? next : now + TURN_MS);
      void this.tick();
    }, Math.max(0, at - monotonic()));
  }

  /**
   * Moves the next tick by `ms` (earlier when negative), never into the past. A later tick pulls
   * that much more audio, which would stay in the listener's queue as delay: the oldest of it is
   * left out of the next frame instead.
   */
  private moveNextTick(ms: number): void {
    if (ms === 0 || this.turnTimer === null || this.stopped) return;
    clearTimeout(this.turnTimer);
    this.turnTimer = null;
    const at = Math.max(this.nextTickAt + ms, monotonic() + 1);
    if (at > this.nextTickAt) this.trimNextMs += at - this.nextTickAt;
    this.scheduleTick(at);
  }

  /** Stops the timers, the capture and the playback, and wipes the call key. */
  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
    if (this.turnTimer !== null) clearTimeout(this.turnTimer);
    this.turnTimer = null;
    fireAndForget(() => this.d.native.cancel());
    const ctx = this.ctx;
    this.logDropped(true);
    this.ctx = null;
    this.clock = null;
    if (ctx) fireAndForget(() => ctx.close());
    this.d.keys.clear();
  }

  /** The chosen output, applied to the running playback context. */
  setOutput(deviceId: string): void {
    directOutput(this.ctx, deviceId);
  }

  /** One timer tick: runs a turn unless the previous one is still running. */
  tick(): Promise<void> | null {
    if (this.busy || this.stopped) return null;
    this.busy = true;
    return this.turn().finally(() => {
      this.busy = false;
    });
  }

  /**
   * Tells the overlay when the others stop or start being heard. Checked on the clock's timer,
   * not by the turns: a request that hangs holds the turns up, and must show all the same. While
   * nothing is heard the peer meter shows no level: the last one would say that they are.
   */
  private checkLink(): void {
    const link = peerLink(monotonic(), this.heardAt, this.unansweredSince);
    if (link !== 'heard' && this.d.peerLevel() > LEVEL_FLOOR) this.d.setPeerLevel(LEVEL_FLOOR);
    if (link === this.link) return;
    this.link = link;
    this.d.setLink(link);
  }

  private startSucceeded(): void {
    // The window went away while the start was under way: nothing may be captured now.
    if (!this.d.gate.succeeded()) fireAndForget(() => this.d.native.cancel());
  }

  private async turn(): Promise<void> {
    const d = this.d;
    try {
      if (!d.keys.key) await d.deriveKey();
    } catch {
      return;
    }
    const key = d.keys.key;
    if (!key || this.stopped) return;

    let frame: CallFrame | null = null;
    try {
      if (d.gate.attempt(d.now())) {
        await d.native.start();
        this.startSucceeded();
      }
      const chunk = await d.native.pull();
      const muted = d.muted();
      d.setOwnLevel(ownLevelFor(muted, chunk?.rms_level));
      const trim = this.trimNextMs;
      this.trimNextMs = 0;
      const pcm = chunk?.pcm_base64 ? withoutOldest(chunk.pcm_base64, trim) : '';
      if (!muted && pcm) frame = d.seal(key, pcm);
    } catch {
      frame = null;
    }
    if (this.stopped) return;

    const askedSeq = this.lastSeq;
    let reply: CallMediaReply;
    const asked = monotonic();
    this.unansweredSince ??= asked;
    try {
      reply = await d.sync(d.callId, d.nodeId, askedSeq, frame?.nonce, frame?.ciphertext);
    } catch (err) {
      // A refusal is a reply too: the core can be reached. Either way nothing was heard this turn.
      if (!gotNoReply(err)) this.unansweredSince = null;
      if (!this.stopped) d.setPeerLevel(decayPeerLevel(d.peerLevel()));
      return;
    }
    this.unansweredSince = null;
    if (this.stopped) return;
    if (reply?.status === 'ended') {
      d.onEnded();
      return;
    }
    const frames = Array.isArray(reply?.frames) ? reply.frames : [];
    if (this.phase) {
      const newest = frames.reduce((top, f) => Math.max(top, Number(f?.seq) || 0), 0);
      this.moveNextTick(this.phase.afterReply(monotonic() - asked, frames.length > 0, orderOf(frame !== null, newest, reply?.last_seq)));
    }
    if (frames.length === 0) {
      d.setPeerLevel(decayPeerLevel(d.peerLevel()));
      return;
    }
    for (const [sender, received] of bySender(frames)) {
      for (const f of received) if (f.seq > this.lastSeq) this.lastSeq = f.seq;
      // The first answer holds everything the core still keeps from before this loop began:
      // only each sender's newest frame is the present.
      const played = askedSeq === 0 ? [newest(received)] : received;
      this.backlogSkipped += received.length - played.length;
      const pcm: Uint8Array[] = [];
      for (const f of played) {
        try {
          pcm.push(d.open(key, f.nonce, f.ciphertext));
        } catch {
          // A frame that does not open is skipped.
        }
      }
      if (pcm.length > 0) this.heardAt = monotonic();
      const level = playFrames(this.ctx, this.clock ?? newPlaybackClock(0), sender, pcm, d.speakerMuted());
      if (level !== null) d.setPeerLevel(level);
    }
    this.logDropped(false);
  }

  /** Tells the page's log how much received audio this call dropped to stay in real time. */
  private logDropped(final: boolean): void {
    const dropped = this.clock?.droppedSeconds ?? 0;
    const now = Date.now();
    const { at, dropped: saidDropped, skipped: saidSkipped } = this.logged;
    if (dropped === saidDropped && this.backlogSkipped === saidSkipped) return;
    if (!final && now - at < DROP_LOG_MS) return;
    this.logged = { at: now, dropped, skipped: this.backlogSkipped };
    console.info(
      `call audio dropped to stay in real time${final ? ' (call over)' : ''}: ${Math.round(dropped * 1000)} ms, and ${this.backlogSkipped} frames of the backlog at the start`,
    );
  }
}

/** PCM (base64) without its oldest `ms` of audio; the same text when there is nothing to leave out. */
export function withoutOldest(pcmBase64: string, ms: number): string {
  const bytes = Math.floor((ms * CALL_SAMPLE_RATE) / 1000) * 2;
  if (!(bytes > 0)) return pcmBase64;
  const pcm = base64ToBytes(pcmBase64);
  const kept = bytesToBase64(pcm.subarray(Math.min(bytes, pcm.length)));
  pcm.fill(0);
  return kept;
}

interface ReceivedFrame {
  seq: number;
  nonce: string;
  ciphertext: string;
}

/** A reply's frames by sender, each sender's in arrival order. */
function bySender(frames: CallMediaReply['frames']): Map<string, ReceivedFrame[]> {
  const out = new Map<string, ReceivedFrame[]>();
  for (const f of frames) {
    const sender = f?.sender_node_id || UNKNOWN_SENDER;
    const list = out.get(sender) ?? [];
    list.push({ seq: Number(f?.seq), nonce: f?.nonce, ciphertext: f?.ciphertext });
    out.set(sender, list);
  }
  return out;
}

/** The frame with the highest sequence number (the last of equals). */
function newest(frames: ReceivedFrame[]): ReceivedFrame {
  return frames.reduce((best, f) => (f.seq >= best.seq || !(best.seq >= 0) ? f : best));
}
