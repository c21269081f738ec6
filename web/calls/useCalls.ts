// The App's call state: the held call (`currentCall`), whether an offer is under way
// (`callStarting`), starting 1:1 and group calls, and the reconciliation with the active-call poll.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { hashKey, useQueryClient } from '@tanstack/react-query';
import { hangupCall, startCall, startGroupCall, type CallRecord, type KeyedCall } from '../api/calls';
import type { MeshGroup, MeshPeer } from '../api/mesh';
import { fireAndForget } from '../ui/bestEffort';
import { errorText } from '../ui/errorText';
import { chatKeys } from '../api/queryKeys';
import { pqcCrypto } from '../crypto/pqcCrypto';
import type { UiTexts } from '../i18n';
import type { ScopeNow } from '../sender/scope';
import { reconcileCall } from './callLogic';

export interface CallTarget {
  peer: MeshPeer | null;
  group: MeshGroup | null;
}

export interface CallsOptions {
  nodeId: string;
  texts: Pick<UiTexts, 'coreUnreachable'>;
  /** Shows a failed start (a blocking alert in the page). */
  alert?: (text: string) => void;
  /** The scope of the held call: ended whenever the page lets the call go (a lock, a logout). */
  scope: ScopeNow;
}

/** The call record of an offer or answer; its key stays with whoever derives it from the record. */
export function recordOf(keyed: KeyedCall): CallRecord {
  const { sessionKey: _key, fingerprint: _fingerprint, ...record } = keyed;
  return record as CallRecord;
}

export function useCalls({ nodeId, texts, alert = (text) => window.alert(text), scope }: CallsOptions) {
  const queryClient = useQueryClient();
  const [currentCall, setCurrentCall] = useState<CallRecord | null>(null);
  const [callStarting, setCallStarting] = useState(false);
  const starting = useRef(false);
  const latest = useRef({ nodeId, alert, currentCall, texts, scope });
  latest.current = { nodeId, alert, currentCall, texts, scope };

  const refreshActiveCall = useCallback(() => {
    const id = latest.current.nodeId;
    if (id) fireAndForget(() => queryClient.refetchQueries({ queryKey: chatKeys.activeCall(id) }));
  }, [queryClient]);

  /**
   * Sends an offer and holds the call it answers; the offer's own key is not kept. The offer's
   * reply is taken even after the call's scope has ended, so that an offer the core holds is not
   * left ringing: it is hung up.
   */
  const begin = useCallback(
    async (offer: (nodeId: string) => Promise<KeyedCall>) => {
      const id = latest.current.nodeId;
      if (!id || starting.current) return;
      starting.current = true;
      setCallStarting(true);
      const within = latest.current.scope();
      try {
        const keyed = await offer(id);
        // The overlay derives the key from the record; this copy is wiped at once.
        pqcCrypto.releaseCallKey(keyed.sessionKey);
        if (within.ended) {
          // Wiped while the offer was on its way: the call is ended at the core, never held.
          fireAndForget(() => hangupCall(keyed.id, id));
          return;
        }
        setCurrentCall(recordOf(keyed));
        refreshActiveCall();
      } catch (err) {
        if (!within.ended) {
          latest.current.alert(errorText(err, ['message', 'own'], 'Error', latest.current.texts.coreUnreachable));
        }
      } finally {
        starting.current = false;
        setCallStarting(false);
      }
    },
    [refreshActiveCall],
  );

  /** The conversation header's call button, for the open peer or group. */
  const startCallWith = useCallback(
    (target: CallTarget) => {
      const { peer, group } = target;
      if (group) return begin((id) => startGroupCall(id, group));
      if (peer) return begin((id) => startCall(id, peer));
      return Promise.resolve();
    },
    [begin],
  );

  /** A contact's call (the contacts dialog has picked the node and opened its chat). */
  const callNode = useCallback(
    (node: MeshPeer) => {
      if (latest.current.currentCall) return Promise.resolve();
      return begin((id) => startCall(id, node));
    },
    [begin],
  );

  /**
   * A new answer of the active-call poll. One that leaves the held call as it is (nearly every
   * answer while idle: no call) changes no state, since even an update to the same value can make
   * React draw the whole page again, as a locked page did at every answer.
   */
  const reconcile = useCallback((answer: CallRecord | null | undefined) => {
    const held = latest.current.currentCall;
    if (reconcileCall(held, answer) === held) return;
    setCurrentCall((now) => reconcileCall(now, answer));
  }, []);

  /** The overlay's answer brought a new record. */
  const onCallUpdated = useCallback(
    (call: CallRecord) => {
      setCurrentCall(call);
      // A poll answer already under way still shows the call ringing; it must not come back.
      refreshActiveCall();
    },
    [refreshActiveCall],
  );

  const onCallEnded = useCallback(() => {
    setCurrentCall(null);
    refreshActiveCall();
  }, [refreshActiveCall]);

  /**
   * The page's wipe, once the call's scope has ended: the call goes, and an active-call answer on
   * its way is not taken (it may still show the call).
   */
  const clearCall = useCallback(() => {
    setCurrentCall(null);
    const id = latest.current.nodeId;
    if (id) void queryClient.cancelQueries({ queryKey: chatKeys.activeCall(id) });
  }, [queryClient]);
  const heldCall = useCallback(() => latest.current.currentCall, []);

  return useMemo(
    () => ({
      currentCall,
      callStarting,
      /** A call is being started or is held: the call buttons are disabled. */
      callBusy: callStarting || currentCall !== null,
      startCall: startCallWith,
      callNode,
      reconcile,
      onCallUpdated,
      onCallEnded,
      clearCall,
      heldCall,
    }),
    [currentCall, callStarting, startCallWith, callNode, reconcile, onCallUpdated, onCallEnded, clearCall, heldCall],
  );
}

export type Calls = ReturnType<typeof useCalls>;

/**
 * Feeds every answer of this node's active-call poll to the held call as it arrives. The answers
 * are taken from the query cache rather than from a render, so that a poll that brings nothing new
 * does not draw the page again.
 */
export function useActiveCallSync(calls: Pick<Calls, 'reconcile'>, nodeId: string) {
  const { reconcile } = calls;
  const queryClient = useQueryClient();
  useEffect(() => {
    if (!nodeId) return;
    const hash = hashKey(chatKeys.activeCall(nodeId));
    return queryClient.getQueryCache().subscribe((event) => {
      if (event.type === 'updated' && event.action.type === 'success' && event.query.queryHash === hash) {
        reconcile((event.query.state.data as CallRecord | null | undefined) ?? null);
      }
    });
  }, [queryClient, nodeId, reconcile]);
}
