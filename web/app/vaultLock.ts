// Locking the vault: what goes, in which order. The native calls are not awaited, so the lock
// screen shows at once, and their failures never stop the lock.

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

/** Starts a native call without waiting; a refusal or a throw is dropped. */
function fireAndForget(call: () => Promise<unknown>): void {
  try {
    call().catch(() => undefined);
  } catch {
    // The lock goes on whatever the native side does.
  }
}

export function runVaultLock(s: VaultLockSteps): void {
  fireAndForget(s.cancelRecording);
  const call = s.heldCall();
  const nodeId = s.nodeId();
  if (call && nodeId) fireAndForget(() => s.hangup(call.id, nodeId));
  s.clearCall();
  s.closePreview();
  s.closeDialogs();
  s.clearDecryptedTexts();
  s.clearMemory();
  s.setLocked();
}
