// The App's quorum state: the pending requests of this node, the modal's open flag and the poll
// that keeps both, every 3.5 s while signed in with an enrolled node and an open vault.

import { useCallback, useEffect, useRef, useState } from 'react';
import { replaceEqualDeep } from '@tanstack/react-query';
import { listPendingQuorumRequests, type QuorumRequest } from '../api/quorum';
import type { ScopeNow } from '../sender/scope';
import { decisionKey, pollQuorumOnce, startQuorumPoll, undecided } from './quorumLogic';

export interface QuorumState {
  pendingQuorumRequests: QuorumRequest[];
  quorumModalOpen: boolean;
  setQuorumModalOpen: (open: boolean) => void;
  /** One round of the poll at once. */
  pollQuorumRequests: () => Promise<void>;
  /**
   * After a vote: the request is no longer offered, even while the core's list still holds it
   * (an answer already on its way), and the poll runs at once.
   */
  quorumVoted: (request: QuorumRequest) => void;
}

/**
 * `token` is the session's access token and `nodeId` this node's id; either may be empty. `scope`
 * is that of the modal: a poll's answer on its way when a wipe ended it is handed to no one.
 */
export function useQuorum({ token, nodeId, locked, scope }: { token: string; nodeId: string; locked: boolean; scope: ScopeNow }): QuorumState {
  const [pendingQuorumRequests, setPendingState] = useState<QuorumRequest[]>([]);
  const [quorumModalOpen, setOpenState] = useState(false);
  // What is held, so that a quiet poll (an equal answer, the modal already closed) sets no state
  // at all: even a set to an equal value can cost the App a render.
  const held = useRef({ pending: pendingQuorumRequests, open: quorumModalOpen });
  const setPending = useCallback((list: QuorumRequest[]) => {
    const next = replaceEqualDeep(held.current.pending, list);
    if (next === held.current.pending) return;
    held.current.pending = next;
    setPendingState(next);
  }, []);
  const setQuorumModalOpen = useCallback((open: boolean) => {
    if (open === held.current.open) return;
    held.current.open = open;
    setOpenState(open);
  }, []);
  // Live as long as the page: a request the user closed the modal on does not reopen it, and one
  // voted on is not offered again.
  const seen = useRef(new Set<string>());
  const decided = useRef(new Set<string>());
  const now = useRef({ token, nodeId, locked, scope });
  now.current = { token, nodeId, locked, scope };

  const pollQuorumRequests = useCallback(() => {
    const within = now.current.scope();
    return pollQuorumOnce({
      nodeId: now.current.nodeId,
      token: now.current.token,
      list: (node) => listPendingQuorumRequests(node, within),
      seen: seen.current,
      decided: decided.current,
      isLocked: () => now.current.locked,
      setRequests: setPending,
      setOpen: setQuorumModalOpen,
    });
  }, [setPending, setQuorumModalOpen]);

  const quorumVoted = useCallback(
    (request: QuorumRequest) => {
      decided.current.add(decisionKey(request));
      const left = undecided(held.current.pending, decided.current);
      setPending(left);
      if (!left.length) setQuorumModalOpen(false);
      void pollQuorumRequests();
    },
    [setPending, setQuorumModalOpen, pollQuorumRequests],
  );

  useEffect(() => {
    if (!token || !nodeId) {
      setPending([]);
      return;
    }
    if (locked) return;
    return startQuorumPoll(() => void pollQuorumRequests());
  }, [token, nodeId, locked, pollQuorumRequests, setPending]);

  return { pendingQuorumRequests, quorumModalOpen, setQuorumModalOpen, pollQuorumRequests, quorumVoted };
}
