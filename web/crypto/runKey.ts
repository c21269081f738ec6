// This node's ML-KEM-768 decapsulation key held for a run of decapsulations (a decryption pass).
// Every decapsulation re-encrypts under the public key the secret key embeds, which means
// expanding that public key's matrix from its seed each time; a run expands it once, on its first
// decapsulation, and keeps only that public data besides the secret key itself.

import { ml_kem768, type KEMPrepared } from '@noble/post-quantum/ml-kem.js';
import { sha3_256 } from '@noble/hashes/sha3.js';

// The decapsulation key is the K-PKE secret key (1152 bytes), the public key (1184), its hash and z.
const PUBLIC_AT = 1152;
const PUBLIC_END = PUBLIC_AT + 1184;
const HASH_END = PUBLIC_END + 32;

/**
 * The expanded public key, or null when the key is not whole (wrong length, its public part's
 * hash not the one stored, or a public part the library refuses): such a key goes through the
 * one-shot decapsulation, which fails in its own words as before.
 */
function expand(secretKey: Uint8Array): KEMPrepared | null {
  if (secretKey.length !== ml_kem768.lengths.secretKey) return null;
  const publicKey = secretKey.subarray(PUBLIC_AT, PUBLIC_END);
  const hash = sha3_256(publicKey);
  const stored = secretKey.subarray(PUBLIC_END, HASH_END);
  if (hash.some((b, i) => b !== stored[i])) return null;
  try {
    return ml_kem768.prepare(publicKey);
  } catch {
    return null;
  }
}

export class RunKey {
  private expanded: KEMPrepared | null | undefined;

  constructor(readonly secretKey: Uint8Array) {}

  /** The shared secret of one ciphertext: the same bytes as the one-shot decapsulation. */
  decapsulate(cipherText: Uint8Array): Uint8Array {
    if (this.expanded === undefined) this.expanded = expand(this.secretKey);
    return this.expanded ? this.expanded.decapsulate(cipherText, this.secretKey) : ml_kem768.decapsulate(cipherText, this.secretKey);
  }

  /** Zero-fills the secret key and drops the expansion; later decapsulations fail. */
  wipe(): void {
    try {
      this.secretKey.fill(0);
    } catch {
      // Detached or read-only.
    }
    this.expanded?.clean();
    this.expanded = null;
  }
}
