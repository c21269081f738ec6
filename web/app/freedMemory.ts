// The web view's memory after the page let go of decrypted content (a preview closed, a wipe).
// A script's text cannot be zero-filled: it goes when nothing reaches it, at the engine's next
// collection, and the memory it took stays with the web process for the allocator's hold after
// that. So once the page has drawn without what it dropped, the web view is asked to collect and
// to give freed memory back at once.

import { useCallback, useEffect, useState } from 'react';
import { memoryFreed } from '../bridge/nativeBridge';

/**
 * A stable function to call together with the state changes that drop decrypted content. The
 * give-back comes one render after the one that dropped it: React keeps a component's previous
 * state beside its current one until the component renders again, so the App's own state from
 * before the drop goes only with that further render.
 */
export function useGiveBackAfterDrop(): () => void {
  const [dropped, setDropped] = useState(0);
  const [settled, setSettled] = useState(0);
  useEffect(() => {
    if (dropped) setSettled(dropped);
  }, [dropped]);
  useEffect(() => {
    if (settled) memoryFreed();
  }, [settled]);
  return useCallback(() => setDropped((n) => n + 1), []);
}
