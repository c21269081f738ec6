// The vault lock: locked or waiting for a PIN to be set, the PIN status asked whenever the access
// token changes, the idle minutes, the lock itself and the triggers armed while a session exists.

import { useCallback, useEffect, useState } from 'react';
import type { CallRecord } from '../api/calls';
import { getVaultPinStatus, isNativeShell, listenNativeEvent } from '../bridge/nativeBridge';
import { LOCK_EVENT } from '../bridge/lockEvent';
import { IDLE_MINUTES_KEY, parseIdleMinutes, writeSetting, type IdleMinutes } from '../bridge/settings';
import { errorText, OWN_ONLY } from '../ui/errorText';
import type { PinStatusGate } from './LockScreen';
import { armLockTriggers } from './lockTriggers';
import type { WipeRoad } from './wipe';

/** The outcome of the PIN status check for one access token. */
interface PinCheck {
  token: string;
  ok: boolean;
  error: string;
}

export function useVaultLock({ hasSession, token, initialIdleMinutes }: { hasSession: boolean; token: string; initialIdleMinutes: IdleMinutes }) {
  const [locked, setLocked] = useState(false);
  const [needsPinSetup, setNeedsPinSetup] = useState(false);
  const [pinCheck, setPinCheck] = useState<PinCheck | null>(null);
  const [pinCheckRound, setPinCheckRound] = useState(0);
  const [idleMinutes, setIdleMinutesState] = useState<IdleMinutes>(initialIdleMinutes);

  const changeIdleMinutes = useCallback((minutes: number) => {
    const value = parseIdleMinutes(String(minutes));
    setIdleMinutesState(value);
    writeSetting(IDLE_MINUTES_KEY, String(value));
  }, []);

  // The vault PIN status, asked whenever the access token changes.
  useEffect(() => {
    if (!hasSession) {
      setLocked(false);
      setNeedsPinSetup(false);
      setPinCheck(null);
      return;
    }
    let cancelled = false;
    getVaultPinStatus().then(
      (status) => {
        if (cancelled) return;
        if (status.has_pin) setLocked(true);
        else setNeedsPinSetup(true);
        setPinCheck({ token, ok: true, error: '' });
      },
      (err) => {
        if (cancelled) return;
        setPinCheck({ token, ok: false, error: errorText(err, OWN_ONLY, 'Error', 'Error') }); // a native call: the core is not asked
      },
    );
    return () => {
      cancelled = true;
    };
  }, [hasSession, token, pinCheckRound]);

  const pinStatusKnown = hasSession && pinCheck !== null && pinCheck.token === token && pinCheck.ok;
  const pinGate: PinStatusGate = pinStatusKnown ? 'open' : pinCheck && pinCheck.token === token && !pinCheck.ok ? 'failed' : 'pending';
  const retryPinStatus = useCallback(() => {
    setPinCheck(null);
    setPinCheckRound((n) => n + 1);
  }, []);

  return {
    locked,
    setLocked,
    needsPinSetup,
    setNeedsPinSetup,
    pinCheck,
    pinStatusKnown,
    pinGate,
    retryPinStatus,
    idleMinutes,
    changeIdleMinutes,
  };
}

export type VaultLockState = ReturnType<typeof useVaultLock>;

export interface LockWiring {
  lock: VaultLockState;
  hasSession: boolean;
  token: string;
  nodeId: string;
  currentCall: CallRecord | null;
  /** The page's wipe. */
  wipe: (road: WipeRoad) => void;
}

/** The lock (`lockVault`) and its triggers, armed while a session exists. */
export function useLockVault({ lock, hasSession, token, nodeId, currentCall, wipe }: LockWiring) {
  const { locked, setLocked, needsPinSetup, idleMinutes } = lock;

  // The wipe's native call and hang-up are not awaited, so the lock screen shows at once.
  const lockVault = useCallback(() => {
    wipe('lock');
    setLocked(true);
  }, [wipe, setLocked]);

  // The lock triggers, armed while a session exists.
  useEffect(() => {
    if (!hasSession) return;
    const callHeld = currentCall !== null;
    return armLockTriggers({
      win: window,
      doc: document,
      callHeld,
      idleArmed: !locked && !needsPinSetup && !callHeld,
      idleMs: idleMinutes * 60_000,
      onLock: lockVault,
      listenNative: isNativeShell() ? (handler) => listenNativeEvent(LOCK_EVENT, handler) : undefined,
    });
  }, [hasSession, token, locked, needsPinSetup, idleMinutes, currentCall, nodeId, lockVault]);

  return lockVault;
}
