// The native side's lock event and one subscription to it that releases itself, shared by the
// vault's lock triggers and the call's window-presence watch.

/** The native side's lock event: the window lost focus while minimised or hidden. */
export const LOCK_EVENT = 'vl://lock-vault';

export type Unsubscribe = () => unknown;

/**
 * Subscribes to the native lock event until the returned function is called; a subscription
 * that completes after that is released at once.
 */
export function listenNativeUntilStopped(listen: (handler: () => void) => Promise<Unsubscribe>, onEvent: () => void): () => void {
  let stopped = false;
  let off: Unsubscribe | null = null;
  const release = (f: Unsubscribe) => void Promise.resolve().then(f).catch(() => undefined);
  listen(() => {
    if (!stopped) onEvent();
  }).then(
    (f) => {
      if (stopped) release(f);
      else off = f;
    },
    () => undefined,
  );
  return () => {
    stopped = true;
    const f = off;
    off = null;
    if (f) release(f);
  };
}
