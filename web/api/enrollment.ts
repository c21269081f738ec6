// Node requests: enrolment, the key-possession challenge and the heartbeat.

import type { NodeIdentity } from '../bridge/nativeBridge';
import { pqcCrypto } from '../crypto/pqcCrypto';
import { cleanName } from '../shown';
import type { Scope } from '../sender/scope';
import { ApiClient, coreBaseUrl, detectOsIdentity, firstGiven } from './client';

export const AGENT_VERSION = '1.2.0-desktop';

/**
 * Prefixes of the texts this node signs for votes, messages and calls. A challenge that starts
 * with one of them is not signed, so the core cannot obtain such a signature through a challenge.
 */
const RESERVED_SIGNED_PREFIXES = ['VELWARD-PQC-NODE-VOTE', 'VL-'];

export function isReservedChallenge(message: string): boolean {
  return RESERVED_SIGNED_PREFIXES.some((prefix) => message.startsWith(prefix));
}

/** This node's public keys as every node request carries them. */
async function nodeKeyFields() {
  const keys = await pqcCrypto.generateDeviceIdentity();
  return {
    vl_public_key: keys.publicSigningKey,
    vl_algorithm: 'ML-DSA-65',
    kem_public_key: keys.publicKemKey,
    kem_algorithm: 'ML-KEM-768',
  };
}

export interface EnrollReply {
  node_id: string;
  name?: string;
  hostname?: string;
  trust_status?: string;
  owner_email?: string;
}

export interface HeartbeatReply {
  trust_status?: string;
  kem_public_key_present?: boolean;
  [field: string]: unknown;
}

/**
 * Enrols this computer with a token from the core, proves possession of its keys and returns the
 * identity to store.
 */
export async function enrollNode(
  token: string,
  computerName: string,
  ownerEmail: string,
  ownerId: string,
): Promise<NodeIdentity> {
  const keys = await nodeKeyFields();
  const os = detectOsIdentity();
  const hostname = computerName.trim() || os.hostname;
  const reply = await ApiClient.post('/api/node-enrollment/enroll', {
    token: token.trim(),
    hostname,
    os_name: os.osName,
    os_version: os.osVersion,
    agent_version: AGENT_VERSION,
    vl_public_key: keys.vl_public_key,
    vl_algorithm: keys.vl_algorithm,
    kem_public_key: keys.kem_public_key,
    kem_algorithm: keys.kem_algorithm,
  });
  const enrolled = (reply.data ?? {}) as EnrollReply;
  const proven = await proveNodeKeys(enrolled.node_id);
  const now = new Date().toISOString();
  return {
    id: enrolled.node_id,
    name: String(firstGiven(cleanName(enrolled.name), cleanName(enrolled.hostname), os.hostname)),
    trustStatus: proven || enrolled.trust_status === 'verified' ? 'verified' : 'pending',
    enrolledAt: now,
    lastHeartbeatAt: now,
    coreUrl: coreBaseUrl,
    ownerEmail: String(firstGiven(enrolled.owner_email, ownerEmail) ?? ''),
    ownerId,
  };
}

/**
 * Answers the core's key challenge with this node's ML-DSA-65 key. True exactly when the core
 * then reports the node verified; never fails.
 */
export async function proveNodeKeys(nodeId: string, within?: Scope): Promise<boolean> {
  try {
    const keys = await nodeKeyFields();
    const challenge = await ApiClient.post('/api/node-enrollment/challenge', { node_id: nodeId, ...keys }, { scope: within });
    const message = challenge.data?.message;
    if (typeof message !== 'string' || isReservedChallenge(message)) return false;
    const signature = await pqcCrypto.signNodeChallenge(message);
    const verify = await ApiClient.post('/api/node-enrollment/challenge/verify', {
      node_id: nodeId,
      challenge_id: challenge.data?.challenge_id,
      signature,
    }, { scope: within });
    return verify.data?.trust_status === 'verified';
  } catch {
    return false;
  }
}

/** One heartbeat, with the outcome of the extra key proof when one was needed (null when not). */
async function beatOnce(nodeId: string): Promise<{ reply: HeartbeatReply; proven: boolean | null }> {
  const keys = await nodeKeyFields();
  const os = detectOsIdentity();
  const reply = await ApiClient.post('/api/node-enrollment/heartbeat', {
    node_id: nodeId,
    health: 'healthy',
    agent_version: AGENT_VERSION,
    ...keys,
    metrics: { platform: os.osName, os_version: os.osVersion, client: 'velmora-desktop' },
  });
  const body = (reply.data ?? {}) as HeartbeatReply;
  let proven: boolean | null = null;
  if (body.trust_status !== 'verified' || body.kem_public_key_present !== true) {
    proven = await proveNodeKeys(nodeId);
  }
  return { reply: reply.data, proven };
}

/**
 * Reports this node alive. When the core does not hold it verified with its ML-KEM key, the keys
 * are proven again before returning. A failed heartbeat reaches the caller with its status.
 */
export async function sendHeartbeat(nodeId: string): Promise<HeartbeatReply> {
  return (await beatOnce(nodeId)).reply;
}

/**
 * The heartbeat of the node's keep-alive loop: the reply with the trust status the core holds
 * once the beat is over, which is "verified" when the extra key proof succeeded.
 */
export async function sendHeartbeatWithTrust(nodeId: string): Promise<HeartbeatReply> {
  const { reply, proven } = await beatOnce(nodeId);
  return proven ? { ...reply, trust_status: 'verified' } : reply;
}
