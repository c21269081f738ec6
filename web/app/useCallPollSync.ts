// The active-call poll's answers handed to the held call. An answer that would leave the held call
// as it is (nearly every answer while idle: no call) is not handed on, because even a state update
// that changes nothing can make React draw the whole page again, and a locked page did so at every
// answer of the 2.5 s poll.

import { useCallback, useRef } from 'react';
import type { CallRecord } from '../api/calls';
import { reconcileCall } from '../calls/callLogic';
import { useActiveCallSync, type Calls } from '../calls/useCalls';

export function useCallPollSync(calls: Pick<Calls, 'reconcile' | 'currentCall'>, nodeId: string) {
  const { reconcile, currentCall } = calls;
  const held = useRef(currentCall);
  held.current = currentCall;
  const reconcileChanges = useCallback(
    (answer: CallRecord | null | undefined) => {
      if (reconcileCall(held.current, answer) !== held.current) reconcile(answer);
    },
    [reconcile],
  );
  useActiveCallSync({ reconcile: reconcileChanges }, nodeId);
}
