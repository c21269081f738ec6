// Voice calls: the active call, offers, answer, hang-up and the media exchange.

import {
  pqcCrypto,
  type CallFrame,
  type CallKeyRecord,
  type CallSessionKey,
  type VoiceCallOffer,
} from '../crypto/pqcCrypto';
import type { Scope } from '../sender/scope';
import { ApiClient, apiPath } from './client';
import type { GroupTarget, MessageTarget } from './mesh';
import { withCleanNames } from './shownNames';

export type CallStatus = 'ringing' | 'active' | 'ended';

export interface CallRecord extends CallKeyRecord {
  id: string;
  status: CallStatus | string;
  caller_node_id: string;
  callee_node_id: string;
  caller_node_name?: string;
  callee_node_name?: string;
  caller_email?: string;
  callee_email?: string;
  group_id?: string | null;
  group_name?: string | null;
  answered_at?: string | null;
  answer_signature?: string | null;
}

/** A call as this node holds it after offering or answering: the record and the call key. */
export type KeyedCall = CallRecord & CallSessionKey;

export interface CallMediaReply {
  status: string;
  frames: CallFrame[];
  /** The newest frame number the core holds, where it says so. */
  last_seq?: number;
}

const CALL_NAMES = ['caller_node_name', 'callee_node_name', 'caller_email', 'callee_email', 'group_name'];

/** The reply's call with its names cleaned, or null. */
function callOf(reply: { call?: CallRecord | null } | null | undefined): CallRecord | null {
  return reply?.call ? withCleanNames(reply.call, CALL_NAMES) : null;
}

export async function getActiveCall(nodeId: string): Promise<CallRecord | null> {
  const { data } = await ApiClient.get('/api/mesh/calls/active', { params: { node_id: nodeId } });
  return callOf(data);
}

/** The offer's key fields in the order the core receives them. */
function offerKeyFields(offer: VoiceCallOffer) {
  return {
    kem_algorithm: offer.kem_algorithm,
    kem_ciphertext: offer.kem_ciphertext,
    wrap_nonce: offer.wrap_nonce,
    wrapped_key: offer.wrapped_key,
    caller_kem_ciphertext: offer.caller_kem_ciphertext,
    caller_wrap_nonce: offer.caller_wrap_nonce,
    caller_wrapped_key: offer.caller_wrapped_key,
  };
}

async function postOffer(body: Record<string, unknown>, key: CallSessionKey): Promise<KeyedCall> {
  const { data } = await ApiClient.post('/api/mesh/calls/offer', body);
  return { ...callOf(data), sessionKey: key.sessionKey, fingerprint: key.fingerprint } as KeyedCall;
}

export async function startCall(callerNodeId: string, peer: MessageTarget): Promise<KeyedCall> {
  const offer = await pqcCrypto.createVoiceCallOffer(callerNodeId, peer.node_id, peer.kem_public_key ?? '');
  return postOffer(
    {
      caller_node_id: callerNodeId,
      callee_node_id: peer.node_id,
      ...offerKeyFields(offer),
      offer_signature: offer.offer_signature,
    },
    offer,
  );
}

export async function startGroupCall(callerNodeId: string, group: GroupTarget): Promise<KeyedCall> {
  const offer = await pqcCrypto.createGroupVoiceCallOffer(group.id, callerNodeId, group.members ?? []);
  return postOffer(
    {
      caller_node_id: callerNodeId,
      callee_node_id: `group:${group.id}`,
      group_id: group.id,
      ...offerKeyFields(offer),
      recipients: offer.recipients ?? [],
      offer_signature: offer.offer_signature,
    },
    offer,
  );
}

/**
 * Derives the call key and signs the answer first; nothing is sent when either fails. A key
 * derived after `within` ended is wiped at once, as the wipe that ended it wiped those before.
 */
export async function answerCall(call: CallRecord, nodeId: string, within?: Scope): Promise<KeyedCall> {
  const key = await pqcCrypto.deriveVoiceCallSessionKey(call, nodeId);
  const answerSignature = await pqcCrypto.signVoiceCallAnswer(call.id, nodeId);
  if (within?.ended) pqcCrypto.releaseCallKey(key.sessionKey);
  const { data } = await ApiClient.post(
    apiPath`/api/mesh/calls/${call.id}/answer`,
    { node_id: nodeId, answer_signature: answerSignature },
    { scope: within },
  );
  return { ...callOf(data), sessionKey: key.sessionKey, fingerprint: key.fingerprint } as KeyedCall;
}

export async function hangupCall(callId: string, nodeId: string): Promise<CallRecord | null> {
  const { data } = await ApiClient.post(apiPath`/api/mesh/calls/${callId}/hangup`, { node_id: nodeId });
  return callOf(data);
}

/**
 * One turn of the media exchange: sends at most one encrypted frame and receives the frames after
 * `afterSeq`. Without a frame, only the node and the sequence number are sent.
 */
export async function syncCallMedia(
  callId: string,
  myNodeId: string,
  afterSeq: number,
  nonce?: string | null,
  ciphertext?: string | null,
): Promise<CallMediaReply> {
  const body: Record<string, unknown> = { node_id: myNodeId, after_seq: afterSeq };
  if (nonce && ciphertext) {
    body.nonce = nonce;
    body.ciphertext = ciphertext;
  }
  const { data } = await ApiClient.post(apiPath`/api/mesh/calls/${callId}/sync`, body);
  return data;
}
