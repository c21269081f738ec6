// The building blocks every format of the crypto service shares: the key-encapsulation labels,
// key derivation, AES-GCM with the formats' key and nonce lengths, key wrapping and unwrapping,
// and the zero-filling helpers.

import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { gcm } from '@noble/ciphers/aes.js';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { randomBytes } from './randomBytes';
import { aesGcmOpen, aesGcmSeal, platformSubtle } from '../cipher/aesGcm';
import { RunKey } from './runKey';

export const KEM_ALGORITHM = 'ML-KEM-768' as const;

export const MESH_LABEL = 'Velmora-Mesh-ML-KEM-768';
export const CALL_LABEL = 'Velmora-Call-ML-KEM-768';
export const ENVELOPE_LABEL = 'Velmora-Envelope-ML-KEM-768';

// ---- primitives --------------------------------------------------------------------------------

export const utf8 = new TextEncoder();
export const utf8Decoder = new TextDecoder();

export function deriveKey(sharedSecret: Uint8Array, label: string): Uint8Array {
  return hkdf(sha256, sharedSecret, undefined, utf8.encode(label), 32);
}

// No salt is HKDF's salt of 32 zero bytes; HMAC pads an empty key with zeros to the same block.
const NO_SALT = new Uint8Array(0);

/**
 * deriveKey through the web view's own HKDF where it exists (native code, off the script
 * engine), else the noble code: the same 32 bytes either way.
 */
export async function deriveKeyAsync(sharedSecret: Uint8Array, label: string): Promise<Uint8Array> {
  const s = platformSubtle();
  if (s) {
    try {
      const secret = await s.importKey('raw', sharedSecret as Uint8Array<ArrayBuffer>, 'HKDF', false, ['deriveBits']);
      const info = utf8.encode(label);
      return new Uint8Array(await s.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: NO_SALT, info }, secret, 256));
    } catch {
      // falls through to the noble code
    }
  }
  return deriveKey(sharedSecret, label);
}

/** Every key this service seals or opens with, and every key it wraps, is AES-256: 32 bytes. */
export const KEY_BYTES = 32;
/**
 * A document's data key is made by the core that built the envelope, which may choose AES-128,
 * -192 or -256: opening and re-wrapping it take any of the three lengths.
 */
export const DATA_KEY_BYTES: readonly number[] = [16, 24, 32];
const AES_256_ONLY: readonly number[] = [KEY_BYTES];
/** Every AES-GCM nonce of the formats is 12 bytes. */
export const NONCE_BYTES = 12;

// The cipher itself also takes 16- and 24-byte keys and nonces of other lengths; the formats
// do not, so anything else is refused before it is used.
export function checkKeyAndNonce(key: Uint8Array, nonce: Uint8Array, keyLengths: readonly number[] = AES_256_ONLY): void {
  if (!keyLengths.includes(key.length)) throw new Error(`AES-GCM key must be ${keyLengths.join(', ')} bytes, got ${key.length}`);
  if (nonce.length !== NONCE_BYTES) throw new Error(`AES-GCM nonce must be ${NONCE_BYTES} bytes, got ${nonce.length}`);
}

export function aeadSeal(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Uint8Array {
  checkKeyAndNonce(key, nonce);
  return gcm(key, nonce).encrypt(data);
}

export function aeadOpen(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Uint8Array {
  checkKeyAndNonce(key, nonce);
  return gcm(key, nonce).decrypt(data);
}

// Contents (texts, attachments, voice messages, documents) may be large: they go through the
// web view's AES-GCM where it exists (see aesGcm.ts), with the same bytes as aeadSeal/aeadOpen.
export async function contentSeal(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  checkKeyAndNonce(key, nonce);
  return aesGcmSeal(key, nonce, data);
}

export async function contentOpen(key: Uint8Array, nonce: Uint8Array, sealed: Uint8Array, keyLengths = AES_256_ONLY): Promise<Uint8Array> {
  checkKeyAndNonce(key, nonce, keyLengths);
  return aesGcmOpen(key, nonce, sealed);
}

/** Zero-fills a buffer; one that can no longer be written is left as it is. */
export function wipe(bytes: Uint8Array): void {
  try {
    bytes.fill(0);
  } catch {
    // Detached or read-only.
  }
}

export function sha256Hex(bytes: Uint8Array): string {
  return bytesToHex(sha256(bytes));
}

export interface WrappedKey {
  kem_ciphertext: string;
  wrap_nonce: string;
  wrapped: string;
}

export function wrapKey(publicKey: Uint8Array, key: Uint8Array, label: string, keyLengths = AES_256_ONLY): WrappedKey {
  if (!keyLengths.includes(key.length)) throw new Error(`Wrapped key must be ${keyLengths.join(', ')} bytes, got ${key.length}`);
  // The library wipes only randomness it draws itself; this message is ours to wipe.
  const message = randomBytes(32);
  let encapsulated: { cipherText: Uint8Array; sharedSecret: Uint8Array };
  try {
    encapsulated = ml_kem768.encapsulate(publicKey, message);
  } finally {
    message.fill(0);
  }
  const { cipherText, sharedSecret } = encapsulated;
  const kek = deriveKey(sharedSecret, label);
  try {
    const nonce = randomBytes(NONCE_BYTES);
    const wrapped = aeadSeal(kek, nonce, key);
    return { kem_ciphertext: bytesToBase64(cipherText), wrap_nonce: bytesToBase64(nonce), wrapped: bytesToBase64(wrapped) };
  } finally {
    sharedSecret.fill(0);
    kek.fill(0);
  }
}

function decapsulate(secretKey: Uint8Array | RunKey, kemCiphertext: string | null | undefined): Uint8Array {
  const cipherText = base64ToBytes(kemCiphertext);
  return secretKey instanceof RunKey ? secretKey.decapsulate(cipherText) : ml_kem768.decapsulate(cipherText, secretKey);
}

/** Decapsulates and derives the key that opens a wrapped key; the shared secret is wiped. */
export function keyEncryptionKey(secretKey: Uint8Array | RunKey, kemCiphertext: string | null | undefined, label: string): Uint8Array {
  const sharedSecret = decapsulate(secretKey, kemCiphertext);
  try {
    return deriveKey(sharedSecret, label);
  } finally {
    sharedSecret.fill(0);
  }
}

export function checkUnwrapped(key: Uint8Array, keyLengths: readonly number[]): Uint8Array {
  if (!keyLengths.includes(key.length)) {
    key.fill(0);
    throw new Error(`Unwrapped key must be ${keyLengths.join(', ')} bytes, got ${key.length}`);
  }
  return key;
}

export function unwrapKey(
  secretKey: Uint8Array,
  kemCiphertext: string | null | undefined,
  wrapNonce: string | null | undefined,
  wrapped: string | null | undefined,
  label: string,
  keyLengths = AES_256_ONLY,
): Uint8Array {
  const kek = keyEncryptionKey(secretKey, kemCiphertext, label);
  try {
    return checkUnwrapped(aeadOpen(kek, base64ToBytes(wrapNonce), base64ToBytes(wrapped)), keyLengths);
  } finally {
    kek.fill(0);
  }
}

/** unwrapKey with the web view's HKDF and AES-GCM where they exist (same result as the noble code). */
export async function unwrapKeyAsync(
  secretKey: Uint8Array | RunKey,
  kemCiphertext: string | null | undefined,
  wrapNonce: string | null | undefined,
  wrapped: string | null | undefined,
  label: string,
): Promise<Uint8Array> {
  const sharedSecret = decapsulate(secretKey, kemCiphertext);
  let kek: Uint8Array;
  try {
    kek = await deriveKeyAsync(sharedSecret, label);
  } finally {
    sharedSecret.fill(0);
  }
  try {
    return checkUnwrapped(await contentOpen(kek, base64ToBytes(wrapNonce), base64ToBytes(wrapped)), AES_256_ONLY);
  } finally {
    kek.fill(0);
  }
}

/** Runs `use` with a fresh 32-byte key; the key is zero-filled afterwards, also when `use` fails. */
export async function withContentKey<T>(use: (key: Uint8Array) => Promise<T>): Promise<T> {
  const key = randomBytes(KEY_BYTES);
  try {
    return await use(key);
  } finally {
    key.fill(0);
  }
}

/** Seals UTF-8 text under a content key; the encoded plain text is zero-filled afterwards. */
export async function sealText(key: Uint8Array, nonce: Uint8Array, text: string): Promise<string> {
  const plain = utf8.encode(text);
  try {
    return bytesToBase64(await contentSeal(key, nonce, plain));
  } finally {
    plain.fill(0);
  }
}

/** Opens sealed UTF-8 text; the decrypted bytes are zero-filled once decoded. */
export async function openText(key: Uint8Array, nonce: Uint8Array, sealed: Uint8Array): Promise<string> {
  const plain = await contentOpen(key, nonce, sealed);
  try {
    return utf8Decoder.decode(plain);
  } finally {
    plain.fill(0);
  }
}

export type KeyFields = { kem_ciphertext?: string | null; wrap_nonce?: string | null; wrapped_key?: string | null };

/** A group member as the core lists it; entries without an id or a key are skipped. */
export interface KemMember {
  node_id?: string | null;
  kem_public_key?: string | null;
}

/** This node first, then the members in order; no id, no key or a repeated id is skipped. */
export function recipientList(selfId: string, selfKey: string, members: readonly KemMember[]) {
  const seen = new Set<string>();
  const out: Array<{ node_id: string; key: string }> = [];
  for (const entry of [{ node_id: selfId, kem_public_key: selfKey }, ...members]) {
    const nodeId = entry?.node_id;
    const key = entry?.kem_public_key;
    if (!nodeId || !key || seen.has(nodeId)) continue;
    seen.add(nodeId);
    out.push({ node_id: nodeId, key });
  }
  return out;
}

/** Runs `use` with a decoded secret key and zero-fills the decoded copy afterwards. */
export function withSecretKey<T>(base64: string, use: (secretKey: Uint8Array) => T): T {
  const secretKey = base64ToBytes(base64);
  try {
    return use(secretKey);
  } finally {
    secretKey.fill(0);
  }
}

export const hasText = (value: unknown): value is string => typeof value === 'string' && value.length > 0;


/** A field from a peer or the core: its text, or null when it is absent or not a text. */
export const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);
