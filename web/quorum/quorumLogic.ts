// Quorum approvals without the screen: the poll of this node's pending requests, the local
// proof of presence before a vote, and the texts shown after a vote.

import type { QuorumDecision, QuorumRequest, QuorumVoteReply } from '../api/quorum';
import type { PinStatus } from '../bridge/nativeBridge';
import type { UiTexts } from '../i18n';
import { errorText } from '../ui/errorText';

/** The period of the pending-request poll. */
export const QUORUM_POLL_MS = 3_500;
/** How long a banner stays after a vote. */
export const QUORUM_BANNER_MS = 3_000;

/** Replaces each {name} in a dictionary text. */
export function fillText(template: string, values: Record<string, string | number | undefined>): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) => (values[name] === undefined ? whole : String(values[name])));
}

export interface QuorumPollContext {
  nodeId: string;
  token: string;
  list: (nodeId: string) => Promise<QuorumRequest[]>;
  /** Request ids seen in this run of the page. */
  seen: Set<string>;
  /** Requests this page has voted on (`decisionKey`): a list older than the vote still holds them. */
  decided: ReadonlySet<string>;
  isLocked: () => boolean;
  setRequests: (requests: QuorumRequest[]) => void;
  setOpen: (open: boolean) => void;
}

/** A request as asked of one node: the key of a vote this page made. */
export const decisionKey = (request: Pick<QuorumRequest, 'request_id' | 'node_id'>) => `${request.node_id}|${request.request_id}`;

/** The requests still to decide: those this page has voted on are left out. */
export function undecided(list: QuorumRequest[], decided: ReadonlySet<string>): QuorumRequest[] {
  return decided.size && list.some((r) => decided.has(decisionKey(r))) ? list.filter((r) => !decided.has(decisionKey(r))) : list;
}

/**
 * One round of the poll: stores the list (without the requests this page has voted on, which an
 * answer older than the vote may still hold), closes the modal on an empty list and opens it when
 * a request id not seen before arrives while the vault is open. A failed fetch changes nothing.
 */
export async function pollQuorumOnce(ctx: QuorumPollContext): Promise<void> {
  if (!ctx.nodeId || !ctx.token) {
    ctx.setRequests([]);
    return;
  }
  let list: QuorumRequest[];
  try {
    list = undecided(await ctx.list(ctx.nodeId), ctx.decided);
  } catch {
    return;
  }
  ctx.setRequests(list);
  if (!list.length) {
    ctx.setOpen(false);
    return;
  }
  let fresh = false;
  for (const request of list) {
    if (ctx.seen.has(request.request_id)) continue;
    ctx.seen.add(request.request_id);
    fresh = true;
  }
  if (fresh && !ctx.isLocked()) ctx.setOpen(true);
}

/** Runs `round` at once and then every 3.5 s until the returned stop is called. */
export function startQuorumPoll(round: () => void, periodMs = QUORUM_POLL_MS): () => void {
  round();
  const timer = setInterval(round, periodMs);
  return () => clearInterval(timer);
}

/** What a press on approve or reject leads to once the local proof has run. */
export type LocalProof =
  | { kind: 'vote'; biometricVerified: boolean }
  | { kind: 'pin' }
  | { kind: 'required' };

export interface LocalProofDeps {
  pinStatus: () => Promise<PinStatus>;
  prompt: (reason: string) => Promise<boolean>;
}

/**
 * The local proof of presence for a decision: the system's consent prompt when it is available
 * and accepted, else the vault PIN form when a PIN exists, else the requirement text when the
 * policy asks for a proof, else a vote without one.
 */
export async function proveLocalPresence(
  request: QuorumRequest,
  decision: QuorumDecision,
  texts: UiTexts,
  deps: LocalProofDeps,
): Promise<LocalProof> {
  const status = await deps.pinStatus();
  if (status.biometric_available) {
    const template = decision === 'approve' ? texts.quorumBioApprovePrompt : texts.quorumBioRejectPrompt;
    if (await deps.prompt(fillText(template, { policy: request.policy_name }))) return { kind: 'vote', biometricVerified: true };
  }
  if (status.has_pin) return { kind: 'pin' };
  if (request.require_biometric) return { kind: 'required' };
  return { kind: 'vote', biometricVerified: false };
}

/** The banner after a successful vote. */
export function voteBanner(decision: QuorumDecision, reply: QuorumVoteReply, texts: UiTexts): string {
  if (decision === 'reject') return texts.quorumVetoBanner;
  const counts = { count: reply?.approvals_count, required: reply?.required_approvals };
  return fillText(reply?.request_status === 'approved' ? texts.quorumApprovedBanner : texts.quorumSignedBanner, counts);
}

/**
 * The error text of a failed vote: the reply's detail, else the failure's own text, else the
 * fixed text; a vote that got no reply says the core cannot be reached.
 */
export function voteErrorText(err: unknown, texts: UiTexts): string {
  return errorText(err, ['detail', 'own'], texts.quorumSignErrorFallback, texts.coreUnreachable);
}

/** The origin row: the caller's address (or a dash) and the host name in parentheses. */
export function originText(request: QuorumRequest): string {
  const meta = request.context_metadata ?? undefined;
  const ip = meta?.caller_ip || '—';
  return meta?.hostname ? `${ip} (${meta.hostname})` : ip;
}
