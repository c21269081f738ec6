// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import type { QuorumRequest } from '../api/quorum';
import { it as italian } from '../i18n/it';

const answers = vi.hoisted(() => ({ next: [] as QuorumRequest[] }));
const votes = vi.hoisted(() => ({ sign: vi.fn() }));
vi.mock('../api/quorum', () => ({ listPendingQuorumRequests: async () => structuredClone(answers.next), signQuorumVote: votes.sign }));
vi.mock('../bridge/nativeBridge', () => ({
  getVaultPinStatus: async () => ({ has_pin: false, biometric_available: false, failed_attempts: 0 }),
  authenticateBiometric: async () => false,
  verifyVaultPin: async () => ({ valid: false, remaining_attempts: 0, wiped: false }),
}));

import { QuorumApprovalModal } from './QuorumApprovalModal';
import { useQuorum } from './useQuorum';
import { Scope } from '../sender/scope';

const LIVE = new Scope();

const request = (id: string): QuorumRequest => ({ request_id: id, node_id: 'n1', policy_name: 'Export' });

describe('the quorum poll held by the App', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('draws nothing for answers that change nothing, and follows the ones that do', async () => {
    let renders = 0;
    const hook = renderHook(() => {
      renders += 1;
      return useQuorum({ token: 'tok', nodeId: 'n1', locked: false, scope: () => LIVE });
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

describe('a request this node has voted on', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    votes.sign.mockResolvedValue({ request_status: 'rejected' });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  /** The modal as the App wires it to the poll. */
  function Shell() {
    const q = useQuorum({ token: 'tok', nodeId: 'n1', locked: false, scope: () => LIVE });
    return (
      <>
        <span data-testid="count">{q.pendingQuorumRequests.length}</span>
        <QuorumApprovalModal
          visible={q.quorumModalOpen && q.pendingQuorumRequests.length > 0}
          requests={q.pendingQuorumRequests}
          texts={italian}
          onClose={() => q.setQuorumModalOpen(false)}
          onVoted={q.quorumVoted}
          scope={() => LIVE}
        />
      </>
    );
  }
  const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
  const veto = async () => {
    fireEvent.click(screen.getByText(italian.quorumRejectBtn));
    await flush();
  };

  it('is not offered again while the core still lists it; the next request keeps the result line', async () => {
    const listed = () => [request('r1'), request('r2')].map((r) => ({ ...r, policy_name: `Policy ${r.request_id}` }));
    const shown = () => ({
      policy: screen.queryByTestId('quorum-policy')?.textContent ?? null,
      count: screen.getByTestId('count').textContent,
      banner: screen.queryByTestId('quorum-banner')?.textContent ?? null,
    });
    const polls = async (n: number) => {
      for (let i = 0; i < n; i++) await act(() => vi.advanceTimersByTimeAsync(3_500));
    };
    // The core's list catches up only later: until then every answer still holds both requests.
    answers.next = listed();
    render(<Shell />);
    await flush();
    expect(shown()).toEqual({ policy: 'Policy r1', count: '2', banner: null });

    await veto();
    expect(votes.sign).toHaveBeenLastCalledWith(expect.objectContaining({ request_id: 'r1' }), 'reject', false, LIVE);
    expect(shown()).toEqual({ policy: 'Policy r2', count: '1', banner: italian.quorumVetoBanner });
    await polls(2);
    expect(shown()).toMatchObject({ policy: 'Policy r2', count: '1' });

    await veto();
    expect(votes.sign).toHaveBeenLastCalledWith(expect.objectContaining({ request_id: 'r2' }), 'reject', false, LIVE);
    expect(shown()).toMatchObject({ policy: null, count: '0' });
    await polls(2);
    expect(shown()).toMatchObject({ policy: null, count: '0' });
    expect(votes.sign).toHaveBeenCalledTimes(2);
  });
});
