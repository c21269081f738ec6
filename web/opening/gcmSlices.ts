// AES-GCM opening of a large content in slices, with the web view's own cipher (crypto.subtle).
// Its one-call decryption of a whole document copies the content in and the opened text out: in
// the web view that took twice the content's size in fresh memory beside it, whose first touch
// cost more than the decryption (bench/vault-open.bench.mjs). Here each slice is decrypted as
// AES-CTR from its own counter (GCM's counter mode starts at the nonce's block + 2) and
// authenticated as additional data of an empty GCM encryption under the same key, whose tag is
// the slice's GHASH (times H) masked by E(J0); the slices' GHASH values are joined with powers of
// H in GF(2^128), as GHASH itself would run over their concatenation. The opened slices go to the
// caller as they come, and the whole is accepted only once the joined tag matches the content's:
// on a mismatch nothing of it may be used, and the error is the cipher library's own.

import { gcm } from '@noble/ciphers/aes.js';
import { platformSubtle } from '../cipher/aesGcm';
import { wipeBuffer } from './freeBuffer';

/**
 * Bytes per slice, a whole number of AES blocks, for every sliced opening. Each slice in the web
 * view's cipher takes a few copies of itself while a download's buffers are still in use: small
 * slices keep that low.
 */
export const GCM_SLICE = 512 * 1024;
const BLOCK = 16;
export const GCM_TAG = 16;
const TAG = GCM_TAG;

/** A 128-bit value of GCM's field as four big-endian 32-bit words. */
type Field = [number, number, number, number];

const words = (bytes: Uint8Array): Field => {
  const view = new DataView(bytes.buffer, bytes.byteOffset, BLOCK);
  return [view.getUint32(0), view.getUint32(4), view.getUint32(8), view.getUint32(12)];
};
const xor = (a: Field, b: Field): Field => [(a[0] ^ b[0]) >>> 0, (a[1] ^ b[1]) >>> 0, (a[2] ^ b[2]) >>> 0, (a[3] ^ b[3]) >>> 0];

/** The product in GF(2^128) as GCM defines it (its bit 0 is the first byte's top bit). */
export function fieldProduct(x: Field, y: Field): Field {
  const z: Field = [0, 0, 0, 0];
  let [v0, v1, v2, v3] = y;
  for (let i = 0; i < 128; i += 1) {
    if ((x[i >>> 5] >>> (31 - (i & 31))) & 1) {
      z[0] ^= v0;
      z[1] ^= v1;
      z[2] ^= v2;
      z[3] ^= v3;
    }
    const carry = v3 & 1;
    v3 = (v3 >>> 1) | ((v2 & 1) << 31);
    v2 = (v2 >>> 1) | ((v1 & 1) << 31);
    v1 = (v1 >>> 1) | ((v0 & 1) << 31);
    v0 = (v0 >>> 1) ^ (carry ? 0xe1000000 : 0);
  }
  return [z[0] >>> 0, z[1] >>> 0, z[2] >>> 0, z[3] >>> 0];
}

function fieldPower(h: Field, n: number): Field {
  let out: Field = [0x80000000, 0, 0, 0]; // the field's one
  let square = h;
  for (let k = n; k > 0; k = Math.floor(k / 2)) {
    if (k % 2) out = fieldProduct(out, square);
    square = fieldProduct(square, square);
  }
  return out;
}

/** GHASH's closing block for `aadBytes` of additional data and `textBytes` of text. */
const lengths = (aadBytes: number, textBytes: number): Field => {
  const bits = (bytes: number) => [Math.floor((bytes * 8) / 2 ** 32), (bytes * 8) >>> 0];
  return [...bits(aadBytes), ...bits(textBytes)] as Field;
};

/**
 * The error the cipher library gives for a sealed content of `sealedBytes` that does not open: a
 * tag that does not match, or a content shorter than a tag. (It is asked with zeros: the true tag
 * of no text, E(J0), is never all zeros in practice.)
 */
function libraryError(key: Uint8Array, nonce: Uint8Array, sealedBytes: number): Error {
  try {
    gcm(key, nonce).decrypt(new Uint8Array(Math.min(TAG, sealedBytes)));
  } catch (err) {
    return err as Error;
  }
  return new Error('invalid tag');
}

/** An AES-GCM opening fed its ciphertext slice by slice, in order (see startSlicedOpening). */
export interface SlicedOpening {
  /**
   * Starts the opening of the next slice: a whole number of blocks, but for the content's last.
   * The slice's bytes must stay as they are until its opened bytes come (the web view's cipher
   * may read its additional data later than the call); they come in the order given.
   */
  next(part: Uint8Array<ArrayBuffer>): Promise<Uint8Array>;
  /**
   * Compares the tag of everything given with the content's `tag`, once every slice is opened;
   * throws the cipher library's error on a mismatch, and on a tag cut short (a content shorter
   * than a tag), as the library does on the whole content.
   */
  verify(tag: Uint8Array): void;
}

/**
 * The opening of a content under `key` and `nonce` with the web view's cipher, fed in slices;
 * null where that cipher is missing or takes neither this key nor this nonce.
 */
export async function startSlicedOpening(key: Uint8Array, nonce: Uint8Array): Promise<SlicedOpening | null> {
  const subtle = platformSubtle();
  if (!subtle || nonce.length !== 12) return null;
  let ctrKey: CryptoKey, gcmKey: CryptoKey, h: Field, mask: Field;
  const rawKey = key.slice();
  try {
    ctrKey = await subtle.importKey('raw', rawKey, { name: 'AES-CTR' }, false, ['encrypt', 'decrypt']);
    gcmKey = await subtle.importKey('raw', rawKey, { name: 'AES-GCM' }, false, ['encrypt']);
    const zero = new Uint8Array(BLOCK);
    // H = E(0^128); E(J0) is the tag of an empty GCM encryption.
    h = words(new Uint8Array(await subtle.encrypt({ name: 'AES-CTR', counter: zero, length: 64 }, ctrKey, zero)));
    mask = words(new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce.slice(), tagLength: 128 }, gcmKey, new Uint8Array(0))));
  } catch {
    return null;
  } finally {
    rawKey.fill(0);
  }
  const powers = new Map<number, Field>();
  const power = (blocks: number) => {
    if (!powers.has(blocks)) powers.set(blocks, fieldPower(h, blocks));
    return powers.get(blocks)!;
  };
  // The library's error for a mismatch needs a key of the same length, not the key itself.
  const tagKey = new Uint8Array(key.length);
  const tagNonce = nonce.slice();
  let textBytes = 0;
  let ended = false;
  let hash: Field = [0, 0, 0, 0];
  /** The slices' GHASH values are joined in the order the slices were given. */
  let joined: Promise<unknown> = Promise.resolve();
  return {
    next(part) {
      if (ended) return Promise.reject(new Error('A slice after the last'));
      const from = textBytes;
      textBytes += part.length;
      ended = part.length % BLOCK !== 0;
      const counter = new Uint8Array(BLOCK);
      counter.set(nonce);
      new DataView(counter.buffer).setUint32(12, (2 + from / BLOCK) % 2 ** 32);
      const both = Promise.all([
        subtle.decrypt({ name: 'AES-CTR', counter, length: 32 }, ctrKey, part),
        subtle.encrypt({ name: 'AES-GCM', iv: nonce.slice(), additionalData: part, tagLength: 128 }, gcmKey, new Uint8Array(0)),
      ]);
      both.catch(() => undefined); // awaited in order below
      const opened = joined.then(() => both).then(([bytes, tagged]) => {
        const slice = xor(xor(words(new Uint8Array(tagged)), mask), fieldProduct(lengths(part.length, 0), h));
        hash = xor(fieldProduct(hash, power(Math.ceil(part.length / BLOCK))), slice);
        return new Uint8Array(bytes);
      });
      joined = opened.catch(() => undefined);
      return opened;
    },
    verify(tag) {
      if (tag.length !== TAG) throw libraryError(tagKey, tagNonce, textBytes + tag.length);
      const expected = words(tag);
      const computed = xor(xor(hash, fieldProduct(lengths(0, textBytes), h)), mask);
      // Every word is compared, so the time taken says nothing of where a forged tag went wrong.
      const diff = xor(computed, expected);
      if ((diff[0] | diff[1] | diff[2] | diff[3]) !== 0) throw libraryError(tagKey, tagNonce, TAG);
    },
  };
}

/**
 * Opens `sealed` (the ciphertext, then its 16-byte tag) under AES-GCM in slices of `slice` bytes,
 * handing each opened slice to `take` in order (it is zero-filled and freed afterwards); resolves
 * true once the tag is verified, and rejects with the cipher library's error when it does not
 * match. `take` may write over the sealed bytes before the end of the slice it gets: each slice
 * has been read by then. False, with nothing done, where the web view's cipher is missing or
 * takes neither this key nor this nonce.
 */
export async function openInSlices(
  key: Uint8Array,
  nonce: Uint8Array,
  sealed: Uint8Array,
  take: (opened: Uint8Array) => void,
  slice = GCM_SLICE,
): Promise<boolean> {
  if (sealed.length < TAG || slice % BLOCK !== 0) return false;
  // The web view's cipher reads no shared memory.
  if (!(sealed.buffer instanceof ArrayBuffer)) return false;
  const content = sealed as Uint8Array<ArrayBuffer>;
  const opening = await startSlicedOpening(key, nonce);
  if (!opening) return false;
  const textBytes = sealed.length - TAG;
  const start = (from: number) => opening.next(content.subarray(from, Math.min(textBytes, from + slice)));
  let next = textBytes > 0 ? start(0) : null;
  for (let from = 0; next; from += slice) {
    const bytes = await next;
    const to = Math.min(textBytes, from + slice);
    // The next slice is on its way while this one is taken.
    next = to < textBytes ? start(to) : null;
    next?.catch(() => undefined); // awaited in the next turn
    try {
      take(bytes);
    } catch (err) {
      // The slice already on its way is wiped when it comes.
      next?.then(wipeBuffer, () => undefined);
      throw err;
    } finally {
      wipeBuffer(bytes);
    }
  }
  opening.verify(sealed.subarray(textBytes));
  return true;
}
