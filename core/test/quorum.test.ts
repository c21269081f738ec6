import { describe, expect, it } from 'vitest';
import { CoreHttp, pqc, q, type TestNode } from '../testing';
import { accountsForFile, coreForFile } from '../testing/fileCore';

const control = () => new CoreHttp(core.url);

const core = coreForFile();
const { nodes: [a, b] } = accountsForFile(core, ['alice', 'bob']);

const create = async (body: Record<string, unknown>) => (await control().ok('POST', '/__test/quorum-requests', body)).request;
const pending = async (node: TestNode) => (await node.http.ok('GET', `/api/quorum/my-pending${q({ node_id: node.id })}`)).pending_requests;
const vote = (node: TestNode, requestId: string, decision: string, signature: string, biometric = false, nodeId = node.id) =>
  node.http.post(`/api/quorum/requests/${requestId}/sign-node`, { node_id: nodeId, decision, ml_dsa_65_signature: signature, biometric_verified: biometric });

describe('quorum approvals', () => {
  it('lists a request with its transcripts and counts signed votes until the quorum is reached', async () => {
    const req = await create({ node_ids: [a.id, b.id], required_approvals: 2, policy_name: 'Export dati', action_summary: 'Esporta archivio', context_metadata: { caller_ip: '10.0.0.7', hostname: 'ops' } });
    const [mine] = await pending(a);
    expect(mine).toMatchObject({ request_id: req.request_id, node_id: a.id, node_name: 'alice-pc', policy_name: 'Export dati', action_summary: 'Esporta archivio', context_metadata: { caller_ip: '10.0.0.7', hostname: 'ops' }, approvals_count: 0, required_approvals: 2, total_approvers: 2, require_biometric: false });
    expect(mine.remaining_secs).toBeGreaterThan(0);
    for (const decision of ['approve', 'reject']) {
      const t: string = mine[`canonical_${decision}_transcript`];
      expect(t.startsWith(`VELWARD-PQC-NODE-VOTE-V1|request=${req.request_id}|`)).toBe(true);
      expect(t).toContain(`|node=${a.id}|`);
      expect(t.endsWith(`|decision=${decision}`)).toBe(true);
    }

    const first = await vote(a, req.request_id, 'approve', pqc.sign(a.keys, mine.canonical_approve_transcript));
    expect(first.status).toBe(200);
    expect(first.body).toMatchObject({ request_status: 'pending', approvals_count: 1, required_approvals: 2 });
    expect(await pending(a)).toEqual([]);
    const [theirs] = await pending(b);
    const second = await vote(b, req.request_id, 'approve', pqc.sign(b.keys, theirs.canonical_approve_transcript), true);
    expect(second.body).toMatchObject({ request_status: 'approved', approvals_count: 2 });
  });

  it('verifies each vote over the exact transcript and refuses the rest', async () => {
    const req = await create({ node_ids: [a.id], required_approvals: 1 });
    const [mine] = await pending(a);
    const stranger = pqc.newNodeKeys();
    const cases: [string, TestNode, string, string, string | undefined, number, RegExp?][] = [
      ['signature of the reject text for an approval', a, 'approve', pqc.sign(a.keys, mine.canonical_reject_transcript), undefined, 403, /non valida/],
      ['signature of a changed transcript', a, 'approve', pqc.sign(a.keys, mine.canonical_approve_transcript + ' '), undefined, 403, /non valida/],
      ['signature by another key', a, 'approve', pqc.sign(stranger, mine.canonical_approve_transcript), undefined, 403, /non valida/],
      ['unknown decision', a, 'maybe', pqc.sign(a.keys, mine.canonical_approve_transcript), undefined, 400],
      ['node that is not an approver', b, 'approve', pqc.sign(b.keys, mine.canonical_approve_transcript), undefined, 403],
      ['another user\'s node', b, 'approve', pqc.sign(a.keys, mine.canonical_approve_transcript), a.id, 403],
    ];
    for (const [label, node, decision, signature, nodeId, status, detail] of cases) {
      const r = await vote(node, req.request_id, decision, signature, false, nodeId);
      expect(r.status, label).toBe(status);
      if (detail) expect(r.body.detail, label).toMatch(detail);
    }
    const veto = await vote(a, req.request_id, 'reject', pqc.sign(a.keys, mine.canonical_reject_transcript));
    expect(veto.body).toMatchObject({ request_status: 'rejected' });
    expect((await vote(a, req.request_id, 'reject', pqc.sign(a.keys, mine.canonical_reject_transcript))).status).toBe(409);
  });

  it('asks an unverified node to prove its keys first, and enforces the biometric requirement', async () => {
    const req = await create({ node_ids: [a.id], require_biometric: true });
    const [mine] = await pending(a);
    const signature = pqc.sign(a.keys, mine.canonical_approve_transcript);
    core.built.core.db.prepare("UPDATE nodes SET trust_status = 'pending' WHERE id = ?").run(a.id);
    const unproven = await vote(a, req.request_id, 'approve', signature, true);
    expect(unproven.status).toBe(403);
    expect(unproven.body.detail).toMatch(/non registrata/);
    await a.proveKeys();
    expect((await vote(a, req.request_id, 'approve', signature, false)).status).toBe(403);
    expect((await vote(a, req.request_id, 'approve', signature, true)).body.request_status).toBe('approved');
  });

  it('drops expired requests from the pending list and refuses late votes', async () => {
    const req = await create({ node_ids: [b.id], expires_in_secs: 30 });
    const [mine] = await pending(b);
    await control().ok('POST', '/__test/clock', { advance_ms: 31_000 });
    expect(await pending(b)).toEqual([]);
    expect((await vote(b, req.request_id, 'approve', pqc.sign(b.keys, mine.canonical_approve_transcript))).status).toBe(409);
  });
});
