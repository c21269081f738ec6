// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import type { QuorumRequest } from '../api/quorum';

const answers = vi.hoisted(() => ({ next: [] as QuorumRequest[] }));
vi.mock('../api/quorum', () => ({ listPendingQuorumRequests: async () => structuredClone(answers.next) }));

import { useQuorum } from './useQuorum';

const request = (id: string): QuorumRequest => ({ request_id: id, node_id: 'n1', policy_name: 'Export' });

describe('the quorum poll held by the App', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('draws nothing for answers that change nothing, and follows the ones that do', async () => {
    let renders = 0;
    const hook = renderHook(() => {
      renders += 1;
      return useQuorum({ token: 'tok', nodeId: 'n1', locked: false });
    });
    const polls = async (n: number) => {
      for (let i = 0; i < n; i++) await act(() => vi.advanceTimersByTimeAsync(3_500));
    };
    await polls(1);

    // Quiet: the same empty list again and again, a fresh copy each time.
    let before = renders;
    await polls(4);
    expect(renders).toBe(before);

    // A request arrives: held and shown; the same request polled again draws nothing more.
    answers.next = [request('r1')];
    await polls(1);
    expect(hook.result.current.pendingQuorumRequests.map((r) => r.request_id)).toEqual(['r1']);
    expect(hook.result.current.quorumModalOpen).toBe(true);
    before = renders;
    const held = hook.result.current.pendingQuorumRequests;
    await polls(3);
    expect(renders).toBe(before);
    expect(hook.result.current.pendingQuorumRequests).toBe(held);

    // Closed by the user, still pending: stays closed and quiet.
    act(() => hook.result.current.setQuorumModalOpen(false));
    expect(hook.result.current.quorumModalOpen).toBe(false);
    before = renders;
    await polls(2);
    expect(renders).toBe(before);
    act(() => hook.result.current.setQuorumModalOpen(true));
    expect(hook.result.current.quorumModalOpen).toBe(true);

    // Settled elsewhere: the list empties and the modal closes.
    answers.next = [];
    await polls(1);
    expect(hook.result.current.pendingQuorumRequests).toEqual([]);
    expect(hook.result.current.quorumModalOpen).toBe(false);
    hook.unmount();
  });
});
