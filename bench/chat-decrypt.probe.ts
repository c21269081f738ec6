// The pieces of one message decryption, timed where they run: bundled by
// bench/chat-decrypt.bench.mjs and run both inside the real web view (JavaScriptCore) and in Node
// (V8). Each figure is the mean time of one operation in milliseconds.

import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { gcm } from '@noble/ciphers/aes.js';
import { deriveKey, deriveKeyAsync, MESH_LABEL } from '../web/crypto/pqcCrypto';

export interface ProbeFigures {
  decapsulate: number;
  kdf: number;
  kdfSubtle: number;
  /** Whether the platform's HKDF gave the noble code's bytes here. */
  kdfSame: boolean;
  nobleAesSmall: number;
  subtleAesSmall: number;
  storeRead: number | null;
}

async function mean(runs: number, op: () => unknown): Promise<number> {
  await op();
  const t0 = performance.now();
  for (let i = 0; i < runs; i += 1) await op();
  return (performance.now() - t0) / runs;
}

/** `readStore` reads the key record the way the page does (through the native bridge), if given. */
export async function probe(runs: number, readStore?: () => Promise<unknown>): Promise<ProbeFigures> {
  const pair = ml_kem768.keygen(crypto.getRandomValues(new Uint8Array(64)));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(pair.publicKey);
  const key = crypto.getRandomValues(new Uint8Array(32));
  const nonce = crypto.getRandomValues(new Uint8Array(12));
  const text = new TextEncoder().encode('messaggio numero 12 '.repeat(4));
  const sealed = gcm(key, nonce).encrypt(text);
  return {
    decapsulate: await mean(runs, () => ml_kem768.decapsulate(cipherText, pair.secretKey)),
    kdf: await mean(runs, () => deriveKey(sharedSecret, MESH_LABEL)),
    kdfSubtle: await mean(runs, () => deriveKeyAsync(sharedSecret, MESH_LABEL)),
    kdfSame: String(await deriveKeyAsync(sharedSecret, MESH_LABEL)) === String(deriveKey(sharedSecret, MESH_LABEL)),
    nobleAesSmall: await mean(runs, () => gcm(key, nonce).decrypt(sealed)),
    subtleAesSmall: await mean(runs, async () => {
      const k = await crypto.subtle.importKey('raw', key, { name: 'AES-GCM' }, false, ['decrypt']);
      return crypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce }, k, sealed);
    }),
    storeRead: readStore ? await mean(runs, readStore) : null,
  };
}
