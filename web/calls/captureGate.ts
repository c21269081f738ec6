// When the call's media loop asks the native side to start the microphone.
//
// The loop asks once when it starts and then, until one start has succeeded, again every 2.5 s.
// When the window loses focus while minimised or hidden, the native side stops capture and sends
// the lock event; a page holding a call does not lock, so the gate marks capture as stopped and
// asks nothing while the window stays away. Once the window is shown and focused again, the
// loop's own retry starts capture again and the call is heard again.

import { listenNativeUntilStopped } from '../bridge/lockEvent';

export const CAPTURE_RETRY_MS = 2500;

export class CaptureGate {
  private started = false;
  private lastAttempt = Number.NEGATIVE_INFINITY;
  private away = false;

  /** A new media loop: capture is asked afresh (the window may still be away). */
  resetForLoop(): void {
    this.started = false;
    this.lastAttempt = Number.NEGATIVE_INFINITY;
  }

  get isStarted(): boolean {
    return this.started;
  }

  get isAway(): boolean {
    return this.away;
  }

  /** Whether the loop asks for capture at `now`; when it does, the attempt is noted. */
  attempt(now: number): boolean {
    if (this.started || this.away || now - this.lastAttempt < CAPTURE_RETRY_MS) return false;
    this.lastAttempt = now;
    return true;
  }

  /**
   * A start succeeded. Answers false when the window went away meanwhile: the native side must
   * then be told to stop again, since nothing may be captured while the window is away.
   */
  succeeded(): boolean {
    if (this.away) return false;
    this.started = true;
    return true;
  }

  /** The native side stopped capture because the window lost focus while minimised or hidden. */
  windowAway(): void {
    this.away = true;
    this.started = false;
  }

  /** The window is shown and focused again: the next retry may start capture. */
  windowBack(): void {
    this.away = false;
  }
}

export interface PresenceOptions {
  win: EventTarget;
  doc: EventTarget & { visibilityState?: string; hasFocus?: () => boolean };
  /** Subscribes to the native lock event (inside the shell only). */
  listenNative?: (handler: () => void) => Promise<() => unknown>;
  /** The native side stopped capture: the window lost focus while minimised or hidden. */
  onAway: () => void;
  /** The window is shown and focused again. */
  onBack: () => void;
}

/** Follows the window away (the native lock event) and back (focus or visibility, shown and focused). */
export function watchWindowPresence(o: PresenceOptions): () => void {
  const back = () => {
    const shown = o.doc.visibilityState !== 'hidden';
    const focused = typeof o.doc.hasFocus === 'function' ? o.doc.hasFocus() : true;
    if (shown && focused) o.onBack();
  };
  o.win.addEventListener('focus', back);
  o.doc.addEventListener('visibilitychange', back);
  const stopNative = o.listenNative ? listenNativeUntilStopped(o.listenNative, () => o.onAway()) : null;
  return () => {
    o.win.removeEventListener('focus', back);
    o.doc.removeEventListener('visibilitychange', back);
    stopNative?.();
  };
}
