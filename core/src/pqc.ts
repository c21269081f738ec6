import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { gcm } from '@noble/ciphers/aes.js';
import { randomBytes } from 'node:crypto';

export const ENVELOPE_LABEL = 'Velmora-Envelope-ML-KEM-768';
export const ML_DSA_65_PUBLIC_KEY_BYTES = 1952;
export const ML_KEM_768_PUBLIC_KEY_BYTES = 1184;

const utf8 = new TextEncoder();

export const b64 = (bytes: Uint8Array): string => Buffer.from(bytes).toString('base64');

/** Strict standard base64 (padding optional); null when the text is not base64. */
export function unb64(text: unknown): Uint8Array | null {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 === 1) return null;
  return new Uint8Array(Buffer.from(text, 'base64'));
}

export const random = (n: number): Uint8Array => new Uint8Array(randomBytes(n));

export function validSigningKey(text: unknown): boolean {
  return unb64(text)?.length === ML_DSA_65_PUBLIC_KEY_BYTES;
}

export function validKemKey(text: unknown): boolean {
  const key = unb64(text);
  if (key?.length !== ML_KEM_768_PUBLIC_KEY_BYTES) return false;
  try {
    ml_kem768.encapsulate(key);
    return true;
  } catch {
    return false;
  }
}

/** Pure ML-DSA-65 with an empty context over the UTF-8 bytes of a text. */
export function verifySignature(publicKeyB64: string, message: string, signatureB64: unknown): boolean {
  const pk = unb64(publicKeyB64);
  const sig = unb64(signatureB64);
  if (!pk || !sig) return false;
  try {
    return ml_dsa65.verify(sig, utf8.encode(message), pk);
  } catch {
    return false;
  }
}

export function aeadSeal(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Uint8Array {
  return gcm(key, nonce).encrypt(data);
}

export function aeadOpen(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Uint8Array {
  return gcm(key, nonce).decrypt(data);
}

export const kdf = (secret: Uint8Array, label: string): Uint8Array =>
  hkdf(sha256, secret, undefined, utf8.encode(label), 32);

/** Wraps a data key for one node's ML-KEM-768 public key into an envelope key block. */
export function wrapForNode(kemPublicKeyB64: string, dataKey: Uint8Array) {
  const pk = unb64(kemPublicKeyB64);
  if (!pk) throw new Error('invalid ML-KEM-768 public key');
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(pk);
  const kek = kdf(sharedSecret, ENVELOPE_LABEL);
  const nonce = random(12);
  const wrapped = aeadSeal(kek, nonce, dataKey);
  kek.fill(0);
  sharedSecret.fill(0);
  return {
    kem_algorithm: 'ML-KEM-768',
    kem_ciphertext: b64(cipherText),
    wrap_nonce: b64(nonce),
    wrapped_data_key: b64(wrapped),
  };
}

/** Seals a data key under the core's own key so the core can answer decrypt requests. */
export function sealKey(coreKey: Uint8Array, dataKey: Uint8Array): string {
  const nonce = random(12);
  return `${b64(nonce)}.${b64(aeadSeal(coreKey, nonce, dataKey))}`;
}

export function unsealKey(coreKey: Uint8Array, sealed: string): Uint8Array {
  const [n, c] = sealed.split('.');
  return aeadOpen(coreKey, unb64(n)!, unb64(c)!);
}
