// AES-GCM for bulk content (documents, attachments, voice): the web view's own implementation
// (crypto.subtle, which runs off the page's main thread) where it exists, else the noble code.
// Both give the same bytes: standard AES-GCM with a 12-byte nonce and a 16-byte tag appended.
// A failure of the platform's implementation is repeated with the noble code, so the error text
// the user sees is always the cipher library's own.

import { gcm } from '@noble/ciphers/aes.js';

type Subtle = Pick<SubtleCrypto, 'importKey' | 'encrypt' | 'decrypt' | 'digest' | 'deriveBits'>;

let forcedNoble = false;

/** For tests and benchmarks: true makes every call here (and the key derivation) take the noble road. */
export function useNobleAesOnly(on: boolean): void {
  forcedNoble = on;
}

/** The web view's crypto.subtle, or null where it is missing or the noble road is forced. */
export function platformSubtle(): Subtle | null {
  if (forcedNoble) return null;
  const s = globalThis.crypto?.subtle;
  return s && typeof s.importKey === 'function' ? s : null;
}

const usableKey = (key: Uint8Array) => key.length === 16 || key.length === 24 || key.length === 32;

// WebCrypto takes ArrayBuffer-backed views; a view on a shared or resizable buffer is copied.
function plain(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  return bytes.buffer instanceof ArrayBuffer ? (bytes as Uint8Array<ArrayBuffer>) : new Uint8Array(bytes);
}

async function withSubtle(
  op: 'encrypt' | 'decrypt',
  key: Uint8Array,
  nonce: Uint8Array,
  data: Uint8Array,
): Promise<Uint8Array | null> {
  const s = platformSubtle();
  if (!s || !usableKey(key) || nonce.length !== 12) return null;
  try {
    const cryptoKey = await s.importKey('raw', plain(key), { name: 'AES-GCM' }, false, [op]);
    const out = await s[op]({ name: 'AES-GCM', iv: plain(nonce), tagLength: 128 }, cryptoKey, plain(data));
    return new Uint8Array(out);
  } catch {
    return null;
  }
}

/** Seals data: ciphertext followed by the 16-byte tag. */
export async function aesGcmSeal(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  return (await withSubtle('encrypt', key, nonce, data)) ?? gcm(key, nonce).encrypt(data);
}

/** Opens sealed data; a wrong key, nonce or tag fails with the noble cipher's error. */
export async function aesGcmOpen(key: Uint8Array, nonce: Uint8Array, sealed: Uint8Array): Promise<Uint8Array> {
  return (await withSubtle('decrypt', key, nonce, sealed)) ?? gcm(key, nonce).decrypt(sealed);
}

/** SHA-256 of bulk bytes through the platform where it exists; `fallback` otherwise. */
export async function bulkSha256(bytes: Uint8Array, fallback: (b: Uint8Array) => Uint8Array): Promise<Uint8Array> {
  const s = platformSubtle();
  if (s) {
    try {
      return new Uint8Array(await s.digest('SHA-256', plain(bytes)));
    } catch {
      // falls through to the page's own code
    }
  }
  return fallback(bytes);
}
