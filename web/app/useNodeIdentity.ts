// This computer's node identity: held in state and in a ref for replies that arrive late, with a
// mark that changes whenever it is forgotten; its owner check at sign-in, its heartbeat, its
// enrolment and its unlinking.

import { useCallback, useEffect, useRef, useState } from 'react';
import { listShareTargets } from '../api/documents';
import { sendHeartbeatWithTrust } from '../api/enrollment';
import {
  clearNodeIdentity,
  clearPqcKeys,
  clearVaultPin,
  saveNodeIdentity,
  type NodeIdentity,
} from '../bridge/nativeBridge';
import type { UiTexts } from '../i18n';
import { awaitIgnoringFailure } from '../ui/bestEffort';
import { identityAfterBeat, onlyBeatTimeChanged, startHeartbeatLoop } from './heartbeat';
import { ownerDecision, ownerPrecheck } from './ownerCheck';
import type { WipeRoad } from './wipe';

export function useNodeIdentity() {
  const [identity, setIdentityState] = useState<NodeIdentity | null>(null);

  // The identity as of now, and a mark that changes whenever it is forgotten: replies of
  // requests started for an earlier identity must not write it back.
  const identityRef = useRef<NodeIdentity | null>(null);
  const identityEpoch = useRef(0);

  const setIdentity = useCallback((next: NodeIdentity | null) => {
    identityRef.current = next;
    setIdentityState(next);
  }, []);

  return { identity, setIdentity, identityRef, identityEpoch };
}

export type NodeIdentityState = ReturnType<typeof useNodeIdentity>;

export interface IdentityWiring {
  node: NodeIdentityState;
  texts: UiTexts;
  hasSession: boolean;
  token: string;
  nodeId: string;
  setNotice: (text: string) => void;
  /** The page's wipe. */
  wipe: (road: WipeRoad) => void;
}

/** What changes the identity: forgetting it, the owner check, the heartbeat, enrolment, unlinking. */
export function useIdentityChanges({ node, texts, hasSession, token, nodeId, setNotice, wipe }: IdentityWiring) {
  const { setIdentity, identityRef, identityEpoch } = node;

  /** The node goes, however it went: the wipe first, while a held call can still be hung up as it. */
  const dropIdentity = useCallback(() => {
    wipe('nodeChange');
    identityEpoch.current += 1;
    setIdentity(null);
  }, [wipe, setIdentity]);

  /** Forgets this computer's node; when another account took it over, its owner's PIN goes too. */
  const forgetNodeIdentity = useCallback(async (ownerChanged: boolean) => {
    dropIdentity();
    await awaitIgnoringFailure(clearNodeIdentity);
    await awaitIgnoringFailure(clearPqcKeys);
    if (ownerChanged) await awaitIgnoringFailure(clearVaultPin);
    setNotice(texts.deviceSwitchedNotice);
  }, [dropIdentity, texts.deviceSwitchedNotice]);

  const reconcileNodeOwner = useCallback(
    async (held: NodeIdentity, email: string, userId: string): Promise<NodeIdentity | null> => {
      let decision = ownerPrecheck(held, email);
      if (decision.kind === 'needTargets') {
        let targets: Awaited<ReturnType<typeof listShareTargets>> | null = null;
        try {
          targets = await listShareTargets();
        } catch {
          targets = null;
        }
        decision = ownerDecision(held, email, userId, targets);
      }
      switch (decision.kind) {
        case 'forget':
          await forgetNodeIdentity(decision.ownerChanged);
          return null;
        case 'update':
          await awaitIgnoringFailure(() => saveNodeIdentity(decision.identity));
          setIdentity(decision.identity);
          return decision.identity;
        default:
          setIdentity(held);
          return held;
      }
    },
    [forgetNodeIdentity, setIdentity],
  );

  // The heartbeat, while a session and an enrolled node exist (also while locked).
  useEffect(() => {
    if (!hasSession || !nodeId) return;
    const epoch = identityEpoch.current;
    return startHeartbeatLoop({
      nodeId,
      beat: sendHeartbeatWithTrust,
      isCurrent: () => identityEpoch.current === epoch && identityRef.current?.id === nodeId,
      onAlive: (reply) => {
        const held = identityRef.current;
        if (!held) return;
        const next = identityAfterBeat(held, reply) as NodeIdentity;
        // A beat that changes only the time of the last beat, which no screen shows, is held
        // and stored without drawing the page again.
        if (onlyBeatTimeChanged(held, next)) identityRef.current = next;
        else setIdentity(next);
        void awaitIgnoringFailure(() => saveNodeIdentity(next));
      },
      onRefused: () => {
        dropIdentity();
        void awaitIgnoringFailure(clearNodeIdentity).then(() => awaitIgnoringFailure(clearPqcKeys));
      },
    });
  }, [hasSession, token, nodeId, setIdentity, dropIdentity]);

  const enrolled = useCallback(
    async (fresh: NodeIdentity) => {
      await saveNodeIdentity(fresh);
      setNotice('');
      setIdentity(fresh);
    },
    [setIdentity],
  );

  const unlink = useCallback(() => {
    if (!window.confirm(texts.confirmUnlinkNode)) return;
    dropIdentity();
    void awaitIgnoringFailure(clearNodeIdentity).then(() => awaitIgnoringFailure(clearPqcKeys));
  }, [dropIdentity, texts.confirmUnlinkNode]);

  return { dropIdentity, forgetNodeIdentity, reconcileNodeOwner, enrolled, unlink };
}
