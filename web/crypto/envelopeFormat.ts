// The document envelope format as this node reads it: the envelope's fields, its data key
// unwrapped from a key block with this node's key. Nothing here holds state. Its content is opened
// with that key by the opening of documents (web/opening).

import { DATA_KEY_BYTES, ENVELOPE_LABEL, KEM_ALGORITHM, unwrapKey } from './pqcPrimitives';

export interface EnvelopeKeyBlock {
  kem_algorithm?: string;
  kem_ciphertext?: string;
  wrap_nonce?: string;
  wrapped_data_key?: string;
  recipient_node_id?: string;
}

export interface DocumentEnvelope {
  key_encapsulation?: (EnvelopeKeyBlock & { recipient_key_origin?: string | null }) | null;
  recipients?: EnvelopeKeyBlock[] | null;
  /**
   * `ciphertext` is base64 text, or its ASCII bytes as a download cut them out (see
   * readEnvelopeBody); empty where a crypto worker keeps the content (see heldContentOf).
   */
  content_encryption?: { nonce?: string; ciphertext?: string | Uint8Array } | null;
  metadata?: { filename?: string | null; content_type?: string | null; original_sha256?: string | null } | null;
  [field: string]: unknown;
}

/** The fields of an envelope that come before its content: those that hold the key blocks. */
export type EnvelopeKeyBlocks = Pick<DocumentEnvelope, 'key_encapsulation' | 'recipients'>;

/** The block this node makes to share a document key with another node. */
export interface SharedKeyBlock {
  kem_algorithm: typeof KEM_ALGORITHM;
  kem_ciphertext: string;
  wrapped_data_key: string;
  wrap_nonce: string;
}

/** The data key of one key block, or null: an incomplete block, or one not for this key (any failure). */
export function tryUnwrapDataKeyFromBlock(block: EnvelopeKeyBlock | null | undefined, kemSecretKey: Uint8Array): Uint8Array | null {
  if (!block || !block.kem_ciphertext || !block.wrap_nonce || !block.wrapped_data_key) return null;
  try {
    return unwrapKey(kemSecretKey, block.kem_ciphertext, block.wrap_nonce, block.wrapped_data_key, ENVELOPE_LABEL, DATA_KEY_BYTES);
  } catch {
    return null;
  }
}

/** The first data key this key unwraps: the `recipients` blocks in order, then `key_encapsulation`. */
export function unwrapEnvelopeDataKey(envelope: EnvelopeKeyBlocks, kemSecretKey: Uint8Array): Uint8Array | null {
  if (Array.isArray(envelope.recipients)) {
    for (const block of envelope.recipients) {
      const key = tryUnwrapDataKeyFromBlock(block, kemSecretKey);
      if (key) return key;
    }
  }
  return tryUnwrapDataKeyFromBlock(envelope.key_encapsulation, kemSecretKey);
}
