// The voice call formats: 1:1 and group offers (one call key wrapped for each party), the key
// each party unwraps from the call record, the key's fingerprint, and the sealed audio frames.

import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { randomBytes } from './randomBytes';
import {
  aeadOpen,
  aeadSeal,
  CALL_LABEL,
  KEM_ALGORITHM,
  KEY_BYTES,
  NONCE_BYTES,
  recipientList,
  sha256Hex,
  unwrapKey,
  wrapKey,
  type KemMember,
} from './pqcPrimitives';
import type { HeldSecrets } from './heldSecrets';
import type { PqcKeyRing } from './pqcKeys';

export interface CallRecipientKey {
  node_id: string;
  recipient_node_id: string;
  kem_algorithm: typeof KEM_ALGORITHM;
  kem_ciphertext: string;
  wrap_nonce: string;
  wrapped_key: string;
}

export interface VoiceCallOffer {
  kem_algorithm: typeof KEM_ALGORITHM;
  kem_ciphertext: string;
  wrap_nonce: string;
  wrapped_key: string;
  caller_kem_ciphertext: string;
  caller_wrap_nonce: string;
  caller_wrapped_key: string;
  recipients?: CallRecipientKey[];
  offer_signature: string;
}

export interface CallSessionKey {
  sessionKey: Uint8Array;
  fingerprint: string;
}

export type CreatedCallOffer = VoiceCallOffer & CallSessionKey;

/** The key fields of a call record as the core returns it. */
export interface CallKeyRecord {
  caller_node_id?: string | null;
  kem_ciphertext?: string | null;
  wrap_nonce?: string | null;
  wrapped_key?: string | null;
  caller_kem_ciphertext?: string | null;
  caller_wrap_nonce?: string | null;
  caller_wrapped_key?: string | null;
  recipients?: Array<Partial<CallRecipientKey>> | null;
}

export interface CallFrame {
  nonce: string;
  ciphertext: string;
  seq?: number;
  sender_node_id?: string;
}

export const NO_GROUP_CALL_KEY = 'Nessuna chiave di sessione PQC per questo nodo nella chiamata di gruppo.';

/** A call key must be 32 bytes and not all zero (a wiped key, or none at all). */
function checkCallKey(sessionKey: Uint8Array): void {
  if (!(sessionKey instanceof Uint8Array)) throw new Error('Call key missing');
  if (sessionKey.length !== KEY_BYTES) throw new Error(`Call key must be ${KEY_BYTES} bytes, got ${sessionKey.length}`);
  if (sessionKey.every((b) => b === 0)) throw new Error('Call key is all zero');
}

/** Whether a call key may be used: 32 bytes, not all zero. */
export function isUsableCallKey(sessionKey: unknown): sessionKey is Uint8Array {
  try {
    checkCallKey(sessionKey as Uint8Array);
    return true;
  } catch {
    return false;
  }
}

/** Upper-case SHA-256 of the call key, first 16 digits in four groups: "6668 · 7AAD · …". */
export function callFingerprint(sessionKey: Uint8Array): string {
  checkCallKey(sessionKey);
  const hex = sha256Hex(sessionKey).toUpperCase();
  return [0, 4, 8, 12].map((i) => hex.slice(i, i + 4)).join(' \u00b7 ');
}

/** Seals one frame of PCM (base64) under the call key; the decoded PCM is zero-filled. */
export function encryptVoiceCallFrame(sessionKey: Uint8Array, pcmBase64: string): CallFrame {
  const pcm = base64ToBytes(pcmBase64);
  try {
    checkCallKey(sessionKey);
    const nonce = randomBytes(NONCE_BYTES);
    return { nonce: bytesToBase64(nonce), ciphertext: bytesToBase64(aeadSeal(sessionKey, nonce, pcm)) };
  } finally {
    pcm.fill(0);
  }
}

/** Opens one frame; the caller plays and then wipes the PCM. */
export function decryptVoiceCallFrame(sessionKey: Uint8Array, nonce: string, ciphertext: string): Uint8Array {
  checkCallKey(sessionKey);
  return aeadOpen(sessionKey, base64ToBytes(nonce), base64ToBytes(ciphertext));
}

export class PqcCalls {
  constructor(
    private readonly ring: PqcKeyRing,
    private readonly secrets: HeldSecrets,
  ) {}

  async createVoiceCallOffer(
    callerNodeId: string,
    calleeNodeId: string,
    calleeKemPublicKey: string,
  ): Promise<CreatedCallOffer> {
    const keys = await this.ring.ensureKeys();
    return this.withNewCallKey(async (sessionKey) => {
      const forCallee = wrapKey(base64ToBytes(calleeKemPublicKey), sessionKey, CALL_LABEL);
      const forCaller = wrapKey(base64ToBytes(keys.kemPublicKey), sessionKey, CALL_LABEL);
      const offerSignature = await this.ring.signNodeChallenge(
        `VL-CALL-OFFER:${callerNodeId}:${calleeNodeId}:${forCallee.kem_ciphertext}`,
      );
      return {
        kem_algorithm: KEM_ALGORITHM,
        kem_ciphertext: forCallee.kem_ciphertext,
        wrap_nonce: forCallee.wrap_nonce,
        wrapped_key: forCallee.wrapped,
        caller_kem_ciphertext: forCaller.kem_ciphertext,
        caller_wrap_nonce: forCaller.wrap_nonce,
        caller_wrapped_key: forCaller.wrapped,
        offer_signature: offerSignature,
        sessionKey,
        fingerprint: callFingerprint(sessionKey),
      };
    });
  }

  async createGroupVoiceCallOffer(
    groupId: string,
    callerNodeId: string,
    members: readonly KemMember[],
  ): Promise<CreatedCallOffer> {
    const keys = await this.ring.ensureKeys();
    return this.withNewCallKey(async (sessionKey) => {
      const recipients = recipientList(callerNodeId, keys.kemPublicKey, members).map(({ node_id, key }): CallRecipientKey => {
        const w = wrapKey(base64ToBytes(key), sessionKey, CALL_LABEL);
        return {
          node_id,
          recipient_node_id: node_id,
          kem_algorithm: KEM_ALGORITHM,
          kem_ciphertext: w.kem_ciphertext,
          wrap_nonce: w.wrap_nonce,
          wrapped_key: w.wrapped,
        };
      });
      const own = recipients.find((r) => r.node_id === callerNodeId) ?? recipients[0];
      const offerSignature = await this.ring.signNodeChallenge(`VL-GROUP-CALL-OFFER:${groupId}:${callerNodeId}`);
      return {
        kem_algorithm: KEM_ALGORITHM,
        kem_ciphertext: own?.kem_ciphertext ?? '',
        wrap_nonce: own?.wrap_nonce ?? '',
        wrapped_key: own?.wrapped_key ?? '',
        caller_kem_ciphertext: own?.kem_ciphertext ?? '',
        caller_wrap_nonce: own?.wrap_nonce ?? '',
        caller_wrapped_key: own?.wrapped_key ?? '',
        recipients,
        offer_signature: offerSignature,
        sessionKey,
        fingerprint: callFingerprint(sessionKey),
      };
    });
  }

  async deriveVoiceCallSessionKey(call: CallKeyRecord, myNodeId: string): Promise<CallSessionKey> {
    let fields: { kem_ciphertext?: string | null; wrap_nonce?: string | null; wrapped_key?: string | null };
    if (Array.isArray(call.recipients) && call.recipients.length > 0) {
      const entry = call.recipients.find((r) => r && (r.node_id === myNodeId || r.recipient_node_id === myNodeId));
      if (!entry) throw new Error(NO_GROUP_CALL_KEY);
      fields = entry;
    } else if (call.caller_node_id === myNodeId) {
      fields = {
        kem_ciphertext: call.caller_kem_ciphertext,
        wrap_nonce: call.caller_wrap_nonce,
        wrapped_key: call.caller_wrapped_key,
      };
    } else {
      fields = call;
    }
    const sessionKey = await this.ring.withKemSecretKey((secretKey) =>
      unwrapKey(secretKey, fields.kem_ciphertext, fields.wrap_nonce, fields.wrapped_key, CALL_LABEL),
    );
    this.secrets.holdCallKey(sessionKey);
    try {
      checkCallKey(sessionKey);
    } catch (err) {
      this.secrets.releaseCallKey(sessionKey);
      throw err;
    }
    return { sessionKey, fingerprint: callFingerprint(sessionKey) };
  }

  /** Runs `build` with a fresh call key, registered for the full wipe; a failure wipes it. */
  private async withNewCallKey<T>(build: (sessionKey: Uint8Array) => Promise<T>): Promise<T> {
    const sessionKey = randomBytes(KEY_BYTES);
    this.secrets.holdCallKey(sessionKey);
    try {
      return await build(sessionKey);
    } catch (err) {
      this.secrets.releaseCallKey(sessionKey);
      throw err;
    }
  }

  signVoiceCallAnswer(callId: string, myNodeId: string): Promise<string> {
    return this.ring.signNodeChallenge(`VL-CALL-ANSWER:${callId}:${myNodeId}`);
  }
}
