// Locking the vault: what goes, in which order. The native calls are not awaited, so the lock
// screen shows at once, and their failures never stop the lock.

import { fireAndForget } from '../ui/bestEffort';

export interface VaultLockSteps {
  cancelRecording: () => Promise<unknown>;
  /** The call the App holds (ringing or active), if any. */
  heldCall: () => { id: string } | null;
  /** This node's id, or the empty text. */
  nodeId: () => string;
  hangup: (callId: string, nodeId: string) => Promise<unknown>;
  clearCall: () => void;
  closePreview: () => void;
  closeDialogs: () => void;
  clearDecryptedTexts: () => void;
  clearMemory: () => void;
  setLocked: () => void;
}

export type HeldCallSteps = Pick<VaultLockSteps, 'heldCall' | 'nodeId' | 'hangup' | 'clearCall'>;

/**
 * Hangs the held call up at the core without waiting and lets it go. The request is sent at
 * once, with the session's token as it is now, so a logout may clear the token right after.
 */
export function hangUpHeldCall(s: HeldCallSteps): void {
  const call = s.heldCall();
  const nodeId = s.nodeId();
  if (call && nodeId) fireAndForget(() => s.hangup(call.id, nodeId));
  s.clearCall();
}

export function runVaultLock(s: VaultLockSteps): void {
  fireAndForget(s.cancelRecording);
  hangUpHeldCall(s);
  s.closePreview();
  s.closeDialogs();
  s.clearDecryptedTexts();
  s.clearMemory();
  s.setLocked();
}
