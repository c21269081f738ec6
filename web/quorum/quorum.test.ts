import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { checkedTranscript, type QuorumRequest } from '../api/quorum';
import { fetchFailed } from '../sender/sender';
import { it as italian } from '../i18n/it';
import { decisionKey, fillText, originText, pollQuorumOnce, proveLocalPresence, startQuorumPoll, undecided, voteBanner, voteErrorText } from './quorumLogic';

const T = 'VELWARD-PQC-NODE-VOTE-V1';
const request: QuorumRequest = {
  request_id: 'r1',
  node_id: 'n1',
  policy_name: 'Export',
  canonical_approve_transcript: `${T}|request=r1|node=n1|action=ab|decision=approve`,
  canonical_reject_transcript: `${T}|request=r1|node=n1|action=ab|decision=reject`,
};

describe('transcript check before signing', () => {
  it.each<[string, Partial<QuorumRequest>, 'approve' | 'reject', string, boolean]>([
    ['the approval text for this node', {}, 'approve', 'n1', true],
    ['the veto text for this node', {}, 'reject', 'n1', true],
    ['another request id', { canonical_approve_transcript: `${T}|request=r2|node=n1|decision=approve` }, 'approve', 'n1', false],
    ['a longer request id', { canonical_approve_transcript: `${T}|request=r10|node=n1|decision=approve` }, 'approve', 'n1', false],
    ['another node in the text', { canonical_approve_transcript: `${T}|request=r1|node=n2|decision=approve` }, 'approve', 'n1', false],
    ['the node id without the bar after it', { canonical_approve_transcript: `${T}|request=r1|action=ab|node=n1decision=approve` }, 'approve', 'n1', false],
    ['the other decision', { canonical_approve_transcript: `${T}|request=r1|node=n1|decision=reject` }, 'approve', 'n1', false],
    ['a decision with more after it', { canonical_reject_transcript: `${T}|request=r1|node=n1|decision=reject|x` }, 'reject', 'n1', false],
    ['another prefix', { canonical_approve_transcript: `VELWARD-PQC-NODE-VOTE-V2|request=r1|node=n1|decision=approve` }, 'approve', 'n1', false],
    ['no transcript', { canonical_approve_transcript: undefined }, 'approve', 'n1', false],
    // A request that names another node, consistent in itself, is still not this node's to sign.
    ['a request addressed to another node', { node_id: 'n2', canonical_approve_transcript: `${T}|request=r1|node=n2|decision=approve` }, 'approve', 'n1', false],
    ['no node identity', {}, 'approve', '', false],
  ])('%s', (_name, change, decision, me, ok) => {
    const r = { ...request, ...change };
    expect(checkedTranscript(r, decision, me)).toBe(ok ? (decision === 'approve' ? r.canonical_approve_transcript : r.canonical_reject_transcript) : null);
  });
});

describe('pending-request poll', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function context(lists: QuorumRequest[][], opts: { locked?: boolean; fail?: boolean } = {}) {
    const state = { requests: [] as QuorumRequest[], open: false, seen: new Set<string>(), decided: new Set<string>(), calls: 0 };
    const round = () =>
      pollQuorumOnce({
        nodeId: 'n1',
        token: 'tok',
        list: async () => {
          const list = lists[Math.min(state.calls++, lists.length - 1)];
          if (opts.fail) throw new Error('offline');
          return list;
        },
        seen: state.seen,
        decided: state.decided,
        isLocked: () => !!opts.locked,
        setRequests: (r) => (state.requests = r),
        setOpen: (o) => (state.open = o),
      });
    return { state, round };
  }
  const r = (id: string) => ({ ...request, request_id: id });

  it('asks at once and then every 3.5 s until stopped', async () => {
    const round = vi.fn();
    const stop = startQuorumPoll(round);
    expect(round).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3_499);
    expect(round).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(round).toHaveBeenCalledTimes(2);
    stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(round).toHaveBeenCalledTimes(2);
  });

  it('opens for a new request id only: closing and polling the same list keeps it closed', async () => {
    const { state, round } = context([[r('a')], [r('a')], [r('a'), r('b')]]);
    await round();
    expect(state.open).toBe(true);
    state.open = false; // the user closes the modal
    await round();
    expect(state.open).toBe(false);
    expect(state.requests.map((q) => q.request_id)).toEqual(['a']);
    await round();
    expect(state.open).toBe(true);
  });

  it('an empty list closes the modal and empties the requests; a failed fetch changes nothing', async () => {
    const { state, round } = context([[r('a')], []]);
    await round();
    await round();
    expect(state).toMatchObject({ requests: [], open: false });

    const failing = context([[r('a')]], { fail: true });
    failing.state.requests = [r('x')];
    failing.state.open = true;
    await failing.round();
    expect(failing.state).toMatchObject({ requests: [r('x')], open: true });
  });

  it('leaves out the requests this page voted on while the list still holds them; none left closes the modal', async () => {
    const { state, round } = context([[r('a'), r('b')], [r('a')]]);
    state.decided.add(decisionKey(r('a')));
    state.open = true;
    await round();
    expect(state.requests.map((q) => q.request_id)).toEqual(['b']);
    await round();
    expect(state).toMatchObject({ requests: [], open: false });
    // The same request asked of another node is still that node's to decide.
    expect(undecided([{ ...r('a'), node_id: 'n2' }], state.decided)).toHaveLength(1);
  });

  it('a list that arrives while the vault is locked does not open the modal', async () => {
    const { state, round } = context([[r('a')]], { locked: true });
    await round();
    expect(state.requests).toHaveLength(1);
    expect(state.open).toBe(false);
  });
});

describe('local proof of presence', () => {
  const status = (has_pin: boolean, biometric_available: boolean) => async () => ({ has_pin, biometric_available, failed_attempts: 0 });
  it.each([
    ['consent accepted', true, true, false, true, { kind: 'vote', biometricVerified: true }],
    ['consent refused, a PIN set', true, false, false, true, { kind: 'pin' }],
    ['no consent, a PIN set', false, false, false, true, { kind: 'pin' }],
    ['neither, the policy requires a proof', false, false, true, false, { kind: 'required' }],
    ['neither, no requirement', false, false, false, false, { kind: 'vote', biometricVerified: false }],
  ])('%s', async (_name, available, accepted, required, hasPin, expected) => {
    const prompt = vi.fn(async () => accepted);
    const proof = await proveLocalPresence({ ...request, require_biometric: required }, 'reject', italian, { pinStatus: status(hasPin, available), prompt });
    expect(proof).toEqual(expected);
    if (available) expect(prompt).toHaveBeenCalledWith('Velward: Blocca "Export"');
    else expect(prompt).not.toHaveBeenCalled();
  });
});

describe('texts after a vote', () => {
  it.each([
    ['approve', { request_status: 'approved', approvals_count: 2, required_approvals: 2 }, 'Quorum Post-Quantum raggiunto (2/2). Operazione autorizzata.'],
    ['approve', { request_status: 'pending', approvals_count: 1, required_approvals: 3 }, 'Firma ML-DSA-65 inviata (1/3).'],
    ['reject', { request_status: 'rejected' }, 'Veto firmato in ML-DSA-65 registrato.'],
  ] as const)('%s answered %j', (decision, reply, banner) => {
    expect(voteBanner(decision, reply, italian)).toBe(banner);
  });

  it('shows the detail of a refusal, else the failure, else the fixed text; no reply names the core', () => {
    expect(voteErrorText(fetchFailed(), italian)).toBe(italian.coreUnreachable);
    expect(voteErrorText({ response: { data: { detail: 'Firma non valida' } }, message: 'x' }, italian)).toBe('Firma non valida');
    expect(voteErrorText(new Error('Trascrizione crittografica Quorum non integra.'), italian)).toBe('Trascrizione crittografica Quorum non integra.');
    expect(voteErrorText({}, italian)).toBe(italian.quorumSignErrorFallback);
  });

  it('fills placeholders and builds the origin row', () => {
    expect(fillText('su {total} ({x})', { total: 3 })).toBe('su 3 ({x})');
    expect(originText({ ...request, context_metadata: { caller_ip: '10.0.0.1', hostname: 'ops' } })).toBe('10.0.0.1 (ops)');
    expect(originText({ ...request, context_metadata: { hostname: 'ops' } })).toBe('— (ops)');
    expect(originText(request)).toBe('—');
  });
});
