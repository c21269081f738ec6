import type { FastifyInstance } from 'fastify';
import {
  bodyOf,
  HttpError,
  iso,
  newId,
  ownNode,
  paramsOf,
  queryOf,
  sha256Hex,
  text,
  type Core,
} from './context';
import type { Db } from './db';
import { verifySignature } from './pqc';
import type { Router } from './router';

interface RequestRow {
  id: string;
  policy_name: string;
  policy_description: string | null;
  action_summary: string;
  action_sha256: string;
  context_metadata: string | null;
  required_approvals: number;
  require_biometric: number;
  status: string;
  created_at: number;
  expires_at: number;
}

/** The exact text a node signs to vote on a request. */
export const voteTranscript = (r: Pick<RequestRow, 'id' | 'action_sha256'>, nodeId: string, decision: string) =>
  `VELWARD-PQC-NODE-VOTE-V1|request=${r.id}|node=${nodeId}|action=${r.action_sha256}|decision=${decision}`;

type Clocked = Pick<Core, 'db' | 'now'>;

function counts(core: Clocked, requestId: string) {
  const row = core.db
    .prepare(
      `SELECT COUNT(*) AS total, SUM(decision = 'approve') AS approvals, SUM(decision = 'reject') AS rejections
       FROM quorum_approvers WHERE request_id = ?`,
    )
    .get(requestId) as { total: number; approvals: number | null; rejections: number | null };
  return { total_approvers: row.total, approvals_count: row.approvals ?? 0, rejections_count: row.rejections ?? 0 };
}

function current(core: Clocked, id: string): RequestRow | undefined {
  const r = core.db.prepare('SELECT * FROM quorum_requests WHERE id = ?').get(id) as RequestRow | undefined;
  if (r && r.status === 'pending' && r.expires_at <= core.now()) {
    core.db.prepare("UPDATE quorum_requests SET status = 'expired' WHERE id = ?").run(id);
    return { ...r, status: 'expired' };
  }
  return r;
}

export function summary(core: Clocked, r: RequestRow) {
  return {
    request_id: r.id,
    request_status: r.status,
    policy_name: r.policy_name,
    action_summary: r.action_summary,
    action_sha256: r.action_sha256,
    required_approvals: r.required_approvals,
    expires_at: iso(r.expires_at),
    ...counts(core, r.id),
  };
}

export function quorumRoutes(r: Router) {
  const { core } = r;
  const db = core.db;

  r.get('/api/quorum/my-pending', (request, user) => {
    const node = ownNode(core, user, queryOf(request).node_id);
    const ids = db
      .prepare(
        `SELECT q.id FROM quorum_requests q JOIN quorum_approvers a ON a.request_id = q.id
         WHERE a.node_id = ? AND a.decision IS NULL AND q.status = 'pending' ORDER BY q.created_at`,
      )
      .all(node.id) as { id: string }[];
    const pending = ids
      .map((row) => current(core, row.id)!)
      .filter((q) => q.status === 'pending')
      .map((q) => ({
        request_id: q.id,
        node_id: node.id,
        node_name: node.name,
        policy_name: q.policy_name,
        policy_description: q.policy_description,
        action_summary: q.action_summary,
        context_metadata: q.context_metadata ? JSON.parse(q.context_metadata) : null,
        remaining_secs: Math.max(0, Math.floor((q.expires_at - core.now()) / 1000)),
        expires_at: iso(q.expires_at),
        action_sha256: q.action_sha256,
        required_approvals: q.required_approvals,
        require_biometric: q.require_biometric === 1,
        canonical_approve_transcript: voteTranscript(q, node.id, 'approve'),
        canonical_reject_transcript: voteTranscript(q, node.id, 'reject'),
        ...counts(core, q.id),
      }));
    return { pending_requests: pending };
  });

  r.post('/api/quorum/requests/:id/sign-node', (request, user) => {
    const body = bodyOf(request);
    const node = ownNode(core, user, text(body, 'node_id'));
    const q = current(core, paramsOf(request).id);
    if (!q) throw new HttpError(404, 'Richiesta di quorum non trovata.');
    const seat = db.prepare('SELECT decision FROM quorum_approvers WHERE request_id = ? AND node_id = ?').get(q.id, node.id) as
      | { decision: string | null }
      | undefined;
    if (!seat) throw new HttpError(403, 'Questo nodo non è tra gli approvatori della richiesta.');
    if (q.status !== 'pending') throw new HttpError(409, `Richiesta di quorum già chiusa (${q.status}).`);
    if (seat.decision) throw new HttpError(409, 'Questo nodo ha già votato.');
    const decision = text(body, 'decision');
    if (decision !== 'approve' && decision !== 'reject') throw new HttpError(400, 'Decisione non valida.');
    if (node.trust_status !== 'verified') throw new HttpError(403, 'Chiave ML-DSA-65 del nodo non registrata o non verificata.');
    if (!verifySignature(node.vl_public_key, voteTranscript(q, node.id, decision), body.ml_dsa_65_signature)) {
      throw new HttpError(403, 'Firma ML-DSA-65 non valida per questa richiesta.');
    }
    const biometric = body.biometric_verified === true;
    if (q.require_biometric === 1 && !biometric) {
      throw new HttpError(403, 'La policy richiede la verifica biometrica o il PIN Vault sul nodo.');
    }
    db.transaction(() => {
      db.prepare('UPDATE quorum_approvers SET decision = ?, signature = ?, biometric_verified = ?, voted_at = ? WHERE request_id = ? AND node_id = ?').run(
        decision,
        String(body.ml_dsa_65_signature),
        biometric ? 1 : 0,
        core.now(),
        q.id,
        node.id,
      );
      const c = counts(core, q.id);
      const status = decision === 'reject' ? 'rejected' : c.approvals_count >= q.required_approvals ? 'approved' : 'pending';
      db.prepare('UPDATE quorum_requests SET status = ? WHERE id = ?').run(status, q.id);
    })();
    return { ...summary(core, current(core, q.id)!), decision };
  });
}

/** What a new quorum request asks for; absent fields take the defaults below. */
export interface NewQuorumRequest {
  node_ids: string[];
  required_approvals?: number;
  require_biometric?: boolean;
  expires_in_secs?: number;
  policy_name?: string;
  policy_description?: string;
  action_summary?: string;
  context_metadata?: { caller_ip?: string; hostname?: string } | null;
}

/**
 * Stores a pending request for the given nodes (each must exist; duplicates count once). The
 * required approvals default to every node; a number outside 1..nodes is refused.
 */
export function createQuorumRequest(db: Db, now: number, input: NewQuorumRequest) {
  const nodeIds = [...new Set(input.node_ids.map(String))];
  if (!nodeIds.length) throw new HttpError(400, 'node_ids is required');
  for (const id of nodeIds) {
    if (!db.prepare('SELECT 1 FROM nodes WHERE id = ?').get(id)) throw new HttpError(404, `unknown node ${id}`);
  }
  const id = newId();
  const action = input.action_summary?.trim() || 'Operazione di test';
  const required = input.required_approvals ?? nodeIds.length;
  if (!Number.isInteger(required) || required < 1 || required > nodeIds.length) {
    throw new HttpError(400, `required_approvals must be a whole number from 1 to ${nodeIds.length}`);
  }
  const ttl = typeof input.expires_in_secs === 'number' && input.expires_in_secs > 0 ? input.expires_in_secs : 300;
  const meta = input.context_metadata && typeof input.context_metadata === 'object' ? input.context_metadata : null;
  const row: RequestRow = {
    id,
    policy_name: input.policy_name?.trim() || 'Policy di test',
    policy_description: input.policy_description?.trim() || null,
    action_summary: action,
    action_sha256: sha256Hex(`${id}|${action}`),
    context_metadata: meta ? JSON.stringify(meta) : null,
    required_approvals: required,
    require_biometric: input.require_biometric === true ? 1 : 0,
    status: 'pending',
    created_at: now,
    expires_at: now + Math.round(ttl * 1000),
  };
  db.transaction(() => {
    db.prepare(
      `INSERT INTO quorum_requests (id, policy_name, policy_description, action_summary, action_sha256, context_metadata,
         required_approvals, require_biometric, status, created_at, expires_at)
       VALUES (@id, @policy_name, @policy_description, @action_summary, @action_sha256, @context_metadata,
         @required_approvals, @require_biometric, @status, @created_at, @expires_at)`,
    ).run(row);
    for (const n of nodeIds) db.prepare('INSERT INTO quorum_approvers (request_id, node_id) VALUES (?, ?)').run(id, n);
  })();
  return row;
}

/** A request's status and counts as of `now` (an overdue pending request is marked expired first). */
export function quorumStatus(db: Db, now: number, id: string) {
  const core: Clocked = { db, now: () => now };
  const q = current(core, id);
  return q ? summary(core, q) : null;
}

/** Control routes of the test mode: create a request for some nodes and read its state. */
export function quorumTestRoutes(app: FastifyInstance, core: Core) {
  app.post('/__test/quorum-requests', async (request) => {
    const body = bodyOf(request);
    const nodeIds = Array.isArray(body.node_ids) ? body.node_ids.map(String) : [];
    const row = createQuorumRequest(core.db, core.now(), {
      node_ids: nodeIds,
      required_approvals: typeof body.required_approvals === 'number' ? body.required_approvals : undefined,
      require_biometric: body.require_biometric === true,
      expires_in_secs: typeof body.expires_in_secs === 'number' ? body.expires_in_secs : undefined,
      policy_name: text(body, 'policy_name'),
      policy_description: text(body, 'policy_description'),
      action_summary: text(body, 'action_summary'),
      context_metadata: body.context_metadata && typeof body.context_metadata === 'object' ? (body.context_metadata as object) : null,
    });
    return { request: summary(core, row) };
  });

  app.get('/__test/quorum-requests/:id', async (request) => {
    const q = quorumStatus(core.db, core.now(), paramsOf(request).id);
    if (!q) throw new HttpError(404, 'unknown request');
    return { request: q };
  });
}
