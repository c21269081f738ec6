// The automatic and manual triggers that lock the vault: page hidden, the native lock event,
// the Ctrl/Cmd+L shortcut and the idle timer (the sidebar button calls the lock directly).

import { listenNativeUntilStopped, type Unsubscribe } from '../bridge/lockEvent';

export type LockReason = 'hidden' | 'native' | 'shortcut' | 'idle';

export interface LockTriggerOptions {
  win: EventTarget;
  doc: EventTarget & { visibilityState?: string };
  /** A call is held: only the shortcut locks. */
  callHeld: boolean;
  /** The idle timer runs (not locked, no PIN set-up, no call). */
  idleArmed: boolean;
  idleMs: number;
  onLock: (reason: LockReason) => void;
  /** Subscribes to the native lock event (inside the shell only). */
  listenNative?: (handler: () => void) => Promise<Unsubscribe>;
}

export const ACTIVITY_EVENTS = ['mousemove', 'mousedown', 'keydown', 'wheel', 'touchstart'] as const;

export function isLockShortcut(e: { key?: string; ctrlKey?: boolean; metaKey?: boolean }): boolean {
  return !!(e.ctrlKey || e.metaKey) && (e.key === 'l' || e.key === 'L');
}

/** Arms the triggers; the returned function removes all of them. */
export function armLockTriggers(o: LockTriggerOptions): () => void {
  let disarmed = false;
  let idleTimer: ReturnType<typeof setTimeout> | null = null;

  const onKey = (ev: Event) => {
    const e = ev as KeyboardEvent;
    if (!isLockShortcut(e)) return;
    e.preventDefault();
    o.onLock('shortcut');
  };
  const onVisibility = () => {
    if (o.doc.visibilityState === 'hidden' && !o.callHeld) o.onLock('hidden');
  };
  const restartIdle = () => {
    if (idleTimer !== null) clearTimeout(idleTimer);
    idleTimer = null;
    if (disarmed || !o.idleArmed) return;
    idleTimer = setTimeout(() => {
      idleTimer = null;
      if (!disarmed) o.onLock('idle');
    }, o.idleMs);
  };

  o.win.addEventListener('keydown', onKey);
  o.doc.addEventListener('visibilitychange', onVisibility);
  if (o.idleArmed) {
    for (const name of ACTIVITY_EVENTS) o.win.addEventListener(name, restartIdle, { passive: true });
    restartIdle();
  }
  const stopNative = o.listenNative
    ? listenNativeUntilStopped(o.listenNative, () => {
        if (!o.callHeld) o.onLock('native');
      })
    : null;

  return () => {
    disarmed = true;
    o.win.removeEventListener('keydown', onKey);
    o.doc.removeEventListener('visibilitychange', onVisibility);
    for (const name of ACTIVITY_EVENTS) o.win.removeEventListener(name, restartIdle);
    if (idleTimer !== null) clearTimeout(idleTimer);
    idleTimer = null;
    stopNative?.();
  };
}
