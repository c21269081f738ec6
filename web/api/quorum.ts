// Quorum approvals: the requests waiting for this node and its signed votes.

import type { Scope } from '../sender/scope';
import { loadNodeIdentity } from '../bridge/nativeBridge';
import { pqcCrypto } from '../crypto/pqcCrypto';
import { ApiClient, apiPath } from './client';
import { listField } from './contacts';
import { proveNodeKeys } from './enrollment';
import { withCleanNames } from './shownNames';

export type QuorumDecision = 'approve' | 'reject';

export interface QuorumRequest {
  request_id: string;
  node_id: string;
  node_name?: string;
  policy_name: string;
  policy_description?: string;
  action_summary?: string;
  context_metadata?: { caller_ip?: string; hostname?: string } | null;
  remaining_secs?: number;
  action_sha256?: string;
  approvals_count?: number;
  required_approvals?: number;
  total_approvers?: number;
  require_biometric?: boolean;
  canonical_approve_transcript?: string;
  canonical_reject_transcript?: string;
}

export interface QuorumVoteReply {
  request_status?: string;
  approvals_count?: number;
  required_approvals?: number;
  [field: string]: unknown;
}

export const QUORUM_TRANSCRIPT_BROKEN = 'Trascrizione crittografica Quorum non integra.';

export async function listPendingQuorumRequests(nodeId: string, within?: Scope): Promise<QuorumRequest[]> {
  const { data } = await ApiClient.get('/api/quorum/my-pending', { params: { node_id: nodeId }, scope: within });
  // What the approver reads before signing: no mark may turn it around (the signed transcripts stay as sent).
  return listField<QuorumRequest>(data, 'pending_requests').map((request) => {
    const clean = withCleanNames(request, ['node_name', 'policy_name', 'policy_description', 'action_summary']);
    return request?.context_metadata ? { ...clean, context_metadata: withCleanNames(request.context_metadata, ['caller_ip', 'hostname']) } : clean;
  });
}

/**
 * The transcript of a decision when it is the core's vote text for exactly this request and node,
 * and the request is addressed to this node (`myNodeId`): this node's key never votes under
 * another node's name.
 */
export function checkedTranscript(request: QuorumRequest, decision: QuorumDecision, myNodeId: string): string | null {
  const transcript =
    decision === 'approve' ? request.canonical_approve_transcript : request.canonical_reject_transcript;
  if (typeof transcript !== 'string' || !transcript) return null;
  if (!myNodeId || request.node_id !== myNodeId) return null;
  const intact =
    transcript.startsWith(`VELWARD-PQC-NODE-VOTE-V1|request=${request.request_id}|`) &&
    transcript.endsWith(`|decision=${decision}`) &&
    transcript.includes(`|node=${request.node_id}|`);
  return intact ? transcript : null;
}

function detailText(error: unknown): string {
  const detail = (error as { response?: { data?: { detail?: unknown } } })?.response?.data?.detail;
  if (detail === undefined || detail === null) return '';
  return typeof detail === 'string' ? detail : JSON.stringify(detail);
}

/**
 * Signs the vote transcript with this node's ML-DSA-65 key (after checking it against this node's
 * stored identity) and sends it. When the core does not
 * know the node's key ("non registrata" / "non valida"), the keys are proven once and the same
 * vote is sent again.
 */
export async function signQuorumVote(
  request: QuorumRequest,
  decision: QuorumDecision,
  biometricVerified: boolean,
  within?: Scope,
): Promise<QuorumVoteReply> {
  const me = await loadNodeIdentity();
  const transcript = checkedTranscript(request, decision, me?.id ?? '');
  if (!transcript) throw new Error(QUORUM_TRANSCRIPT_BROKEN);
  const signature = await pqcCrypto.signNodeChallenge(transcript);
  const path = apiPath`/api/quorum/requests/${request.request_id}/sign-node`;
  const body = {
    node_id: request.node_id,
    decision,
    ml_dsa_65_signature: signature,
    biometric_verified: biometricVerified,
  };
  try {
    return (await ApiClient.post(path, body, { scope: within })).data;
  } catch (error) {
    const detail = detailText(error);
    if (!detail.includes('non registrata') && !detail.includes('non valida')) throw error;
    await proveNodeKeys(request.node_id, within);
    return (await ApiClient.post(path, body, { scope: within })).data;
  }
}
